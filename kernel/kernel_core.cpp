// The kernel instance: invocation of processes, teardown and report formatting.
#include "kernel/kernel_core.h"

#include <cstdio>
#include <stdexcept>

namespace kv::detail {

namespace {
// What the inline operations read while no kernel is current.
kv_inline::Invocation idle_invocation;
}  // namespace

}  // namespace kv::detail

// Starts at the idle record, so inline operations have a valid record to read before a kernel is
// made current.
kv_inline::Invocation* kv_invocation = &kv::detail::idle_invocation;

namespace kv::detail {

// Moves both pointers together: current_ serves the out-of-line code, kv_invocation the inline
// operations. It stores the address of a member of k, so the kernel must stay where it is while
// current.
void Kernel::make_current(Kernel* k) {
    current_ = k;
    kv_invocation = k != nullptr ? &k->invocation : &idle_invocation;
}

Kernel::Kernel() {
    // An empty list is the sentinel linked to itself, so loops stop on reaching &lists and need no
    // null test.
    lists.prev = lists.next = &lists;
    invocation.budget = kStateEntryBudget;
    invocation.format_names = packet_formats.names();
    invocation.packets = &pool.free_list();
    invocation.formats = packet_formats.records();
    invocation.owning_fields = packet_formats.owning_fields();
}

Kernel::~Kernel() {
    release_all();
    // release_all puts back whichever kernel was current before. If that was this one, it is
    // detached here, or kv_invocation would point into a destroyed object.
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
    // Six decimals, so 1.5 gives "1.500000". snprintf cuts a number longer than 63 characters
    // instead of overrunning the buffer.
    std::snprintf(buf, sizeof buf, "%.6f", invocation.now);
    return buf;
}

std::string Kernel::where() const {
    std::string s = format_time();
    if (cur_proc >= 0 && cur_proc < static_cast<int>(procs.size())) {
        s += " node \"" + procs[cur_proc].name + "\"";
    }
    return s;
}

// Finds or adds the type. Name and step together form the key; the other entry points are not
// compared. The returned pointer survives growth of models, because the vector holds owning
// pointers and not the objects.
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
        // Set before init runs and shared by every process of this type, so init is called once
        // even if it returns null. The init_block value that init stores is passed to each later
        // alloc.
        m.initialised = true;
        m.init_block = 0;
        m.obtype = m.entry.init != nullptr ? m.entry.init(&m.init_block) : nullptr;
    }
    p.block = m.entry.alloc != nullptr ? m.entry.alloc(m.obtype, m.init_block) : nullptr;
    // Set even when alloc gave null, so a second call returns early and the report below is not
    // repeated.
    p.allocated = true;
    if (p.block == nullptr) {
        report("kestrelvox: " + where() + ": model \"" + m.name +
               "\" gave no state block; the process does nothing");
    }
    // Goes through set_current instead of writing cur_proc, which reads the block again: if the
    // saved process is the one just allocated, cur_block picks up its new block.
    set_current(saved);
}

void Kernel::invoke(int proc, int type, int strm, Packet* pk) {
    activate();
    set_current(proc);
    invocation.cur_type = type;
    invocation.cur_strm = strm;
    invocation.arrived = pk;
    invocation.budget = kStateEntryBudget;
    Process& p = procs[proc];
    if (p.model != nullptr && p.block != nullptr && !p.terminated) {
        // Caught here so that the packet cleanup below also runs after an abandoned step.
        try {
            p.model->entry.step();
        } catch (const InvocationAbort&) {
            ended = true;
        }
    }
    // Also reached when the step was skipped, so a packet sent to a process that has no block or
    // is terminated is destroyed and counted as unread. A packet no longer in the Kernel state is
    // left alone; only the pointer to it is cleared.
    if (invocation.arrived != nullptr) {
        if (invocation.arrived->state == PacketState::Kernel) {
            pool.destroy(invocation.arrived);
            ++unread_packets;
        }
        invocation.arrived = nullptr;
    }
}

