// The event loop of a run: the first events, the loop itself with its look-ahead fetches and the
// zero-time loop guard, and the self interrupts it runs.
#include "kernel/simulation_impl.h"

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "kernel/stop_request.h"

namespace kv {

using detail::in_quotes;

namespace {

// Events before the zero-time bound whose nodes the report names.
constexpr std::uint64_t kLoopWitnesses = 256;

// The fingerprint of a run: FNV-1a over each event's time, node, type and stream.
constexpr std::uint64_t kFnvOffset = 1469598103934665603ULL;
constexpr std::uint64_t kFnvPrime = 1099511628211ULL;

inline void fnv(std::uint64_t& h, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        h ^= (v >> (8 * i)) & 0xff;
        h *= kFnvPrime;
    }
}

}  // namespace

bool Simulation::Impl::on_schedule_self(double time, int code) {
    detail::Event e{};
    e.time = time;
    e.proc = static_cast<std::uint32_t>(cur_proc);
    e.type = OPC_INTRPT_SELF;
    e.stream = -1;
    e.k = static_cast<std::uint64_t>(static_cast<std::uint32_t>(code));
    events.push(e);
    return true;
}

// With thousands of processes, what an event touches (the process's state block, the arrived
// packet and the packet inside it) is rarely still in the caches from the process's last event,
// and the events of one time run in a known order: the bucket of the next event holds the ones
// after it. While an event runs, the state block and the arrived packet of the third event after
// it are fetched, and the inner packet of the second (whose outer packet was fetched while the
// event before ran). Prefetching never faults and changes nothing the models see.
[[gnu::always_inline]] inline void Simulation::Impl::prefetch_ahead(
    const std::vector<HotProcess>& hot) const {
    const std::span<const detail::Event> next = events.following();  // next[0] runs next
    if (next.size() > 2) {
        const detail::Event& a = next[2];
        const char* line = static_cast<const char*>(hot[a.proc].block);
        // Every other line of the block's first kPrefetchBytes: the second-level cache's
        // adjacent-line prefetch brings the line beside each. Unrolled: no loop on the hot path.
#pragma GCC unroll 8
        for (std::size_t offset = 0; offset < kPrefetchBytes; offset += 2 * kLine) {
            __builtin_prefetch(line + offset, 1);
        }
        if (a.type == OPC_INTRPT_STRM) {
            __builtin_prefetch(a.pk, 1);
        }
    }
    if (next.size() > 1) {
        const detail::Event& a = next[1];
        // A packet whose packet field holds an inner packet.
        const int field = a.type == OPC_INTRPT_STRM ? packet_fields[a.pk->format_id + 1] : -1;
        if (field >= 0 && (a.pk->set_mask & (1u << field)) != 0) {
            const char* inner = reinterpret_cast<const char*>(a.pk->fields[field].pk);
            __builtin_prefetch(inner, 1);
            __builtin_prefetch(inner + kLine, 1);
        }
    }
}

