// Running a scenario: the network built from it, the event loop, and what the run produced.
//
// Every process gets a begin interrupt at time 0, in node order, before any other event; a node
// with an interval gets regular interrupts at k * interval (k = 1, 2, ...); self interrupts
// (prim_intrpt_schedule_self) happen at their times. Events whose time is at most the end time
// (the duration, or `until` when it is earlier) run, and a tick within kTickEndTolerance
// (relative) past it; the run stops early after the invocation in which a model called
// prim_sim_end. More than max_events_per_instant events at one simulated time end the run as a
// zero-time loop (reported with the nodes in it).
// Output files: --stats CSV "time,node,statistic,value" and --messages JSON lines, both written
// through large buffers; times there are printed with nine decimals. Every line of the messages
// file has one shape, a packet delivered or lost, starting with "packet":N, its number in the
// file from 1 (the same for the same scenario and seed); the scenario and seed of the run are in
// its summary and run record. A trace file starts with "# kestrelvox run of SCENARIO, seed N".
//
// Links: a packet occupies its direction for size / data_rate seconds (first in, first out), then
// travels `delay` seconds. A direction with loss p loses each packet with probability p (one draw
// per packet; the packet is released, never delivered, and the messages file records it with
// "arrival_time":null and "lost":true at its send time); a direction with jitter J adds to each
// delivered packet's delay an extra delay drawn uniformly from [0, J) (one draw per packet). The
// extra delays are independent, so packets of one direction may overtake each other, as on a real
// network. Directions without loss and jitter draw nothing.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/model_entry.h"
#include "kernel/run_observer.h"
#include "kernel/scenario.h"

namespace kv {

// A tick k x interval that lands past the end of the run by at most this fraction of the end time
// (through rounding: 0.1 x 7 is 0.7000000000000001) still runs.
inline constexpr double kTickEndTolerance = 1e-9;
// Events at one simulated time past which the run counts as a zero-time loop and ends.
inline constexpr std::uint64_t kDefaultMaxEventsPerInstant = 10'000'000;
// State-block bytes (up to 1 KiB a process) from which the run loop prefetches what the next events
// touch: about what a second-level cache holds.
inline constexpr std::size_t kDefaultPrefetchFromBytes = 512 * 1024;

struct RunOptions {
    std::filesystem::path plugin;                      // the plug-in to load
    std::optional<double> until;                       // stop earlier than the duration
    std::optional<std::filesystem::path> stats_file;   // CSV of every statistics write
    std::optional<std::filesystem::path> messages_file;  // JSON lines, one per delivered packet
    bool trace = false;                                // FSM tracing on (debug mode, global trace)
    std::optional<std::filesystem::path> trace_file;   // trace sink; stderr when absent
    std::optional<std::time_t> wall_clock;             // pinned wall clock for the models
    bool fingerprint = false;                          // hash the executed event sequence
    // More events than this at one simulated time end the run as a zero-time loop (>= 1).
    std::uint64_t max_events_per_instant = kDefaultMaxEventsPerInstant;
    // The run loop prefetches ahead from this many bytes of state blocks (0: always). Prefetching
    // changes nothing but the speed.
    std::size_t prefetch_from_bytes = kDefaultPrefetchFromBytes;
    // Models given by their entry points (tests, benchmarks), found before the plug-in's.
    std::vector<std::pair<std::string, ModelEntryPoints>> local_models;
    // Watchers of deliveries and statistics writes (reports, captures, progress); not owned.
    std::vector<RunObserver*> observers;
    // Takes the kernel's own reports (a send on a stream without a link, a zero-time loop, ...),
    // each one line without its newline, instead of standard error.
    std::function<void(std::string_view)> report_sink;
};

// One line a model passed to prim_sim_end.
struct EndLine {
    double time;
    std::string node;
    std::string text;
};

// Running summary of one statistic of one node.
struct StatSummary {
    std::string node;
    std::string statistic;
    std::uint64_t count = 0;
    double last = 0.0;
    double min = 0.0;
    double max = 0.0;
    double mean = 0.0;
};

// What one link carried, by direction (ab: a sends to b; ba: b sends to a). A lost packet was
// sent (it occupied the direction for its transmission time) and then released undelivered.
struct LinkTraffic {
    std::string a;
    std::string b;
    std::uint64_t sent_ab = 0;
    std::uint64_t lost_ab = 0;
    std::uint64_t sent_ba = 0;
    std::uint64_t lost_ba = 0;
    double loss_ab = 0.0;    // configured loss probabilities and jitter bounds
    double loss_ba = 0.0;
    double jitter_ab = 0.0;
    double jitter_ba = 0.0;
};

struct RunResult {
    double sim_time = 0.0;       // simulated time reached
    std::uint64_t events = 0;    // events executed
    double wall_seconds = 0.0;
    bool ended_by_model = false; // a model called prim_sim_end
    bool stopped_by_observer = false;  // an observer asked to stop (RunObserver::stop_requested)
    bool zero_time_loop = false; // ended at the bound of events at one simulated time
    std::vector<EndLine> end_lines;
    std::uint64_t fingerprint = 0;
    std::vector<std::string> summary_lines;  // extra summary facts (the models', link losses, ...)
    std::vector<StatSummary> statistics;     // every registered statistic, in registration order
                                             // (not in summary_lines: there may be hundreds)
    std::uint64_t unread_packets = 0;        // arrived packets their receiver did not take
    std::uint64_t unconnected_sends = 0;     // sends on output streams with no link
    bool output_failed = false;              // an output file could not be written in full
    std::vector<std::string> output_errors;  // "cannot write FILE: REASON", one per failed file
    bool interrupted = false;                // stopped by a stop request (a signal) before its
                                             // end; sim_time is the time reached
    std::uint64_t seed = 0;                  // the seed of the impairments' random streams
    std::vector<LinkTraffic> links;          // every link, in file order
};

// Thrown when an output file cannot be opened: the runner exits 1 before anything runs.
struct OutputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Simulation {
public:
    // Loads the plug-in, finds each node's model (an unknown model is a ScenarioError naming the
    // node's line and "model"), opens the output files (OutputError), builds processes and links.
    //
    // The scenario is taken as valid: the network's rules and the messages that explain them are
    // the scenario's (kv::check_network, scenario/network_check.h, which kv::load_scenario
    // applies as it reads; a Scenario built by hand goes through it first). Each node's model
    // reads only its attributes: NodeSpec::sends is not read here (the scenario library turns a
    // script node's sends into its attributes, scenario/script_sends.h). What is checked here
    // are only the kernel's own preconditions, each a ScenarioError with the line and key and a
    // short message: the times and rates the event list is given are finite and not negative
    // (duration, --until, intervals, data rates, delays, jitter bounds); the names it looks
    // nodes up by are unique and every link end is one; output streams are 0 to 254, each
    // feeding one link; impaired formats are known.
    Simulation(const Scenario& scenario, const RunOptions& options);
    ~Simulation();
    Simulation(const Simulation&) = delete;
    Simulation& operator=(const Simulation&) = delete;

    RunResult run();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kv
