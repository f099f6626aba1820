// Bounded reads of input files and the checks made on their bytes before parsing.
#include "scenario/input_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kernel/utf8.h"

namespace kv {

std::optional<std::string> read_input_file(const std::filesystem::path& path, std::string& why) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused just below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    if (S_ISDIR(st.st_mode)) {
        why = "it is a folder";
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "it is not a regular file (a device, FIFO or socket); only regular files are read";
        return std::nullopt;
    }
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxInputFileBytes) {
        why = "it is larger than 16 MiB (" + std::to_string(st.st_size) + " bytes)";
        return std::nullopt;
    }
    std::string content;
    content.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    // The file may grow while it is read: read at most one byte past the bound to notice.
    while (true) {
        if (done == content.size()) {
            if (content.size() > kMaxInputFileBytes) {
                why = "it is larger than 16 MiB";
                return std::nullopt;
            }
            content.resize(content.size() + 4096);
        }
        const ssize_t n = ::read(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            why = std::strerror(errno);
            return std::nullopt;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    content.resize(done);
    return content;
}

std::optional<TextPlace> first_invalid_utf8_place(std::string_view text) {
    const std::size_t at = first_invalid_utf8(text);
    if (at == std::string_view::npos) return std::nullopt;
    TextPlace place{1, 1};
    for (std::size_t i = 0; i < at; ++i) {
        if (text[i] == '\n') {
            ++place.line;
            place.column = 1;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ++place.column;  // columns count characters, not bytes
        }
    }
    return place;
}

int overly_nested_key_line(std::string_view text) {
    int line = 1;
    std::size_t dots = 0;  // dots of the current chain
    std::size_t i = 0;
    const auto starts = [&](std::string_view what) { return text.substr(i, what.size()) == what; };
    // Moves i past a string that starts at i (one of ", ', """, '''); counts its lines.
    const auto skip_string = [&]() {
        const char quote = text[i];
        const bool multi = starts(quote == '"' ? "\"\"\"" : "'''");
        const std::string_view close = multi ? text.substr(i, 3) : text.substr(i, 1);
        i += close.size();
        while (i < text.size()) {
            if (text[i] == '\\' && quote == '"') {
                if (i + 1 < text.size() && text[i + 1] == '\n') ++line;
                i += 2;
                continue;
            }
            if (text[i] == '\n') {
                ++line;
                if (!multi) return;  // an unclosed string; the parser says so
            }
            if (starts(close)) {
                i += close.size();
                // A multi-line string may end in up to two more quotes of its own.
                while (multi && i < text.size() && text[i] == quote) ++i;
                return;
            }
            ++i;
        }
    };
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"' || c == '\'') {
            skip_string();  // a quoted key part keeps the chain going
            continue;
        }
        if (c == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
            continue;
        }
        if (c == '.') {
            if (++dots >= kMaxKeyParts) return line;
        } else if (c == '\n') {
            ++line;
            dots = 0;
        } else if (!(c == ' ' || c == '\t' || c == '_' || c == '-' || c == '+' ||
                     (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
            dots = 0;  // '=', ',', brackets and braces end a chain
        }
        ++i;
    }
    return 0;
}

}  // namespace kv
