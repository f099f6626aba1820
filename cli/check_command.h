// Validation of a scenario against the plug-in's declarations (for `run` and `check`) and the
// `check` command itself: attribute and wiring findings, then a quiet dry run that predicts how
// the run ends.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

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
