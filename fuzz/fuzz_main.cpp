// libFuzzer executable of one target; the build names the target in KV_FUZZ_TARGET and its entry
// function in KV_FUZZ_ENTRY, so that the executable links only what that entry runs.
#include <cstdio>

#include "fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The models print every message they see; libFuzzer reports on stderr.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::perror("stdout to /dev/null");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return kv::fuzz::KV_FUZZ_ENTRY(data, size);
}