void Kernel::terminate_all() {
    activate();
    for (std::size_t i = 0; i < procs.size(); ++i) {
        Process& p = procs[i];
        if (p.model == nullptr || !p.allocated || p.terminated) {
            continue;
        }
        // Set before the entry point runs, so a repeated call skips this process. The block is
        // cleared only afterwards, because set_current must still publish it for terminate to use.
        p.terminated = true;
        set_current(static_cast<int>(i));
        invocation.cur_type = 0;
        invocation.cur_strm = -1;
        if (p.block != nullptr && p.model->entry.terminate != nullptr) {
            p.model->entry.terminate();
        }
        p.block = nullptr;
    }
    set_current(-1);
}

// Holds values and addresses. The contents behind block and arrived are not copied here; memory
// and pool take their own checkpoints alongside this one.
struct Kernel::Checkpoint {
    double now;
    int cur_proc;
    void* cur_block;
    int cur_type;
    int cur_strm;
    Packet* arrived;
    int budget;
    bool stat_writes_seen;
    // What of each process can change while it runs (its name and attributes cannot).
    struct ProcessImage {
        ModelType* model;
        void* block;
        double interval;
        bool allocated;
        bool terminated;
        std::vector<OutPort> out;
        std::vector<int> stats;
    };
    std::vector<ProcessImage> procs;
    std::vector<StatSlot> stats;
    // The statistics' names and the end lines only grow: their counts are enough.
    std::size_t stat_name_count;
    std::size_t end_line_count;
    bool ended;
    bool tracing;
    std::optional<std::time_t> wall_clock;
    std::uint64_t unread_packets;
    std::uint64_t unconnected_sends;
    std::uint64_t refused_operations;
    struct ListImage {
        PrgList* list;
        PrgList* prev;
        PrgList* next;
        // Copies of the pointers, not of the objects they point to.
        std::deque<void*> items;
    };
    std::vector<ListImage> lists;
    PrgList* first_list;
    PrgList* last_list;
    // The same addresses as in lists, kept as a set for quick membership tests.
    AddressSet kept_lists;
};

void Kernel::checkpoint() {
    // The initialisers are positional and follow the declaration order, so a new field needs its
    // value at the matching place. The empty braces are procs, lists and kept_lists, filled below.
    auto c = std::make_unique<Checkpoint>(Checkpoint{
        invocation.now, cur_proc, invocation.cur_block, invocation.cur_type, invocation.cur_strm,
        invocation.arrived, invocation.budget, invocation.stat_writes_seen, {}, stats,
        stat_names.size(), end_lines.size(), ended, invocation.tracing, wall_clock,
        unread_packets, unconnected_sends, refused_operations, {}, lists.next, lists.prev, {}});
    c->procs.reserve(procs.size());
    for (const Process& p : procs) {
        c->procs.push_back(Checkpoint::ProcessImage{p.model, p.block, p.interval,
                                                    p.allocated, p.terminated, p.out, p.stats});
    }
    // Must run while checkpoint_ still holds the old images: it deletes lists that were unlinked
    // since then, which merely replacing the pointer would leak.
    drop_checkpoint();
    for (PrgList* l = lists.next; l != &lists; l = l->next) {
        c->lists.push_back(Checkpoint::ListImage{l, l->prev, l->next, l->items});
        c->kept_lists.insert(l);
    }
    pool.checkpoint();
    memory.checkpoint();
    checkpoint_ = std::move(c);
}

