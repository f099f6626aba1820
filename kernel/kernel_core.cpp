// The kernel instance: invocation of processes, teardown and report formatting.
#include "kernel/kernel_core.h"

#include <cstdio>

namespace kv::detail {

namespace {
// What the inline operations read while no kernel is current.
kv_inline::Invocation idle_invocation;
}  // namespace

}  // namespace kv::detail

kv_inline::Invocation* kv_invocation = &kv::detail::idle_invocation;

namespace kv::detail {

void Kernel::make_current(Kernel* k) {
    current_ = k;
    kv_invocation = k != nullptr ? static_cast<kv_inline::Invocation*>(k) : &idle_invocation;
}

Kernel::Kernel() {
    lists.prev = lists.next = &lists;
    budget = kStateEntryBudget;
    format_names = format_names_by_id;
    packets = &pool.free_list();
    formats = format_records_by_id;
    owning_fields = owning_fields_by_slot;
}

Kernel::~Kernel() {
    release_all();
    if (current_ == this) {
        make_current(nullptr);
    }
}

void Kernel::report(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
}

void Kernel::trace(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
}

std::string Kernel::format_time() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", now);
    return buf;
}

std::string Kernel::where() const {
    std::string s = format_time();
    if (cur_proc >= 0 && cur_proc < static_cast<int>(procs.size())) {
        s += " node \"" + procs[cur_proc].name + "\"";
    }
    return s;
}

ModelType* Kernel::model_type(std::string_view name, const ModelEntryPoints& entry) {
    for (auto& m : models) {
        if (m->name == name && m->entry.step == entry.step) {
            return m.get();
        }
    }
    auto m = std::make_unique<ModelType>();
    m->name = std::string(name);
    m->entry = entry;
    models.push_back(std::move(m));
    return models.back().get();
}

void Kernel::allocate(int proc) {
    activate();
    Process& p = procs[proc];
    if (p.model == nullptr || p.allocated) {
        return;
    }
    const int saved = cur_proc;
    set_current(proc);
    ModelType& m = *p.model;
    if (!m.initialised) {
        m.initialised = true;
        m.init_block = 0;
        m.obtype = m.entry.init != nullptr ? m.entry.init(&m.init_block) : nullptr;
    }
    p.block = m.entry.alloc != nullptr ? m.entry.alloc(m.obtype, m.init_block) : nullptr;
    p.allocated = true;
    if (p.block == nullptr) {
        report("kestrelvox: " + where() + ": model \"" + m.name +
               "\" gave no state block; the process does nothing");
    }
    set_current(saved);
}

void Kernel::invoke(int proc, int type, int strm, Packet* pk) {
    activate();
    set_current(proc);
    cur_type = type;
    cur_strm = strm;
    arrived = pk;
    budget = kStateEntryBudget;
    Process& p = procs[proc];
    if (p.model != nullptr && p.block != nullptr && !p.terminated) {
        try {
            p.model->entry.step();
        } catch (const InvocationAbort&) {
            ended = true;
        }
    }
    if (arrived != nullptr) {
        if (arrived->state == PacketState::Kernel) {
            pool.destroy(arrived);
            ++unread_packets;
        }
        arrived = nullptr;
    }
}

void Kernel::terminate_all() {
    activate();
    for (std::size_t i = 0; i < procs.size(); ++i) {
        Process& p = procs[i];
        if (p.model == nullptr || !p.allocated || p.terminated) {
            continue;
        }
        p.terminated = true;
        set_current(static_cast<int>(i));
        cur_type = 0;
        cur_strm = -1;
        if (p.block != nullptr && p.model->entry.terminate != nullptr) {
            p.model->entry.terminate();
        }
        p.block = nullptr;
    }
    set_current(-1);
}

void Kernel::release_all() {
    Kernel* saved = current_;
    make_current(this);
    pool.release_all();
    for (PrgList* l = lists.next; l != &lists;) {
        PrgList* next = l->next;
        delete l;
        l = next;
    }
    lists.prev = lists.next = &lists;
    memory.release_all();
    for (Process& p : procs) {
        p.block = nullptr;
    }
    cur_block = nullptr;
    make_current(saved);
}

std::string substitute(std::string_view format, const char* arg) {
    std::string out;
    out.reserve(format.size() + 32);
    bool used = false;
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c == '%' && i + 1 < format.size()) {
            const char n = format[i + 1];
            if (n == 's' && !used) {
                out += arg != nullptr ? arg : "";
                used = true;
                ++i;
                continue;
            }
            if (n == '%') {
                out += '%';
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

}  // namespace kv::detail
