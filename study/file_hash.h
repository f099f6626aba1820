// SHA-256 of bytes and of files (OpenSSL's EVP interface), as lowercase hex.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// The SHA-256 of the bytes; nullopt only when the digest cannot be computed.
std::optional<std::string> sha256_hex(std::string_view bytes);

// The SHA-256 of a regular file's contents; nullopt when it is no regular file or cannot be read.
std::optional<std::string> sha256_of_file(const std::filesystem::path& file);

}  // namespace kv
