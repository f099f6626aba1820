// Test driver: one or more processes of a plug-in model, driven by hand, with everything they did.
//
// A Driver owns a kernel instance with no network: the test creates processes, hands each one
// interrupts at chosen times (begin, regular, a packet on an input stream) and reads back what the
// process sent on each output stream, its statistics writes, the end-of-simulation lines and its
// state variables. Sent packets are kept, not delivered. Interrupts must be given in
// non-decreasing time order (an earlier time throws std::logic_error); prim_sim_time() inside
// the model reads the given time. prim_sim_end is recorded; later interrupts still run, so a
// test can look at what followed. A process cannot schedule self interrupts here
// (prim_intrpt_schedule_self fails): the test gives every interrupt. The packet formats are the
// plug-in's. A SentPacket may outlive its Driver: its packet then went with the Driver's teardown
// and the SentPacket destroys nothing.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "frame/kernel_ops.h"
#include "kernel/attr_value.h"
#include "kernel/model_entry.h"

namespace kv {

// One packet a process sent, decoded for convenience; `packet` is the object itself, owned by the
// driver until the SentPacket is destroyed (or released with release()). Its fields are read by
// the names its format declares, so the driver needs to know no format.
struct SentPacket {
    // Field name to value; a transparent comparator lets a lookup take a string_view.
    using FieldValues = std::map<std::string, double, std::less<>>;
    using FieldTexts = std::map<std::string, std::string, std::less<>>;

    double time = 0.0;
    int stream = 0;
    std::string format;        // the sent packet's format name, "NONE" when unformatted
    std::string inner_format;  // format of the packet in its packet field, "" if none
    bool has_text = false;     // inner payload packet holding a message record with a text
    std::string text;          // that text, as it was when the packet was sent
    std::int64_t size_bits = 0;        // total size of the sent packet, inner packet included
    std::int64_t inner_size_bits = 0;  // size of that inner packet (a message's data_size_bits)
    // Every integer and double field set in the sent packet, by its declared name (an integer
    // as a double, which holds it exactly), as it was when the packet was sent.
    FieldValues fields;
    // The same for the inner packet, when it is formatted.
    FieldValues inner_fields;
    // Every structure field set in the inner packet, when it is formatted, whose record points
    // to a text: that text by the field's name. A record held in a structure field begins with
    // its text pointer, as a message record does.
    FieldTexts inner_texts;
    Packet* packet = nullptr;
    std::uint64_t kernel_id = 0;  // the driver that keeps the packet (0: none)

    SentPacket() = default;
    SentPacket(SentPacket&&) noexcept;
    SentPacket& operator=(SentPacket&&) noexcept;
    SentPacket(const SentPacket&) = delete;
    SentPacket& operator=(const SentPacket&) = delete;
    ~SentPacket();
    // Gives up the packet to the caller (who destroys or re-delivers it).
    Packet* release();

    // The value of that field of the sent packet, 0 when it has none set.
    double field(std::string_view name) const { return value_of(fields, name); }
    // The value of that field of the inner packet, 0 when it has none set.
    double inner_field(std::string_view name) const { return value_of(inner_fields, name); }
    // The text the record in that structure field of the inner packet points to, "" if none.
    std::string_view inner_text(std::string_view name) const {
        const auto it = inner_texts.find(name);
        return it != inner_texts.end() ? std::string_view(it->second) : std::string_view();
    }

private:
    static double value_of(const FieldValues& values, std::string_view name) {
        const auto it = values.find(name);
        return it != values.end() ? it->second : 0.0;
    }
};

struct StatWrite {
    double time;
    std::string statistic;
    double value;
};

class Driver {
public:
    // Loads the plug-in (default: the libkestrelvox.so of this build).
    explicit Driver(const std::filesystem::path& plugin = default_plugin_path());
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    static std::filesystem::path default_plugin_path();

    void set_sim_attr(std::string name, AttrValue value);

    // Creates a process of the model (init of the model on first use, then alloc); no interrupt
    // is given yet. Returns the process index used below.
    int create(std::string_view model, AttrMap attributes = {}, std::string name = "node");
    // The same for a model given by its entry points (a model table built inside a test).
    int create(const ModelEntryPoints& model, AttrMap attributes = {}, std::string name = "node");

    // Interrupts; each runs one invocation of the process's state-machine function.
    void begin(int proc, double at = 0.0);
    void regular(int proc, double at);
    // Packet arrival on an input stream; the packet becomes the kernel's.
    void deliver(int proc, int in_stream, Packet* packet, double at);
    // What the process sent since the last take_sent, in order.
    std::vector<SentPacket> take_sent(int proc);
    // The same into `into` (emptied first), whose storage the driver keeps for the next sends:
    // a caller that takes after every interrupt allocates no new list for it.
    void take_sent(int proc, std::vector<SentPacket>& into);
    const std::vector<StatWrite>& stat_writes(int proc) const;
    // prim_sim_end lines, in call order, across all processes.
    const std::vector<std::string>& end_lines() const;
    bool ended() const;

    // Address of a state variable through the model's svar entry point (null if unknown).
    void* svar(int proc, const char* name);
    template <class T>
    T& var(int proc, const char* name) {
        return *static_cast<T*>(svar(proc, name));
    }
    void* state_block(int proc);

    // Runs the model's terminate entry point for every process (also done by the destructor).
    void terminate_all();

    // prim_wall_clock() gives this instant from now on.
    void pin_wall_clock(std::time_t at);
    // Debug mode and global tracing on or off; trace lines ("TIME node \"NAME\": TEXT") are kept.
    void set_trace(bool on);
    const std::vector<std::string>& trace_lines() const;
    // Kernel reports (transition and livelock errors, refused operations), also on stderr.
    const std::vector<std::string>& kernel_reports() const;
    // Arrived packets that the process did not take during their invocation.
    std::uint64_t unread_packets() const;

    // Kernel operations called from the test itself (packet building, for instance) act on this
    // process as if it were being invoked.
    void make_current(int proc);

    // Keeps the whole state of the kernel and its processes (their memory, packets and lists,
    // the statistics writes, end lines, trace lines and reports so far), so that rollback()
    // brings it back: every interrupt given since is undone. Packets sent before the checkpoint
    // must have been taken (std::logic_error otherwise); those still sent but not taken at the
    // rollback are dropped. The caller releases every SentPacket it took since the checkpoint
    // before the rollback, and rebuilds what it holds of packets from before it (a packet
    // pointer refers to the packet as it was at the checkpoint). A fuzz target prepares a phase
    // once and runs each input from it.
    void checkpoint();
    void rollback();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kv
