// The statistics operations of frame/kernel_ops.h: registering a statistic and writing it.
#include <algorithm>

#include "kernel/kernel_ops_support.h"

using kv::detail::Kernel;
using kv::detail::K;
using kv::detail::current_process;

// ---- Statistics ---------------------------------------------------------------------------------

Stathandle prim_stat_reg(const char* name, int, int) {
    Kernel* k = K();
    kv::detail::Process* p = current_process();
    if (k == nullptr || p == nullptr || name == nullptr) {
        return Stathandle{};
    }
    for (int s : p->stats) {
        if (k->stat_names[s] == name) {
            return Stathandle{s};
        }
    }
    kv::detail::StatSlot slot;
    slot.node = k->cur_proc;
    k->stats.push_back(slot);
    k->invocation.stat_slots = k->stats.data();
    k->invocation.stat_count = k->stats.size();
    k->stat_names.emplace_back(name);
    const int index = static_cast<int>(k->stats.size()) - 1;
    p->stats.push_back(index);
    return Stathandle{index};
}

void prim_stat_write_call(Stathandle handle, double value) {
    Kernel* k = K();
    if (k == nullptr || handle.index < 0 || handle.index >= static_cast<int>(k->stats.size())) {
        return;
    }
    kv::detail::StatSlot& s = k->stats[handle.index];
    if (s.count == 0) {
        s.min = s.max = value;
    } else {
        s.min = std::min(s.min, value);
        s.max = std::max(s.max, value);
    }
    ++s.count;
    s.last = value;
    s.sum += value;
    if (k->invocation.stat_writes_seen) {
        k->on_stat_write(handle.index, value);
    }
}

