// Validation against the declarations, and `kestrelvox check` with its dry run.
#include "cli/check_command.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "kernel/model_declaration.h"
#include "kernel/simulation.h"
#include "report/dry_run.h"
#include "scenario/attribute_check.h"
#include "scenario/hub_loop_check.h"
#include "scenario/network_check.h"
#include "scenario/run_checks.h"
#include "scenario/scenario_loader.h"
#include "scenario/wiring_check.h"

namespace kv {
namespace {

std::string plural(std::size_t count, std::string_view noun) {
    return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

}  // namespace

std::size_t validate_attributes(const Scenario& scenario, const std::string& file,
                                const std::filesystem::path& plugin, bool warnings) {
    const PluginCatalogue catalogue(plugin);
    std::size_t errors = 0;
    for (const AttributeFinding& f : check_attributes(scenario, declarations_for(scenario, catalogue))) {
        if (f.error) ++errors;
        if (f.error || warnings || !f.suggestion.empty()) {
            std::fprintf(stderr, "%s\n", format_finding(file, f).c_str());
        }
    }
    return errors;
}

int check_command(const Scenario& scenario, const CheckOptions& options) {
    const std::string& file = options.file;
    // The network's rules, then building a simulation loads the plug-in and finds every node's
    // model (an unknown model is a scenario error); nothing runs.
    check_network(scenario);
    {
        RunOptions run_options;
        run_options.plugin = options.plugin;
        Simulation simulation(scenario, run_options);
    }
    const PluginCatalogue catalogue(options.plugin);
    std::size_t errors = 0;
    std::size_t warnings = 0;
    for (const AttributeFinding& f :
         check_attributes(scenario, declarations_for(scenario, catalogue))) {
        ++(f.error ? errors : warnings);
        std::fprintf(stderr, "%s\n", format_finding(file, f).c_str());
    }
    std::vector<ScenarioWarning> wiring = check_scenario(scenario);
    for (ScenarioWarning& w : hub_loop_warnings(scenario)) wiring.push_back(std::move(w));
    for (ScenarioWarning& w : run_warnings(scenario)) wiring.push_back(std::move(w));
    for (const ScenarioWarning& w : wiring) {
        ++warnings;
        std::fprintf(stderr, "%s%s: warning: %s\n", file.c_str(),
                     w.line > 0 ? (":" + std::to_string(w.line)).c_str() : "", w.message.c_str());
    }
    const std::string counts = plural(scenario.nodes.size(), "node") + ", " +
                               plural(scenario.links.size(), "link") + ", " +
                               plural(errors, "error") + ", " + plural(warnings, "warning");
    if (errors > 0) {
        std::fprintf(stderr, "%s: %s; the scenario cannot run\n", file.c_str(), counts.c_str());
        return 1;
    }
    if (!options.dry_run) {
        std::fprintf(stderr, "%s: %s; the scenario loads and is wired; not run (--no-run)\n",
                     file.c_str(), counts.c_str());
        return 0;
    }

    report::KernelReports reports;
    report::DryRunOptions dry;
    dry.plugin = options.plugin;
    dry.budget_seconds = options.budget_seconds;
    dry.wall_clock = options.wall_clock;
    dry.progress = true;  // a line every two seconds of wall time: long runs only
    dry.reports = &reports;
    const report::DryRunOutcome outcome = report::dry_run(scenario, dry);
    const RunResult& result = outcome.result;
    std::fprintf(stderr, "%s: %s; the scenario loads and is wired\n", file.c_str(), counts.c_str());
    std::fprintf(stderr, "dry run: ");
    if (result.ended_by_model) {
        std::fprintf(stderr, "ended by a model at t=%.6f:\n", result.sim_time);
        for (const EndLine& line : result.end_lines) {
            std::fprintf(stderr, "  t=%.6f %s: %s\n", line.time, line.node.c_str(),
                         line.text.c_str());
        }
    } else if (result.zero_time_loop) {
        std::fprintf(stderr, "ended by the kernel at t=%.6f:\n", result.sim_time);
        for (const EndLine& line : result.end_lines) {
            std::fprintf(stderr, "  t=%.6f %s: %s\n", line.time, line.node.c_str(),
                         line.text.c_str());
        }
    } else if (result.stopped_by_observer) {
        std::fprintf(stderr,
                     "used its budget of %g s of wall time and stopped at t=%.6f of %g s; "
                     "the rest is unchecked (--budget SECONDS runs it longer)\n",
                     options.budget_seconds, result.sim_time, scenario.duration);
    } else {
        std::fprintf(stderr, "reached its end at t=%.6f\n", result.sim_time);
    }
    const std::vector<std::string> explanation = report::explain_dry_run(scenario, outcome, dry);
    for (const std::string& line : explanation) std::fprintf(stderr, "%s\n", line.c_str());
    // The kernel's reports of all the dry runs, each distinct one once with its count.
    if (!reports.empty()) {
        std::fprintf(stderr, "the kernel reported during the dry runs:\n");
        for (const std::string& line : reports.lines()) std::fprintf(stderr, "  %s\n", line.c_str());
    }
    // As run: a zero-time loop is a fault of the scenario.
    return result.zero_time_loop ? 1 : result.ended_by_model ? 3 : 0;
}

}  // namespace kv
