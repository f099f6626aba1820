// Running a scenario: the network built from it, the event loop, and what the run produced.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/scenario.h"

namespace kv {

struct RunOptions {
    std::filesystem::path plugin;                      // the plug-in to load
    std::optional<double> until;                       // stop earlier than the duration
    std::optional<std::filesystem::path> stats_file;   // CSV of every statistics write
    std::optional<std::filesystem::path> messages_file;  // JSON lines, one per delivered packet
    bool trace = false;                                // FSM tracing on (debug mode, global trace)
    std::optional<std::filesystem::path> trace_file;   // trace sink; stderr when absent
    std::optional<std::time_t> wall_clock;             // pinned wall clock for the models
    bool fingerprint = false;                          // hash the executed event sequence
};

// One line a model passed to prim_sim_end.
struct EndLine {
    double time;
    std::string node;
    std::string text;
};

struct RunResult {
    double sim_time = 0.0;       // simulated time reached
    std::uint64_t events = 0;    // events executed
    double wall_seconds = 0.0;
    bool ended_by_model = false; // a model called prim_sim_end
    std::vector<EndLine> end_lines;
    std::uint64_t fingerprint = 0;
    std::vector<std::string> summary_lines;  // extra summary facts (script-node counts, ...)
};

// Thrown when an output file cannot be opened: the runner exits 1 before anything runs.
struct OutputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Simulation {
public:
    // Loads the plug-in, finds each node's model (an unknown model is a ScenarioError naming the
    // node's line and "model"), opens the output files (OutputError), builds processes and links.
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
