// The inputs of each run of a local sweep, as its record names them: the runner's version, the
// scenario, every text_file that run's combination of values makes the scenario read, and the
// plug-in the run loads, each with its hash. --resume keeps a run only when its record shows the
// same, so an edited text_file runs its runs again as an edited scenario does.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "study/run_record.h"
#include "study/sweep_options.h"

namespace kv {

class SweepInputs {
public:
    // The runs load `plugin` (plugin_of).
    SweepInputs(const SweepOptions& options, std::filesystem::path plugin);

    // The inputs of `run`, read and hashed once per combination of values (its repeats read the
    // same files). `complete` is false when the scenario cannot be read with the run's values:
    // which text_files the run reads is then not known.
    struct Inputs {
        RunInputs inputs;
        bool complete = false;
    };
    const Inputs& of(const SweepRun& run);

private:
    const SweepOptions& options_;
    std::filesystem::path plugin_;
    std::map<std::vector<std::pair<std::string, std::string>>, Inputs> by_parameters_;
};

// Whether a record shows a whole run (not interrupted nor killed) of exactly these inputs,
// parameters and seed. A run whose inputs are not complete never matches.
bool record_shows(const std::optional<RunRecord>& record, const SweepInputs::Inputs& inputs,
                  const SweepRun& run);

}  // namespace kv
