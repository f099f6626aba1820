// The files each run of a sweep reads, found by reading the scenario with the run's values.
#include "study/run_inputs.h"

#include "scenario/scenario_loader.h"

namespace kv {

// A run's files are found by loading the scenario with its values, then hashed and compared with
// what an earlier record names. of() loads once per parameter list and keeps the answer;
// record_shows makes the comparison. The options are held by reference and must outlive this
// object.
SweepInputs::SweepInputs(const SweepOptions& options, std::filesystem::path plugin)
    : options_(options), plugin_(std::move(plugin)) {}

const SweepInputs::Inputs& SweepInputs::of(const SweepRun& run) {
    const auto found = by_parameters_.find(run.parameters);
    if (found != by_parameters_.end()) return found->second;
    std::vector<std::string> overrides;
    for (const auto& [key, value] : run.parameters) overrides.push_back(key + "=" + value);
    Inputs inputs;
    std::vector<std::filesystem::path> text_files;
    try {
        text_files = load_scenario(options_.scenario, overrides).text_files;
        inputs.complete = true;
    } catch (const ScenarioError&) {
        // The run fails as it reads the scenario; its record says why.
    }
    // Also reached after a ScenarioError, with no text files and complete still false, which makes
    // record_shows refuse the run.
    inputs.inputs = inputs_of(options_.scenario, plugin_, text_files);
    return by_parameters_.emplace(run.parameters, std::move(inputs)).first->second;
}

bool record_shows(const std::optional<RunRecord>& record, const SweepInputs::Inputs& inputs,
                  const SweepRun& run) {
    const RunInputs& want = inputs.inputs;
    // A scenario that could not be hashed has an empty hash, so the emptiness test keeps two such
    // failures from matching each other.
    return inputs.complete && record && !record->interrupted && record->exit_status >= 0 &&
           record->exit_status < 128 && record->inputs.version == want.version &&
           !want.scenario_sha256.empty() && record->inputs.scenario_sha256 == want.scenario_sha256 &&
           record->inputs.plugin_build_id == want.plugin_build_id &&
           record->inputs.text_files == want.text_files && record->parameters == run.parameters &&
           record->seed == run.seed;
}

}  // namespace kv
