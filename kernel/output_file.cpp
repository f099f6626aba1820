// Buffered output files and JSON escaping.
#include "kernel/output_file.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "kernel/utf8.h"

namespace kv::detail {

namespace {
// Writes a run's output through a large stdio buffer and remembers the first error, so that
// callers need not check each write. finish() gathers the errors from writing, flushing and
// closing into one answer, and the destructor calls it if nobody did. The JSON escaper is
// independent of the files and only appends to a string.
constexpr std::size_t kBufferSize = 1 << 20;
}

OutputFile::OutputFile(const std::filesystem::path& path)
    : path_(path), buffer_(std::make_unique<char[]>(kBufferSize)) {
    file_ = std::fopen(path.c_str(), "w");
    if (file_ == nullptr) {
        throw std::runtime_error("cannot open " + path.string() +
                                 " for writing: " + std::strerror(errno));
    }
    // The buffer must be set before any other operation on the stream, and must outlive it: the
    // destructor closes the file before buffer_ is released.
    std::setvbuf(file_, buffer_.get(), _IOFBF, kBufferSize);
}

OutputFile::~OutputFile() {
    finish();
}

void OutputFile::note_error() {
    if (error_ == 0) {
        // EIO stands in when errno is 0, because an error_ of 0 means that nothing failed.
        error_ = errno != 0 ? errno : EIO;
    }
}

std::string OutputFile::finish() {
    if (closed_) {
        return answer_;
    }
    closed_ = true;
    int e = error_;
    if (std::fflush(file_) != 0 && e == 0) {
        e = errno;
    }
    // Catches failures of writes made directly through get(), which note_error() never saw.
    if (std::ferror(file_) != 0 && e == 0) {
        e = EIO;
    }
    // The call comes first in the condition, so the file is closed even when an error is already
    // known.
    if (std::fclose(file_) != 0 && e == 0) {
        e = errno;
    }
    file_ = nullptr;
    if (e != 0) {
        answer_ = "cannot write " + path_.string() + ": " + std::strerror(e);
    }
    return answer_;
}

void append_json_escaped(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char ch = s[i];
        // Unsigned, so that bytes from 0x80 up do not turn negative and pass for control
        // characters.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 15];
                } else if (c < 0x80) {
                    out += ch;
                } else if (const std::size_t n = utf8_sequence_at(s, i); n > 0) {
                    out.append(s.substr(i, n));
                    // The loop's own ++i takes the last step: a two-byte sequence adds 1 here.
                    i += n - 1;
                } else {
                    out += "\\ufffd";
                }
        }
    }
}

}  // namespace kv::detail
