// The two CSV tables of a run, each written once at its end from the rated calls: the call
// table (--calls) and the stream table (--streams). Each replaces its file only when complete.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "kernel/committed_file.h"
#include "report/call_table.h"
#include "report/streams.h"

namespace kv::report {

class CallTableOutput {
public:
    // Opens the file (throws what CommittedFile throws).
    explicit CallTableOutput(const std::filesystem::path& file) : out_(file) {}
    // Writes the table; returns the error text when the file could not be written, else "".
    std::string finish(std::span<const CallRecord> calls, std::span<const std::string> names,
                       double end_time);

private:
    CommittedFile out_;
};

class StreamTableOutput {
public:
    // Opens the file (throws what CommittedFile throws).
    explicit StreamTableOutput(const std::filesystem::path& file) : out_(file) {}
    // Writes the table of the measured streams, whose call column names each call's context;
    // returns the error text when the file could not be written, else "".
    std::string finish(std::span<const StreamRecord> streams, std::span<const CallRecord> calls,
                       std::span<const std::string> names);

private:
    CommittedFile out_;
};

}  // namespace kv::report
