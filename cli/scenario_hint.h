// Where the shipped scenarios are, for a scenario file that is not found: `kestrelvox run
// basic-call.toml` from another folder names the installed (or the source tree's) copy.
#pragma once

#include <filesystem>
#include <string>

namespace kv::cli {

// The folder of the shipped scenarios for a runner in `exe_dir`: share/kestrelvox/scenarios of
// an installed tree, else the source tree's scenarios/ for a runner in its build folder; empty
// when neither exists.
std::filesystem::path shipped_scenarios(const std::filesystem::path& exe_dir);

// For a scenario file that does not exist: "; the shipped scenarios are in DIR (DIR/NAME is
// one)", or "" when the file exists or no shipped folder is known.
std::string missing_scenario_hint(const std::filesystem::path& file,
                                  const std::filesystem::path& exe_dir);

}  // namespace kv::cli
