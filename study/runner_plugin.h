// Where the runner finds the plug-in when --plugin is not given: `run`, `check`, `models` and the
// runs of a sweep all take it from here, so that a sweep names (and hashes) the file its runs
// load.
#pragma once

#include <filesystem>

namespace kv {

// libkestrelvox.so beside the runner (the build folder), else where an installed tree keeps it
// (lib/kestrelvox beside bin/); the first that exists, or the first when neither does.
std::filesystem::path default_plugin(const std::filesystem::path& runner_dir);

}  // namespace kv
