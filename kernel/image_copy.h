// Copying a checkpoint's image back over the memory it was taken of.
#pragma once

#include <cstddef>
#include <cstring>

namespace kv::detail {

// Copies n bytes from an image into memory the caller knows to be live and unpoisoned, of exactly
// that size. Under AddressSanitizer the copy is not instrumented: an intercepted memcpy checks
// both ranges' shadow on every call, and a rollback makes dozens of these copies per fuzz input
// while the sizes come from the checkpoint itself. Everything the models do stays checked.
#if defined(__clang__) && defined(__has_builtin)
#if __has_builtin(__builtin_memcpy_inline)
#define KV_IMAGE_COPY_INLINE 1
#endif
#endif

#if defined(KV_IMAGE_COPY_INLINE)
[[clang::no_sanitize("address")]] inline void copy_image(void* to, const void* from,
                                                          std::size_t n) {
    auto* d = static_cast<unsigned char*>(to);
    const auto* s = static_cast<const unsigned char*>(from);
    constexpr std::size_t kStep = 64;
    for (; n >= kStep; n -= kStep, d += kStep, s += kStep) {
        __builtin_memcpy_inline(d, s, kStep);
    }
    for (; n >= 8; n -= 8, d += 8, s += 8) {
        __builtin_memcpy_inline(d, s, 8);
    }
    for (; n > 0; --n) {
        *d++ = *s++;
    }
}
#else
inline void copy_image(void* to, const void* from, std::size_t n) {
    std::memcpy(to, from, n);
}
#endif

}  // namespace kv::detail
