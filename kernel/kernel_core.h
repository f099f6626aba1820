// The kernel instance that the kernel operations act on: processes, the current invocation,
// packets, memory, lists, statistics, the end of the simulation and tracing.
//
// A Simulation and a test Driver each own one Kernel (as a subclass that decides what a send and
// a statistics write do). Exactly one kernel is current at a time; the operations of
// frame/kernel_ops.h act on it and on its current process.
//
// Budget of state entries: each invocation may enter at most kStateEntryBudget states; the
// budget is refilled at the start of every invocation. Entering a state with the budget spent is
// a livelock: reported with node and state, and the simulation ends after that invocation is
// abandoned.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/kernel_ops.h"
#include "kernel/attr_value.h"
#include "kernel/memory.h"
#include "kernel/model_entry.h"
#include "kernel/name_cache.h"
#include "kernel/packet.h"

// A state-block type defined by a model.
struct VosObtypeRec {
    std::string name;
    std::size_t size;
};

// A list of the models; the kernel releases every list still live at teardown.
struct PrgList {
    PrgList* prev;
    PrgList* next;
    std::deque<void*> items;
};

namespace kv::detail {

inline constexpr int kStateEntryBudget = 64;

struct ModelType {
    std::string name;
    ModelEntryPoints entry;
    VosT_Obtype obtype = nullptr;
    int init_block = 0;
    bool initialised = false;
};

struct OutPort {
    int dest = -1;        // receiving process, -1: no link
    int dest_stream = 0;  // its input stream
    double data_rate = 0.0;
    double delay = 0.0;
    double busy_until = 0.0;
    std::uint64_t sent = 0;  // packets sent into the link in this direction
    int impairment = -1;  // the direction's loss and jitter record in the simulation, -1: perfect
    // The transmission time of the last packet size sent (bits / data_rate): most sends repeat a
    // size, and the division's latency would hold up the arrival time and the event's push.
    std::int64_t last_bits = -1;
    double last_transmission = 0.0;
};

// What every event reads comes first, in the process's first cache line.
struct Process {
    ModelType* model = nullptr;
    void* block = nullptr;
    double interval = 0.0;       // seconds between regular interrupts, 0: none
    bool allocated = false;
    bool terminated = false;
    std::string name;
    AttrMap attributes;
    // By output stream; a Simulation moves them into one array of its own once the links are
    // joined (its sends read that), which leaves this empty.
    std::vector<OutPort> out;
    std::vector<int> stats;    // statistics registered by this process
};

// The running summary a statistics write updates (the record the inline write reads); the
// statistic's name is kept apart (Kernel::stat_names), so that the summaries of hundreds of
// statistics stay dense.
using StatSlot = kv_inline::StatSlot;

struct KernelEndLine {
    double time;
    int node;
    std::string text;
};

// Thrown by the livelock hook out of a runaway invocation; caught by Kernel::invoke.
struct InvocationAbort {};

class Kernel {
public:
    Kernel();
    virtual ~Kernel();
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    static Kernel* current() { return current_; }
    void activate() { make_current(this); }
    // Makes k (null: none) the current kernel, whose invocation the inline operations read.
    static void make_current(Kernel* k);

    // What a send and a statistics write do in this kind of kernel.
    virtual void on_send(Packet* pk, int out_strm) = 0;
    virtual void on_stat_write(int stat, double value) = 0;
    // A self interrupt of the current process at that time (not before now) with that code;
    // false when this kind of kernel schedules none.
    virtual bool on_schedule_self(double /*time*/, int /*code*/) { return false; }
    // A kernel report (unconnected stream, transition error, ...): stderr by default.
    virtual void report(std::string_view line);
    // One trace line, already prefixed with the time and the node.
    virtual void trace(std::string_view line);

    // Initialises the model if needed and allocates the process's block (the process current).
    void allocate(int proc);
    // One invocation of the process; an arrived packet it did not take is destroyed afterwards.
    void invoke(int proc, int type, int strm, Packet* arrived);
    // Runs terminate for every allocated process (each current in turn), once.
    void terminate_all();

    // Releases what is still live: packets (through their free procedures), lists, memory.
    // Must run while the plug-in is loaded; the destructor calls it too.
    void release_all();

    std::string format_time() const;
    // "TIME node NAME" prefix for reports.
    std::string where() const;

    // Makes proc (-1: none) the current process.
    void set_current(int proc) {
        cur_proc = proc;
        invocation.cur_block = proc >= 0 ? procs[static_cast<std::size_t>(proc)].block : nullptr;
    }

    // ---- State the operations use ----
    // The invocation record of frame/shared_layout.h (cur_block, now, arrived, cur_type,
    // cur_strm, budget, tracing, the name table, ...), which the plug-in reads inline through
    // kv_invocation while this kernel is current. The first member, right after the vtable
    // pointer: the fields the run loop writes for every event keep the place and cache line they
    // had beside the kernel's other hot state.
    kv_inline::Invocation invocation;
    int cur_proc = -1;
    int cur_code = 0;  // the code of the current self interrupt
    // invocation.stat_writes_seen: whether a statistics write is handed to on_stat_write after
    // its summary is kept; a run with neither a statistics file nor an observer of writes turns
    // it off.

    std::vector<Process> procs;
    std::vector<std::unique_ptr<ModelType>> models;
    AttrMap sim_attributes;
    std::vector<StatSlot> stats;
    std::vector<std::string> stat_names;  // by statistic index
    std::vector<KernelEndLine> end_lines;
    std::vector<std::string> summary_lines;  // prim_sim_summary_line, in call order
    bool ended = false;

    std::optional<std::time_t> wall_clock;

    PacketPool pool;
    // The plug-in's packet formats (none until use_formats), published through the invocation
    // record.
    FormatTable packet_formats;
    // Field and format names by pointer; per kernel, whose plug-in stays loaded as long as the
    // kernel lives. It keeps the published name table up to date.
    NameCache names{invocation.name_table, packet_formats};
    MemoryTracker memory;
    std::vector<std::unique_ptr<VosObtypeRec>> obtypes;
    PrgList lists;  // sentinel of the live lists

    std::uint64_t unread_packets = 0;  // arrived but not taken
    std::uint64_t unconnected_sends = 0;
    std::uint64_t refused_operations = 0;

    ModelType* model_type(std::string_view name, const ModelEntryPoints& entry);
    // Takes the plug-in's packet formats (frame/format_declaration.h); before any packet or
    // name lookup. std::runtime_error when the list breaks a rule.
    void use_formats(const PkFormatDecl* const* list) { packet_formats.load(list); }

    // Keeps the state of the run (time, processes, statistics, end lines, packets, lists and
    // memory), so that rollback() undoes everything that happened since and the run can go on
    // from the checkpoint again: a fuzz target prepares a phase of a call once and runs each
    // input from it. Lists and memory blocks live at the checkpoint and released since are kept
    // until the rollback. A new checkpoint replaces the previous one. The simulation attributes
    // and each process's name and attributes are not kept: the operations only read them, and
    // whoever drives the kernel sets them before the checkpoint.
    void checkpoint();
    void rollback();
    // Whether the list was live at the checkpoint (its destruction then waits for the rollback).
    bool list_kept(const PrgList* list) const;

private:
    static inline Kernel* current_ = nullptr;
    struct Checkpoint;
    void drop_checkpoint();
    std::unique_ptr<Checkpoint> checkpoint_;
};

// Replaces the first "%s" of format with arg (null reads as ""), "%%" with "%"; everything else
// is copied as it is: model text never acts as a printf format.
std::string substitute(std::string_view format, const char* arg);

}  // namespace kv::detail
