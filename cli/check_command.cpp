// Validation against the declarations, and `kestrelvox check` with its dry run and its options.
#include "cli/check_command.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "cli/option_checks.h"
#include "kernel/model_declaration.h"
#include "kernel/simulation.h"
#include "report/call_story.h"
#include "report/dry_run.h"
#include "scenario/attribute_check.h"
#include "scenario/hub_loop_check.h"
#include "scenario/network_check.h"
#include "scenario/run_checks.h"
#include "scenario/scenario_loader.h"
#include "scenario/wiring_check.h"
#include "scenario/star_table.h"

namespace kv {
namespace {

// A count of exactly 1 leaves the noun bare, so 1 gives "1 error" while 0 gives "0 errors" and 3
// gives "3 errors". The noun must form its plural with a plain "s".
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

namespace kv::cli {

int check_scenario(const RunArgs& args, const kv::CheckOptions& check,
                   const std::filesystem::path& exe_dir) {
    kv::CallPlan calls;
    kv::Scenario scenario = kv::load_scenario(args.scenario, args.overrides, &calls);
    if (args.seed) scenario.seed = *args.seed;
    // A generated network: what it expanded to (and with --explain, the whole expansion).
    if (const auto star = kv::star_expansion_of(args.scenario, args.overrides)) {
        std::fprintf(stderr, "%s:%d: [star] expands to the network that `%s` writes\n",
                     args.scenario.c_str(), star->line,
                     kv::star_command_line(star->options).c_str());
        if (args.explain) {
            std::fwrite(star->text.data(), 1, star->text.size(), stdout);
            std::fputs("\n", stdout);
        }
    }
    // Relative call times are resolved as `run` resolves them; a plan that cannot be met is a
    // scenario error (thrown with its line).
    const std::optional<std::time_t> story_clock = story_wall_clock(args, calls);
    if (!calls.story.empty()) {
        const std::string resolved = resolve_story(args, exe_dir, story_clock, scenario, calls);
        std::fprintf(stderr, "%s: %s\n", args.scenario.c_str(), resolved.c_str());
    }
    // --explain: what each [[call]] compiled to, on standard output.
    if (args.explain) {
        const std::string text = calls.calls.empty()
                                     ? "the scenario has no [[call]] entries\n"
                                     : kv::explain_call_plan(calls);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
    kv::CheckOptions options = check;
    options.file = args.scenario;
    options.plugin = plugin_path(args, exe_dir);
    options.wall_clock = story_clock;
    return kv::check_command(scenario, options);
}

CLI::App* add_check_command(CLI::App& app, RunArgs& args, kv::CheckOptions& check_options) {
    CLI::App* check = app.add_subcommand(
        "check", "Check a scenario against the models' declarations, then run it quietly");
    add_scenario_options(*check, args);
    check->add_flag("--explain", args.explain,
                    "Print the user attributes each [[call]] compiled to, with the resolved ticks "
                    "and anchors of relative times (standard output)");
    check->add_flag("--no-run", [&](std::int64_t) { check_options.dry_run = false; },
                    "Check only; skip the quiet dry run");
    check->add_option("--budget", check_options.budget_seconds,
                      "Wall-clock seconds the dry run may take (default 20)")
        ->check(kv::cli::check_positive_seconds)
        ->type_name("FLOAT:POSITIVE");
    check->add_option("--wall-clock", args.wall_clock,
                      "Pin the models' wall clock in the dry runs, as run's --wall-clock (the "
                      "times of calls written as stories depend on it)")
        ->check(kv::cli::check_wall_clock);
    return check;
}

}  // namespace kv::cli