void Kernel::rollback() {
    Checkpoint* c = checkpoint_.get();
    if (c == nullptr) {
        return;
    }
    // Deletes newer lists while the present chain can still be walked, reading next before each
    // delete. With A and B kept, B since unlinked and C added, the chain is A, C: C is deleted
    // here, then the images link A and B again. B's address is still valid because its deletion
    // was put off.
    for (PrgList* l = lists.next; l != &lists;) {
        PrgList* next = l->next;
        if (!c->kept_lists.contains(l)) {
            delete l;  // made since the checkpoint
        }
        l = next;
    }
    for (const Checkpoint::ListImage& image : c->lists) {
        image.list->prev = image.prev;
        image.list->next = image.next;
        image.list->items = image.items;
    }
    lists.next = c->first_list;
    lists.prev = c->last_list;
    pool.rollback();
    memory.rollback();
    invocation.now = c->now;
    cur_proc = c->cur_proc;
    // Written directly, since set_current would take the block from procs, which is not restored
    // until further down.
    invocation.cur_block = c->cur_block;
    invocation.cur_type = c->cur_type;
    invocation.cur_strm = c->cur_strm;
    invocation.arrived = c->arrived;
    invocation.budget = c->budget;
    invocation.stat_writes_seen = c->stat_writes_seen;
    // Restored in place, field by field: a rollback per fuzz input allocates nothing here.
    // Processes made since go; the names and attributes of the others never change.
    procs.resize(c->procs.size());
    for (std::size_t i = 0; i < procs.size(); ++i) {
        Process& p = procs[i];
        const Checkpoint::ProcessImage& image = c->procs[i];
        p.model = image.model;
        p.block = image.block;
        p.interval = image.interval;
        p.allocated = image.allocated;
        p.terminated = image.terminated;
        p.out.assign(image.out.begin(), image.out.end());
        p.stats.assign(image.stats.begin(), image.stats.end());
    }
    stats.assign(c->stats.begin(), c->stats.end());
    // Published again because stats may have been reallocated or have grown since the checkpoint,
    // and the record must match the vector's present storage and length.
    invocation.stat_slots = stats.data();
    invocation.stat_count = stats.size();
    stat_names.resize(c->stat_name_count);
    end_lines.resize(c->end_line_count);
    ended = c->ended;
    invocation.tracing = c->tracing;
    wall_clock = c->wall_clock;
    unread_packets = c->unread_packets;
    unconnected_sends = c->unconnected_sends;
    refused_operations = c->refused_operations;
}

void Kernel::drop_checkpoint() {
    if (checkpoint_ == nullptr) {
        return;
    }
    // Kept lists destroyed since the checkpoint were only unlinked: they go now.
    AddressSet linked;
    // Collects what is still in the chain. Kept lists found there stay with the kernel; the others
    // have no other owner. With A and B kept and only A linked, B is deleted.
    for (PrgList* l = lists.next; l != &lists; l = l->next) {
        linked.insert(l);
    }
    for (const Checkpoint::ListImage& image : checkpoint_->lists) {
        if (!linked.contains(image.list)) {
            delete image.list;
        }
    }
    checkpoint_.reset();
}

bool Kernel::list_kept(const PrgList* list) const {
    return checkpoint_ != nullptr && checkpoint_->kept_lists.contains(list);
}

void Kernel::release_all() {
    Kernel* saved = current_;
    // The free procedures run by the pool act on the current kernel, so this one must be current
    // for the whole teardown.
    make_current(this);
    pool.release_all();
    // Must precede the loop below. Once the chain is emptied, kept lists would look unlinked and
    // be deleted a second time.
    drop_checkpoint();
    for (PrgList* l = lists.next; l != &lists;) {
        PrgList* next = l->next;
        delete l;
        l = next;
    }
    // Leaves an empty chain, so the destructor's call after an earlier explicit one finds no lists
    // to delete.
    lists.prev = lists.next = &lists;
    memory.release_all();
    for (Process& p : procs) {
        // The memory behind the blocks is gone; with a null block, invoke no longer calls step.
        p.block = nullptr;
    }
    invocation.cur_block = nullptr;
    make_current(saved);
}

// With arg "x", "%s: 50%% of %s %d" becomes "x: 50% of %s %d": the second %s and the %d are copied
// unchanged, as is a lone % at the end. The text of arg is not scanned for further substitutions.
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
