// Helpers of the end-to-end tests: run the kestrelvox executable, read what it wrote.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/message_log.h"
#include "tests/support/runner.h"

namespace e2e {

namespace fs = std::filesystem;

using kvtest::kBinary;
using kvtest::kSourceDir;
using kvtest::Outcome;
using kvtest::read_file;
using kvtest::run_kestrelvox;

// Every run that is compared with stored output pins the wall clock that the Notify timestamps
// read.
inline const std::string kWallClock = "--wall-clock 2010-12-10T11:34:12";

// A fixture with a temporary folder of its own in which the runs start.
class TempDirTest : public kvtest::TempDirTest {
protected:
    // A shipped scenario's path as one shell word.
    std::string scenario(const std::string& name) const {
        return "'" + (kSourceDir / "scenarios" / name).string() + "'";
    }
};

// One line of a --messages file: one packet delivered over one link.
using Delivery = kvtest::LoggedPacket;

inline std::vector<Delivery> read_messages(const fs::path& file) { return kvtest::read_message_log(file); }

// The last value each node wrote to each statistic in a --stats CSV: last[node][statistic].
inline std::map<std::string, std::map<std::string, double>> last_stat_values(const fs::path& file) {
    std::map<std::string, std::map<std::string, double>> last;
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        const std::size_t a = line.find(',');
        const std::size_t b = line.find(',', a + 1);
        const std::size_t c = line.rfind(',');
        if (a == std::string::npos || b == std::string::npos || c <= b) continue;
        last[line.substr(a + 1, b - a - 1)][line.substr(b + 1, c - b - 1)] =
            std::stod(line.substr(c + 1));
    }
    return last;
}

// The statistics of a Subtract reply text ("rtp/ps=16," ...); -1 where a value is missing.
struct SubtractStats {
    int ps = -1;
    int pr = -1;
    int pl = -1;
};

inline int number_after(std::string_view text, std::string_view anchor) {
    const std::size_t at = text.find(anchor);
    if (at == std::string_view::npos) return -1;
    std::size_t i = at + anchor.size();
    int value = 0;
    bool any = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        any = true;
    }
    return any ? value : -1;
}

inline SubtractStats subtract_stats(std::string_view reply) {
    return SubtractStats{number_after(reply, "rtp/ps="), number_after(reply, "rtp/pr="),
                         number_after(reply, "rtp/pl=")};
}

}  // namespace e2e
