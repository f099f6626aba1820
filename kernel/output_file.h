// Buffered output files of a run (statistics CSV, message log, trace) and JSON string escaping.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kv::detail {

class OutputFile {
public:
    // Throws std::runtime_error naming the file when it cannot be opened for writing.
    explicit OutputFile(const std::filesystem::path& path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    std::FILE* get() const { return file_; }
    void write(std::string_view s) {
        if (std::fwrite(s.data(), 1, s.size(), file_) != s.size()) [[unlikely]] {
            note_error();
        }
    }
    // Flushes and closes the file (nothing may be written after it); returns "" when every byte
    // reached it, else "cannot write FILE: REASON". Later calls return the first answer.
    std::string finish();

private:
    void note_error();

    std::filesystem::path path_;
    std::unique_ptr<char[]> buffer_;
    std::FILE* file_ = nullptr;
    int error_ = 0;  // errno of the first failed write
    bool closed_ = false;
    std::string answer_;
};

// Appends s to out as the body of a JSON string: quotes, backslashes, control characters and
// DEL escaped; well-formed UTF-8 written as it stands (so "gw-b\u00e9" reads back as itself);
// each byte that is not part of well-formed UTF-8 written as \ufffd (the replacement
// character), so that any input gives valid JSON.
void append_json_escaped(std::string& out, std::string_view s);

}  // namespace kv::detail
