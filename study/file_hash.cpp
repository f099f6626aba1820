// SHA-256 through OpenSSL's EVP digests; a file is hashed in blocks as it is read.
#include "study/file_hash.h"

#include <openssl/evp.h>

#include <fstream>
#include <memory>

namespace kv {

namespace {

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// The high four bits come first and a leading zero is kept, so the byte 0x0a gives "0a" and a
// 32-byte SHA-256 gives 64 digits.
std::string hex_of(const unsigned char* digest, unsigned size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < size; ++i) {
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 0xf];
    }
    return hex;
}

// Feeds `next(buffer, size)` blocks (their length, 0 at the end, negative on an error) into a
// SHA-256 digest.
template <typename Next>
std::optional<std::string> digest(Next next) {
    // The unique_ptr frees the context on each early return below.
    DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return std::nullopt;
    char buffer[1 << 16];
    for (;;) {
        // A block length of 0 ends the loop, so `next` may return 0 only when its source is
        // exhausted; a short block is fine.
        const long n = next(buffer, sizeof buffer);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        if (EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(n)) != 1)
            return std::nullopt;
    }
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    if (EVP_DigestFinal_ex(context.get(), value, &size) != 1) return std::nullopt;
    return hex_of(value, size);
}

}  // namespace

std::optional<std::string> sha256_hex(std::string_view bytes) {
    std::size_t at = 0;
    return digest([&](char* buffer, std::size_t size) {
        // `at` never passes bytes.size(), so the subtraction cannot wrap; once all bytes are
        // copied n is 0, which ends the digest.
        const std::size_t n = std::min(size, bytes.size() - at);
        bytes.copy(buffer, n, at);
        at += n;
        return static_cast<long>(n);
    });
}

std::optional<std::string> sha256_of_file(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    return digest([&](char* buffer, std::size_t size) {
        in.read(buffer, static_cast<std::streamsize>(size));
        // A short last block sets eofbit and failbit but not badbit, so its gcount bytes are still
        // hashed; the next read then yields 0 and ends the digest.
        if (in.bad()) return -1L;
        return static_cast<long>(in.gcount());
    });
}

}  // namespace kv
