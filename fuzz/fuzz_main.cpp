// libFuzzer executable of one target; the build names the target in KV_FUZZ_TARGET.
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_entries.h"

namespace {
kv::fuzz::Entry entry = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    entry = kv::fuzz::entry_named(KV_FUZZ_TARGET);
    if (entry == nullptr) {
        std::fprintf(stderr, "no fuzz target named %s\n", KV_FUZZ_TARGET);
        std::abort();
    }
    // The models print every message they see; libFuzzer reports on stderr.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::perror("stdout to /dev/null");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return entry(data, size);
}
