// `kestrelvox sweep`: its options, their declarations on the command line, and what it does with
// them: collect a study, print its status, resubmit it to Slurm, or check it and then run it
// locally, submit it or print its commands (study/ does each).
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "study/slurm.h"

namespace kv::cli {

// The options of `sweep`.
struct SweepArgs {
    std::string scenario;
    std::vector<std::string> axes;
    int repeat = 1;
    int jobs = 0;
    std::optional<std::uint64_t> seed;
    std::string out;
    std::string plugin;
    std::optional<double> until;
    std::string wall_clock;
    bool print_commands = false;
    std::string collect;
    bool resume = false;
    bool force = false;
    bool verbose = false;
    std::string keep = "all";
    bool slurm = false;
    bool resubmit = false;
    std::string status;
    kv::SlurmOptions slurm_options;
};

// Declares `sweep` and its options on the app; returns the subcommand.
CLI::App* add_sweep_command(CLI::App& app, SweepArgs& sweep_args);

// `kestrelvox sweep`: returns the exit status of the collection, the status query, the Slurm
// submission or the local sweep; throws std::invalid_argument for options that make no study.
int sweep(const SweepArgs& args);

}  // namespace kv::cli
