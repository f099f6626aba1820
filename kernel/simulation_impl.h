// The state of a scenario run (Simulation::Impl), shared by the files that build, run and report
// it: network_build.cpp (processes and links from the scenario), links.cpp (ports, sends,
// impairments), run_log.cpp (the message log, trace and statistics files), run_observers.cpp
// (the calls to the run's observers), run_loop.cpp (the event loop) and run_result.cpp (the
// result of a run).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/event_list.h"
#include "kernel/kernel_core.h"
#include "kernel/output_file.h"
#include "kernel/plugin.h"
#include "kernel/random.h"
#include "kernel/simulation.h"

namespace kv {

namespace detail {

// A name in double quotes, as the run's messages show it.
inline std::string in_quotes(std::string_view s) {
    return "\"" + std::string(s) + "\"";
}

// The kind of a packet for a link's impairments: the slot of the innermost packet it carries
// (0: an unformatted payload, format id + 1 otherwise), as a bit of an Impairment's `kinds`.
inline constexpr std::uint8_t kEveryKind = (1u << (detail::kMaxFormats + 1)) - 1;
static_assert(detail::kMaxFormats + 1 <= 8);

// Loss and jitter of one impaired link direction, with its own random stream.
struct Impairment {
    double loss = 0.0;
    double jitter = 0.0;
    Xoshiro256 rng;
    std::uint8_t kinds = kEveryKind;  // the packets it applies to
    std::uint64_t lost = 0;
    std::uint64_t impaired = 0;  // packets it applied to, counted when kinds is not every kind
};

// Where a link's two directions live, for the counts at the end.
struct LinkPorts {
    int a_proc, a_stream, b_proc, b_stream;
    int ab, ba;  // impairment records, -1: perfect
};

}  // namespace detail

struct Simulation::Impl final : detail::Kernel {
    const RunOptions options;
    std::filesystem::path scenario_file;
    double end_time = 0.0;
    std::unique_ptr<detail::Plugin> plugin;
    std::uint64_t seed = kDefaultSeed;
    std::vector<LinkSpec> link_specs;
    std::vector<detail::LinkPorts> link_ports;
    std::vector<detail::Impairment> impairments;
    // Each process's output ports, densely (a send reads this and the port, not the process);
    // made once the links are joined, after which no process or port is added. The ports of all
    // processes lie in one array in process order (they move there from the processes), so that
    // the sends of processes that run one after the other read neighbouring memory.
    struct PortSpan {
        detail::OutPort* first;
        std::uint32_t count;
    };
    std::vector<PortSpan> port_spans;
    std::vector<detail::OutPort> all_ports;
    detail::EventList events;
    std::unique_ptr<detail::OutputFile> stats_out;
    std::unique_ptr<detail::OutputFile> messages_out;
    std::unique_ptr<detail::OutputFile> trace_out;
    std::uint64_t logged_packets = 0;  // lines of the messages file, the packet ids given
    std::string line;  // reused output line
    std::vector<std::string> stat_columns;  // ",node,statistic," of each statistic, when written
    bool ran = false;
    // The observers sorted by the calls they take (RunObserver::observes), once at construction.
    std::vector<RunObserver*> message_observers;
    std::vector<RunObserver*> carried_observers;
    std::vector<RunObserver*> carried_arrival_observers;
    std::vector<RunObserver*> other_observers;
    std::vector<RunObserver*> stat_observers;
    std::vector<RunObserver*> event_observers;
    std::vector<RunObserver*> loss_observers;
    std::vector<std::uint64_t> carried_received;  // per node, counted while observed
    std::vector<std::uint8_t> carried_taken_at;   // per node: some observer takes carried there
    // By format id + 1 (0: unformatted, never carried): 1 when a packet of that format carried
    // inside another is a Carried delivery (some observer takes it as one), 0: Other.
    std::array<std::uint8_t, detail::kMaxFormats + 1> carried_slot{};

