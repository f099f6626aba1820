// The time operations of frame/kernel_ops.h: the wall clock, self interrupts, summary lines and
// the end of the simulation.
#include <cmath>
#include <ctime>

#include "kernel/kernel_ops_support.h"

using kv::detail::Kernel;
using kv::detail::K;

// ---- Time and the end of the simulation ---------------------------------------------------------

std::time_t prim_wall_clock() {
    Kernel* k = K();
    if (k != nullptr && k->wall_clock) {
        return *k->wall_clock;
    }
    return std::time(nullptr);
}

void prim_sim_summary_line(const char* line) {
    Kernel* k = K();
    if (k != nullptr && line != nullptr) {
        k->summary_lines.emplace_back(line);
    }
}

int prim_intrpt_schedule_self(double time, int code) {
    Kernel* k = K();
    if (k == nullptr || k->cur_proc < 0 || !std::isfinite(time) || time < k->invocation.now) {
        return OPC_COMPCODE_FAILURE;
    }
    return k->on_schedule_self(time, code) ? OPC_COMPCODE_SUCCESS : OPC_COMPCODE_FAILURE;
}

int prim_intrpt_code() {
    Kernel* k = K();
    return k != nullptr && k->invocation.cur_type == OPC_INTRPT_SELF ? k->cur_code : 0;
}

void prim_sim_end(const char* line1, const char* line2, const char* line3, const char* line4) {
    Kernel* k = K();
    if (k == nullptr) {
        return;
    }
    for (const char* line : {line1, line2, line3, line4}) {
        if (line == nullptr) {
            break;
        }
        k->end_lines.push_back(kv::detail::KernelEndLine{k->invocation.now, k->cur_proc, line});
    }
    k->ended = true;
}