// One event of a regular interrupt schedules the node's next one at (k + 1) x interval, computed
// from its ordinal so that ticks never drift. A tick that lands past the end only through
// rounding (0.1 x 7 is 0.7000000000000001) still belongs to the run: ticks up to tick_end run.
template <bool Observed>
Simulation::Impl::LoopEnd Simulation::Impl::run_loop() {
    std::uint64_t executed = 0;
    std::uint64_t hash = kFnvOffset;
    const bool fingerprint = Observed && options.fingerprint;
    const bool observed = Observed && !options.observers.empty();
    const bool carried_taken = !carried_observers.empty() || !carried_arrival_observers.empty();
    const double tick_end = end_time + std::abs(end_time) * kTickEndTolerance;
    // The zero-time loop guard: events run at the current simulated time so far.
    double instant = -1.0;
    std::uint64_t at_instant = 0;
    const std::uint64_t instant_limit = options.max_events_per_instant;
    const std::uint64_t witness_from =
        std::max<std::uint64_t>(instant_limit > kLoopWitnesses ? instant_limit - kLoopWitnesses : 1,
                                1);
    LoopEnd how = LoopEnd::Reached;
    // What an event reads of its process, densely: a model process that can run has its step.
    std::vector<HotProcess> hot;
    hot.reserve(procs.size());
    std::size_t state_bytes = 0;  // of the state blocks, as far as they are prefetched
    for (const detail::Process& p : procs) {
        const bool runs = p.model != nullptr && p.block != nullptr && !p.terminated;
        const std::size_t bytes = runs && p.model->obtype != nullptr ? p.model->obtype->size : 0;
        state_bytes += std::min(bytes, kPrefetchBytes);
        hot.push_back(HotProcess{runs ? p.model->entry.step : nullptr, p.block, p.interval});
    }
    // Fetching ahead pays only once the state blocks outgrow the caches: below that, what it would
    // fetch is already there and its instructions are pure cost.
    const bool fetch_ahead = state_bytes >= options.prefetch_from_bytes;
    try {
        while (!ended && !events.empty()) {
            const detail::Event& top = events.top();
            if (!(top.time <= end_time) &&
                !(top.type == OPC_INTRPT_REGULAR && top.time <= tick_end)) {
                break;
            }
            const detail::Event e = events.pop();
            if (fetch_ahead) {
                prefetch_ahead(hot);
            }
            if (e.time != instant) {
                instant = e.time;
                at_instant = 0;
                // A stop asked for from outside (kv::request_stop, from a signal handler) is seen
                // once per time step.
                if (stop_requested.load(std::memory_order_relaxed)) [[unlikely]] {
                    how = LoopEnd::Stopped;
                    invocation.now = e.time;
                    requeue(e);
                    break;
                }
            } else if (++at_instant >= witness_from) [[unlikely]] {
                if (witness_zero_time_loop(e, at_instant, witness_from, instant_limit)) {
                    how = LoopEnd::ZeroTimeLoop;
                    invocation.now = e.time;
                    requeue(e);
                    break;
                }
            }
            invocation.now = e.time;
            ++executed;
            if (fingerprint) {
                fnv(hash, std::bit_cast<std::uint64_t>(e.time), 8);
                fnv(hash, e.proc, 4);
                fnv(hash, static_cast<std::uint16_t>(e.type), 2);
                fnv(hash, static_cast<std::uint16_t>(e.stream), 2);
            }
            const HotProcess& p = hot[e.proc];
            if (e.type == OPC_INTRPT_REGULAR) {
                const double next = static_cast<double>(e.k + 1) * p.interval;
                if (next <= tick_end) {
                    detail::Event r = e;
                    r.time = next;
                    r.k = e.k + 1;
                    events.push(r);
                }
            }
            if constexpr (Observed) {
                if (e.type == OPC_INTRPT_STRM && messages_out) {
                    log_delivery(e.pk, static_cast<int>(e.proc), e.stream);
                }
                if (observed && e.type == OPC_INTRPT_STRM) {
                    // A carried packet is counted here; what observers see of it is built only
                    // when someone takes it. The carried packet (never sent itself) keeps its
                    // first sender and send time in its own header, so that a forwarded packet
                    // still names them.
                    Packet* inner = detail::packet_inner(e.pk);
                    if (!is_carried(inner)) {
                        observe_delivery(e.pk, inner, static_cast<int>(e.proc), e.stream);
                    } else {
                        ++carried_received[e.proc];
                        if (inner->from_node < 0) {
                            inner->from_node = e.pk->from_node;
                            inner->send_time = e.pk->send_time;
                        }
                        if (carried_taken && carried_taken_at[e.proc] != 0) {
                            observe_carried(e.pk, inner, static_cast<int>(e.proc), e.stream);
                        }
                    }
                }
                if (observed && executed % RunObserver::kEventsPerTick == 0 &&
                    observe_events(executed)) [[unlikely]] {
                    // An observer (check's time budget) stops the run before this event runs.
                    how = LoopEnd::ObserverStopped;
                    requeue(e);
                    break;
                }
            }
            {
                // Kernel::invoke, inline; a livelock's abort is caught around the whole loop.
                cur_proc = static_cast<int>(e.proc);
                invocation.cur_block = p.block;
                invocation.cur_type = e.type;
                invocation.cur_strm = e.stream;
                invocation.arrived = e.type == OPC_INTRPT_STRM ? e.pk : nullptr;
                if (e.type == OPC_INTRPT_SELF) [[unlikely]] {
                    cur_code = static_cast<int>(static_cast<std::uint32_t>(e.k));
                }
                invocation.budget = detail::kStateEntryBudget;
                if (p.step != nullptr) [[likely]] {
                    p.step();
                }
                if (invocation.arrived != nullptr) {
                    drop_unread();
                }
            }
        }
    } catch (const detail::InvocationAbort&) {
        ended = true;
        if (invocation.arrived != nullptr) {
            drop_unread();
        }
    }
    loop_executed = executed;
    loop_hash = hash;
    return how;
}

// The arrived packet the receiver did not take is destroyed and counted.
void Simulation::Impl::drop_unread() {
    if (invocation.arrived->state == detail::PacketState::Kernel) {
        pool.destroy(invocation.arrived);
        ++unread_packets;
    }
    invocation.arrived = nullptr;
}

