// Checking a sweep before any of its runs starts: every combination of its --set values is
// applied to the scenario, which is then loaded and checked as `kestrelvox run` checks it (the
// scenario file and the overrides, the network as the kernel builds it, the plug-in's models and
// their attribute declarations), without simulating anything.
#pragma once

#include <filesystem>

#include "study/sweep_options.h"

namespace kv {

// Throws std::invalid_argument at the first combination that `run` would refuse, naming the
// --set and the value at fault (the combination, when no single value is) and why; the message
// ends by saying that nothing was run or written. `plugin` is the plug-in the runs load.
void validate_sweep(const SweepOptions& options, const std::filesystem::path& plugin);

}  // namespace kv
