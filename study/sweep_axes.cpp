// The --set axes of a sweep and their expansion into runs.
#include "study/sweep_axes.h"

#include <algorithm>
#include <stdexcept>

#include "kernel/random.h"
#include "scenario/scenario_loader.h"

namespace kv {

// Turns the text of each --set into a key with its values, refuses a repeated key, and multiplies
// the axes out into a flat list of runs. expand_sweep indexes the value lists that
// parse_sweep_axis builds, so each list must hold at least one value. Repeats of a combination
// share one base seed, so its overrides are loaded once and not per repeat.
SweepAxis parse_sweep_axis(const std::string& setting) {
    const auto eq = setting.find('=');
    if (eq == std::string::npos || eq == 0) {
        throw std::invalid_argument("--set " + setting + ": expected KEY=V1,V2,...");
    }
    SweepAxis axis;
    axis.key = setting.substr(0, eq);
    std::string value;
    bool quoted = false;
    for (std::size_t i = eq + 1; i < setting.size(); ++i) {
        const char c = setting[i];
        // The quotes stay in the value: K="a,b",c gives the two values "a,b" (still quoted) and c.
        if (c == '"') quoted = !quoted;
        if (c == ',' && !quoted) {
            axis.values.push_back(std::move(value));
            value.clear();
        } else {
            value += c;
        }
    }
    // The last value has no comma after it. K= therefore gives one empty value, so the list is
    // never empty.
    axis.values.push_back(std::move(value));
    return axis;
}

void check_sweep_axes(const std::vector<SweepAxis>& axes) {
    for (std::size_t i = 0; i < axes.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (axes[i].key == axes[j].key) {
                throw std::invalid_argument("sweep: --set " + axes[i].key +
                                            " is given twice; give its values once, "
                                            "comma-separated");
            }
        }
    }
}

std::vector<SweepRun> expand_sweep(const SweepOptions& options) {
    std::vector<SweepRun> runs;
    const int repeat = std::max(options.repeat, 1);
    std::vector<std::size_t> at(options.axes.size(), 0);  // odometer over the axes, last fastest
    for (;;) {
        std::vector<std::pair<std::string, std::string>> parameters;
        std::vector<std::string> overrides;
        bool sets_seed = false;
        for (std::size_t i = 0; i < options.axes.size(); ++i) {
            const SweepAxis& axis = options.axes[i];
            parameters.emplace_back(axis.key, axis.values[at[i]]);
            overrides.push_back(axis.key + "=" + axis.values[at[i]]);
            sets_seed = sets_seed || axis.key == "simulation.seed";
        }
        std::uint64_t base = options.seed.value_or(kDefaultSeed);
        try {
            const Scenario scenario = load_scenario(options.scenario, overrides);
            // An axis on simulation.seed wins over --seed, because the loaded scenario already
            // carries that override.
            if (sets_seed || !options.seed) base = scenario.seed;
        } catch (const ScenarioError&) {
            // This combination fails when it runs (its record says why) with the seed it would
            // have had without its overrides: the scenario's own, unless --seed replaces it.
            if (!options.seed) {
                try {
                    base = load_scenario(options.scenario).seed;
                } catch (const ScenarioError&) {
                }
            }
        }
        for (int r = 0; r < repeat; ++r) {
            runs.push_back(SweepRun{static_cast<int>(runs.size()), parameters, r,
                                    base + static_cast<std::uint64_t>(r)});
        }
        std::size_t i = options.axes.size();
        // Advances the odometer by one. With axes of 2 and 3 values it goes 0,0 then 0,1 then 0,2;
        // the next step wraps the last axis to 0 and carries, giving 1,0. A carry out of the first
        // axis means every combination is done.
        while (i > 0) {
            --i;
            if (++at[i] < options.axes[i].values.size()) break;
            at[i] = 0;
            if (i == 0) return runs;
        }
        // With no axes the loop above never runs, so the single empty combination has to end the
        // expansion here.
        if (options.axes.empty()) return runs;
    }
}

}  // namespace kv
