// `kestrelvox scenario star`: a generated scenario on standard output, and the declarations of
// its options.
#pragma once

#include <CLI/CLI.hpp>

#include "scenario/star_scenario.h"

namespace kv::cli {

// Declares `scenario` and its subcommand `star` with star's options on the app; returns
// `scenario`.
CLI::App* add_scenario_command(CLI::App& app, kv::StarOptions& star);

// Writes the star scenario to standard output.
void write_star_scenario(const kv::StarOptions& star);

}  // namespace kv::cli