// An event taken off the list but not run (the run stopped before it) goes back, so that its
// packet is released with the others at the end.
void Simulation::Impl::requeue(const detail::Event& e) {
    events.push(e);
}

// The last kLoopWitnesses events before the bound (counted from `from` on) are the loop's
// witnesses: their nodes are named in the report. True when the event is one past the bound of
// events at one simulated time; it is not run.
bool Simulation::Impl::witness_zero_time_loop(const detail::Event& e, std::uint64_t at_instant,
                                              std::uint64_t from, std::uint64_t limit) {
    // The event past the bound is a witness too, so that a bound of 1 still names a node.
    if (at_instant == from) {
        loop_nodes.assign(procs.size(), false);
    }
    loop_nodes[e.proc] = true;
    return at_instant >= limit;
}

[[gnu::noinline]] void Simulation::Impl::report_zero_time_loop() {
    std::string names;
    for (std::size_t i = 0; i < loop_nodes.size(); ++i) {
        if (loop_nodes[i]) {
            names += (names.empty() ? "" : ", ") + in_quotes(procs[i].name);
        }
    }
    const std::string limit = std::to_string(options.max_events_per_instant);
    // Every node begins at time 0: a bound set below what that start-up needs ends every run
    // there, which is no loop of the scenario's.
    if (invocation.now == 0.0 && options.max_events_per_instant < kDefaultMaxEventsPerInstant) {
        report("kestrelvox: " + format_time() + ": --max-events-per-instant " + limit +
               " ends the run at its start: more events than that come at time 0, where its " +
               std::to_string(procs.size()) + " nodes begin together (among them " + names +
               "); that is the start-up, not a loop: give a larger bound (the default is " +
               std::to_string(kDefaultMaxEventsPerInstant) + ")");
        end_lines.push_back(detail::KernelEndLine{
            invocation.now, -1,
            "--max-events-per-instant " + limit + " is below the start-up's events at time 0"});
        return;
    }
    report("kestrelvox: " + format_time() + ": zero-time loop: more than " + limit +
           " events at this simulated time without time advancing (the bound, set with "
           "--max-events-per-instant), among nodes " + names +
           "; the run ends (a link with delay 0 and a transmission time that rounds to nothing "
           "lets packets circle without time passing)");
    end_lines.push_back(
        detail::KernelEndLine{invocation.now, -1, "zero-time loop among nodes " + names});
}

RunResult Simulation::Impl::run() {
    RunResult result;
    if (ran) {
        return result;
    }
    ran = true;
    activate();
    const auto wall_start = std::chrono::steady_clock::now();

    // Begin interrupts first, in node order; then the first regular interrupts, so that
    // equal-time events keep this order (self interrupts that a begin schedules come after them).
    for (std::size_t i = 0; i < procs.size(); ++i) {
        detail::Event e{};
        e.time = 0.0;
        e.proc = static_cast<std::uint32_t>(i);
        e.type = OPC_INTRPT_BEGSIM;
        e.stream = -1;
        events.push(e);
    }
    for (std::size_t i = 0; i < procs.size(); ++i) {
        if (procs[i].interval > 0.0 &&
            procs[i].interval <= end_time + std::abs(end_time) * kTickEndTolerance) {
            detail::Event e{};
            e.time = procs[i].interval;
            e.proc = static_cast<std::uint32_t>(i);
            e.type = OPC_INTRPT_REGULAR;
            e.stream = -1;
            e.k = 1;
            events.push(e);
        }
    }
    const bool observed = !options.observers.empty();
    if (observed) {
        std::vector<std::string> names;
        names.reserve(procs.size());
        for (const detail::Process& p : procs) {
            names.push_back(p.name);
        }
        for (RunObserver* o : options.observers) {
            o->on_start(names, end_time);
        }
    }

    // A model may already have ended the run while its process was being allocated.
    const bool lean = !options.fingerprint && !messages_out && !observed;
    const LoopEnd how = lean ? run_loop<false>() : run_loop<true>();
    if (how == LoopEnd::ZeroTimeLoop) {
        result.zero_time_loop = true;
        report_zero_time_loop();
    }
    result.interrupted = how == LoopEnd::Stopped;
    result.stopped_by_observer = how == LoopEnd::ObserverStopped;
    result.sim_time = ended || how != LoopEnd::Reached ? invocation.now : end_time;
    for (RunObserver* o : options.observers) {
        o->on_end(carried_received);
    }
    std::fflush(stdout);
    terminate_all();

    collect_result(result);
    result.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    return result;
}

RunResult Simulation::run() {
    return impl_->run();
}

}  // namespace kv
