// Validation of a scenario against the plug-in's declarations (for `run` and `check`) and the
// `check` command itself: attribute and wiring findings, then a quiet dry run that predicts how
// the run ends; and its declaration on the command line.
#pragma once

#include <CLI/CLI.hpp>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/run_command.h"
#include "kernel/scenario.h"

namespace kv {

struct CheckOptions {
    std::string file;             // the scenario file as the user named it
    std::filesystem::path plugin;
    bool dry_run = true;          // false: --no-run
    double budget_seconds = 20.0; // wall-clock bound of the dry run
    std::optional<std::time_t> wall_clock;  // the models' wall clock in the dry run, when pinned
};

// Checks every attribute against its model's declaration; prints each error on stderr as
// "FILE:LINE: error: ...", each warning that names the nearest declared name ("did you mean"),
// and every other warning too when `warnings` is set. Returns the number of errors.
std::size_t validate_attributes(const Scenario& scenario, const std::string& file,
                                const std::filesystem::path& plugin, bool warnings);

// `kestrelvox check`: returns 0 when the dry run ends normally (or is skipped), 1 for errors in
// the scenario or a dry run that the kernel ended as a zero-time loop, 3 when a model ended the
// dry run.
int check_command(const Scenario& scenario, const CheckOptions& options);

}  // namespace kv

namespace kv::cli {

// Declares `check` and its options on the app: the scenario options it shares with `run` go to
// `args`, its own to `check`. Returns the subcommand.
CLI::App* add_check_command(CLI::App& app, RunArgs& args, CheckOptions& check);

// `kestrelvox check` from the command line: loads the scenario, says what a [star] expanded to,
// resolves relative call times as `run` does, prints the call plan with --explain, then
// check_command. Returns its exit status.
int check_scenario(const RunArgs& args, const CheckOptions& check,
                   const std::filesystem::path& exe_dir);

}  // namespace kv::cli
