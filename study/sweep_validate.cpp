// Loading and checking every combination of a sweep, and naming the --set at fault.
#include "study/sweep_validate.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernel/model_declaration.h"
#include "kernel/simulation.h"
#include "scenario/attribute_check.h"
#include "scenario/network_check.h"
#include "scenario/scenario_loader.h"

namespace kv {

namespace {

namespace fs = std::filesystem;

struct Checker {
    const SweepOptions& options;
    const fs::path& plugin;
    std::optional<PluginCatalogue> catalogue;  // opened at the first combination that loads

    // Why `run` would refuse the scenario with these overrides; nothing when it would run it.
    std::optional<std::string> fault(const std::vector<std::string>& overrides) {
        try {
            const Scenario scenario = load_scenario(options.scenario, overrides);
            // The network's rules, then the kernel's own checks and the plug-in's models, as a
            // run makes them before its first event; nothing is simulated.
            check_network(scenario);
            RunOptions run_options;
            run_options.plugin = plugin;
            run_options.until = options.until;
            { const Simulation simulation(scenario, run_options); }
            if (!catalogue) catalogue.emplace(plugin);
            std::string errors;
            for (const AttributeFinding& f :
                 check_attributes(scenario, declarations_for(scenario, *catalogue))) {
                if (f.error)
                    errors += (errors.empty() ? "" : "; ") + format_finding(options.scenario, f);
            }
            if (!errors.empty()) return errors;
        } catch (const ScenarioError& e) {
            return format_scenario_error(options.scenario, e);
        } catch (const std::runtime_error& e) {
            return options.scenario.string() + ": " + e.what();
        }
        return std::nullopt;
    }
};

std::string set_text(const SweepAxis& axis, const std::string& value) {
    return "--set " + axis.key + "=" + value;
}

}  // namespace

void validate_sweep(const SweepOptions& options, const fs::path& plugin) {
    Checker checker{options, plugin, std::nullopt};
    const std::vector<SweepAxis>& axes = options.axes;
    std::vector<std::size_t> at(axes.size(), 0);  // odometer over the axes, last fastest
    for (;;) {
        std::vector<std::string> overrides;
        for (std::size_t i = 0; i < axes.size(); ++i)
            overrides.push_back(axes[i].key + "=" + axes[i].values[at[i]]);
        if (const std::optional<std::string> why = checker.fault(overrides)) {
            // Which input is at fault: the scenario itself when it fails the same way without
            // any override; else a value that fails so alone; else the combination.
            std::string culprit;
            if (checker.fault({}) == why) {
                culprit = "the scenario";
            } else {
                for (std::size_t i = 0; i < axes.size() && culprit.empty(); ++i) {
                    if (checker.fault({overrides[i]}) == why)
                        culprit = set_text(axes[i], axes[i].values[at[i]]);
                }
            }
            if (culprit.empty()) {
                culprit = "the combination";
                for (std::size_t i = 0; i < axes.size(); ++i)
                    culprit += " " + set_text(axes[i], axes[i].values[at[i]]);
            }
            throw std::invalid_argument("sweep: " + culprit + ": " + *why +
                                        "; no run was started and nothing was written");
        }
        std::size_t i = axes.size();
        while (i > 0) {
            --i;
            if (++at[i] < axes[i].values.size()) break;
            at[i] = 0;
            if (i == 0) return;
        }
        if (axes.empty()) return;
    }
}

}  // namespace kv
