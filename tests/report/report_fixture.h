// Helpers of the report tests: runs of the built runner in a temporary folder, and small readers
// of the message log, the call table and other files a run writes.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/simulation.h"
#include "tests/support/message_log.h"
#include "tests/support/runner.h"

namespace kvtest {

namespace fs = std::filesystem;

inline std::string scenario(const std::string& name) {
    return KV_SOURCE_DIR "/scenarios/" + name;
}

// True when the shell finds the program.
inline bool have_program(const std::string& name) {
    return std::system(("command -v '" + name + "' >/dev/null 2>&1").c_str()) == 0;
}

// The text after the first `before` (from `from` on) up to the next `after`; empty when either is
// missing.
inline std::string between(const std::string& text, const std::string& before,
                           const std::string& after, std::size_t from = 0) {
    const std::size_t start = text.find(before, from);
    if (start == std::string::npos) {
        return {};
    }
    const std::size_t end = text.find(after, start + before.size());
    return end == std::string::npos
               ? std::string()
               : text.substr(start + before.size(), end - start - before.size());
}

// The first command a Megaco text names at the start of a line ("Modify = ..." gives "Modify").
inline std::string first_command(const std::string& text) {
    std::size_t best = std::string::npos;
    std::string found;
    for (const char* c : {"ServiceChange", "Notify", "Modify", "AuditValue", "AuditCapabilities",
                          "Add", "Subtract", "Move"}) {
        const std::size_t at = text.find("\n" + std::string(c) + " = ");
        if (at < best) {
            best = at;
            found = c;
        }
    }
    return found;
}

// The transaction identifier of a request or the one a reply answers.
inline std::string transaction_of(const std::string& text) {
    const std::string request = between(text, "\nTransaction = ", " {\n");
    return request.empty() ? between(text, "\nReply = ", " {\n") : request;
}

// Rows of a CSV file, as column name -> cell; a cell in double quotes may hold commas and doubled
// quotes (not line breaks).
inline std::vector<std::map<std::string, std::string>> read_csv(const fs::path& path) {
    std::istringstream in(read_file(path));
    std::vector<std::string> header;
    std::vector<std::map<std::string, std::string>> rows;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> cells(1);
        bool quoted = false;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const char c = line[i];
            if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                cells.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = !quoted;
            } else if (c == ',' && !quoted) {
                cells.emplace_back();
            } else {
                cells.back() += c;
            }
        }
        if (header.empty()) {
            header = cells;
            continue;
        }
        std::map<std::string, std::string> row;
        for (std::size_t i = 0; i < header.size(); ++i) {
            row[header[i]] = i < cells.size() ? cells[i] : "";
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// Runs a loaded scenario in this process with one observer, the plug-in from the build folder.
inline kv::RunResult run_observed(const kv::Scenario& scenario, kv::RunObserver& observer) {
    kv::RunOptions run;
    run.plugin = KV_BINARY_DIR "/libkestrelvox.so";
    run.observers.push_back(&observer);
    kv::Simulation simulation(scenario, run);
    return simulation.run();
}

// A test with its own temporary folder in which the runner runs.
using RunnerTest = TempDirTest;

}  // namespace kvtest
