// What the files of the kernel operations (kernel_ops_*.cpp, one per group of
// frame/kernel_ops.h) share: the current kernel and process, and the refusal of an operation.
#pragma once

#include <string>

#include "frame/kernel_ops.h"
#include "kernel/kernel_core.h"

namespace kv::detail {

inline Kernel* K() {
    return Kernel::current();
}

inline Process* current_process() {
    Kernel* k = K();
    if (k == nullptr || k->cur_proc < 0 || k->cur_proc >= static_cast<int>(k->procs.size())) {
        return nullptr;
    }
    return &k->procs[k->cur_proc];
}

// Counts and reports an operation refused (a bad argument): the run goes on.
inline void refuse(const char* operation, const char* why) {
    Kernel* k = K();
    if (k == nullptr) {
        return;
    }
    ++k->refused_operations;
    k->report(std::string("kestrelvox: ") + k->where() + ": " + operation + ": " + why);
}

}  // namespace kv::detail
