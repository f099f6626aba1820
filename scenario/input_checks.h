// Checks on the bytes of input files before anything parses them: reading only bounded regular
// files, well-formed UTF-8, and a bound on how deeply keys nest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// The largest scenario or text_file read, in bytes.
inline constexpr std::uintmax_t kMaxInputFileBytes = 16u << 20;

// The most parts a dotted key or table header may have (a.b.c has 3). The scenario format needs
// 3 ([node.attributes], node.send); the bound keeps a hostile file from driving the TOML
// parser's recursion into a stack overflow (it recurses once per part).
inline constexpr std::size_t kMaxKeyParts = 32;

// The bytes of a regular file of at most kMaxInputFileBytes, or nullopt with why it cannot be
// read ("it is a folder", "it is not a regular file (a device, FIFO or socket)", "it is larger
// than 16 MiB", or the system's reason). Devices and FIFOs are refused rather than read: /dev/zero
// never ends and a FIFO without a writer blocks for ever.
std::optional<std::string> read_input_file(const std::filesystem::path& path, std::string& why);

// The line (from 1) and column (from 1) of the first byte that is not part of well-formed
// UTF-8, or nullopt when the whole text is.
struct TextPlace {
    int line = 0;
    int column = 0;
};
std::optional<TextPlace> first_invalid_utf8_place(std::string_view text);

// The line (from 1) of the first dotted key or table header with more than kMaxKeyParts parts,
// or 0. Strings and comments are skipped; a chain is the run of key parts joined by dots
// (blanks around a dot allowed), inline tables included, so a float such as 1.5 is a chain of 2.
int overly_nested_key_line(std::string_view text);

}  // namespace kv