    // By format id + 1: the format's packet field, -1 if none (for fetching inner packets ahead).
    const std::int8_t* packet_fields = packet_formats.packet_fields();

    Impl(const Scenario& scenario, const RunOptions& opts);
    ~Impl() override {
        if (!ran) {
            terminate_all();
        }
        release_all();  // before the plug-in (free procedures) is unloaded
    }

    void on_send(Packet* pk, int out_strm) override;
    void send_unconnected(Packet* pk, int out_strm);
    bool impair(const detail::OutPort& port, Packet* pk, double* arrival);
    void on_stat_write(int stat, double value) override;
    void report(std::string_view text) override {
        if (options.report_sink) {
            options.report_sink(text);
        } else {
            detail::Kernel::report(text);
        }
    }
    void trace(std::string_view text) override {
        if (trace_out) {
            trace_out->write(text);
            trace_out->write("\n");
        } else {
            detail::Kernel::trace(text);
        }
    }

    void log_delivery(const Packet* pk, int proc, int stream, bool lost = false);
    void observe_delivery(const Packet* pk, const Packet* inner, int proc, int stream);
    bool is_carried(const Packet* inner) const {
        return inner != nullptr &&
               carried_slot[static_cast<std::size_t>(inner->format_id + 1)] != 0;
    }
    void observe_carried(const Packet* pk, const Packet* inner, int proc, int stream);
    void observe_carried_delivery(const Packet* pk, const Packet* inner, int proc, int stream);
    void fill_delivery(Delivery& d, const Packet* pk, const Packet* inner, const char* text,
                       bool carried, int proc, int stream) const;
    void observe_loss(const Packet* pk, int proc, int stream);
    bool observe_events(std::uint64_t executed);
    bool on_schedule_self(double time, int code) override;
    RunResult run();

    enum class LoopEnd { Reached, ZeroTimeLoop, Stopped, ObserverStopped };
    // The fields of a process an event reads (no process ends or changes them during the loop).
    struct HotProcess {
        void (*step)();
        void* block;
        double interval;
    };
    static constexpr std::size_t kLine = 64;
    // At most the first 1 KiB of a state block is prefetched.
    static constexpr std::size_t kPrefetchBytes = 1024;
    void prefetch_ahead(const std::vector<HotProcess>& hot) const;
    // The event loop; Observed: with the fingerprint, the message log and the observers (the
    // lean instance, for a run that nothing watches, has none of their checks).
    template <bool Observed>
    LoopEnd run_loop();
    void drop_unread();
    void requeue(const detail::Event& e);
    bool witness_zero_time_loop(const detail::Event& e, std::uint64_t at_instant,
                                std::uint64_t from, std::uint64_t limit);
    void report_zero_time_loop();
    // Parts of the constructor, in its order: the output files, then the observers sorted.
    void open_outputs();
    void sort_observers();
    // The result's counts, end lines, statistics and link traffic once the loop has ended.
    void collect_result(RunResult& result);
    std::uint64_t loop_executed = 0;
    std::uint64_t loop_hash = 0;
    std::vector<bool> loop_nodes;  // nodes among the last events of a zero-time loop
};

// A carried packet to a node some observer takes it at: the lean arrival for those that take it
// (inline in the run loop), the whole delivery for those that take that.
[[gnu::always_inline]] inline void Simulation::Impl::observe_carried(const Packet* pk,
                                                                     const Packet* inner, int proc,
                                                                     int stream) {
    if (!carried_arrival_observers.empty()) {
        CarriedArrival a;
        a.arrival_time = invocation.now;
        a.origin = inner->from_node;
        a.to = proc;
        a.carried = PacketView(inner);
        for (RunObserver* o : carried_arrival_observers) {
            o->on_carried_arrival(a);
        }
    }
    if (!carried_observers.empty()) {
        observe_carried_delivery(pk, inner, proc, stream);
    }
}

}  // namespace kv
