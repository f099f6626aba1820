// The runs of a sweep: its --set axes read from the command line, and their cartesian product
// times the repeats.
//
// Runs are numbered K = 0, 1, ... with the first --set varying slowest and the repeat fastest.
// Repeat r (from 0) of a combination uses the seed base + r, where base is the combination's own
// simulation.seed when it sets one, else --seed, else the scenario's seed.
#pragma once

#include <string>
#include <vector>

#include "study/sweep_options.h"

namespace kv {

// Parses "KEY=V1,V2,..."; throws std::invalid_argument when there is no KEY or no value.
SweepAxis parse_sweep_axis(const std::string& setting);

// Refuses (std::invalid_argument) a sweep whose --set names one KEY twice.
void check_sweep_axes(const std::vector<SweepAxis>& axes);

// Every run, in order. Reads the scenario (with each combination's overrides) only to learn its
// seed; a combination that cannot be read (which validate_sweep refuses before a sweep starts)
// keeps the seed it has without its overrides: --seed, else the scenario's.
std::vector<SweepRun> expand_sweep(const SweepOptions& options);

}  // namespace kv
