// --timestamps: every line written to standard output starts with the simulated time.
#pragma once

#include <cstdio>
#include <string>

namespace kv::cli {

// While it lives, standard output is a stream that puts "[   7.002208] " (the simulated time,
// six decimals) at the start of every line, read when the line's first character is written;
// the text itself passes unchanged. The original stream gets it all, and is restored (and
// flushed) when the object goes. Lines printed outside a run carry the time 0.
class TimestampedStdout {
public:
    TimestampedStdout();
    ~TimestampedStdout();
    TimestampedStdout(const TimestampedStdout&) = delete;
    TimestampedStdout& operator=(const TimestampedStdout&) = delete;

    // False once a write to the original stream failed.
    bool ok() const { return ok_; }

private:
    static ssize_t write_cookie(void* cookie, const char* data, std::size_t size);

    std::FILE* original_ = nullptr;
    std::FILE* stamped_ = nullptr;
    bool at_line_start_ = true;
    bool ok_ = true;
    std::string line_;
};

}  // namespace kv::cli
