// The kestrelvox runner: `run` and `check` a scenario file, `scenario star` writes a generated one.
//
// Standard output carries only what the models print; everything the runner says goes to stderr.
// Exit status: 0 the run reached its end, 1 a usage, scenario or output-file error (nothing ran),
// 3 a model ended the simulation.
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <iomanip>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/star_scenario.h"
#include "kernel/scenario_loader.h"
#include "kernel/simulation.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitModelEnded = 3;

// Model output can be large; a big buffer keeps printing off the critical path. A terminal keeps
// its line buffering so that a person watching sees lines as they come.
char stdout_buffer[1 << 20];

std::filesystem::path executable_dir(const char* argv0) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) return self.parent_path();
    return std::filesystem::absolute(argv0, ec).parent_path();
}

// "2010-12-10T11:34:12" as local time.
std::optional<std::time_t> parse_wall_clock(const std::string& text) {
    std::tm tm{};
    std::istringstream in(text);
    in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
    if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return t;
}

struct RunArgs {
    std::string scenario;
    std::vector<std::string> overrides;
    std::string plugin;
    std::optional<double> until;
    std::string stats;
    std::string messages;
    std::string trace_file;
    CLI::Option* trace = nullptr;
    bool quiet = false;
    std::string wall_clock;
    bool fingerprint = false;
};

kv::RunOptions run_options(const RunArgs& args, const std::filesystem::path& exe_dir) {
    kv::RunOptions options;
    options.plugin =
        args.plugin.empty() ? exe_dir / "libkestrelvox.so" : std::filesystem::path(args.plugin);
    options.until = args.until;
    if (!args.stats.empty()) options.stats_file = args.stats;
    if (!args.messages.empty()) options.messages_file = args.messages;
    if (args.trace != nullptr && args.trace->count() > 0) {
        options.trace = true;
        if (!args.trace_file.empty()) options.trace_file = args.trace_file;
    }
    if (!args.wall_clock.empty()) options.wall_clock = parse_wall_clock(args.wall_clock);
    options.fingerprint = args.fingerprint;
    return options;
}

void print_summary(const kv::RunResult& result) {
    const double rate =
        result.wall_seconds > 0.0 ? static_cast<double>(result.events) / result.wall_seconds : 0.0;
    std::fprintf(
        stderr, "kestrelvox: simulated time %.6f s, %llu events, %.3f s wall, %.0f events/s\n",
        result.sim_time, static_cast<unsigned long long>(result.events), result.wall_seconds, rate);
    for (const std::string& line : result.summary_lines)
        std::fprintf(stderr, "kestrelvox: %s\n", line.c_str());
}

int run_scenario(const RunArgs& args, const std::filesystem::path& exe_dir) {
    const kv::Scenario scenario = kv::load_scenario(args.scenario, args.overrides);
    kv::RunResult result;
    {
        kv::Simulation simulation(scenario, run_options(args, exe_dir));
        result = simulation.run();
    }
    std::fflush(stdout);
    for (const kv::EndLine& line : result.end_lines) {
        std::fprintf(stderr, "t=%.6f %s: %s\n", line.time, line.node.c_str(), line.text.c_str());
    }
    if (result.ended_by_model) {
        std::fprintf(stderr, "kestrelvox: a model ended the simulation at t=%.6f\n",
                     result.sim_time);
    }
    if (!args.quiet) print_summary(result);
    if (args.fingerprint) {
        std::fprintf(stderr, "fingerprint: %016llx\n",
                     static_cast<unsigned long long>(result.fingerprint));
    }
    return result.ended_by_model ? kExitModelEnded : kExitOk;
}

int check_scenario(const RunArgs& args, const std::filesystem::path& exe_dir) {
    const kv::Scenario scenario = kv::load_scenario(args.scenario, args.overrides);
    kv::RunOptions options;
    options.plugin =
        args.plugin.empty() ? exe_dir / "libkestrelvox.so" : std::filesystem::path(args.plugin);
    // Building the simulation loads the plug-in and finds every node's model; nothing runs.
    { kv::Simulation simulation(scenario, options); }
    const auto warnings = kv::check_scenario(scenario);
    for (const kv::ScenarioWarning& warning : warnings) {
        std::fprintf(stderr, "%s%s: warning: %s\n", args.scenario.c_str(),
                     warning.line > 0 ? (":" + std::to_string(warning.line)).c_str() : "",
                     warning.message.c_str());
    }
    std::fprintf(stderr, "%s: %zu nodes, %zu links, %zu warning%s; the scenario can run\n",
                 args.scenario.c_str(), scenario.nodes.size(), scenario.links.size(),
                 warnings.size(), warnings.size() == 1 ? "" : "s");
    return kExitOk;
}

void add_scenario_options(CLI::App& command, RunArgs& args) {
    command.add_option("SCENARIO", args.scenario, "Scenario file (TOML)")->required();
    command
        .add_option("--set", args.overrides, "Override a scenario value, KEY=VALUE (repeatable)")
        ->allow_extra_args(false);
    command.add_option("--plugin", args.plugin,
                       "Plug-in to load (default: libkestrelvox.so beside kestrelvox)");
}

}  // namespace

int main(int argc, char** argv) {
    if (!isatty(STDOUT_FILENO)) std::setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);

    CLI::App app{"kestrelvox: discrete-event simulation of Megaco/H.248 call setup"};
    app.set_version_flag("--version", std::string("kestrelvox ") + KV_VERSION);
    app.require_subcommand(1);

    RunArgs args;
    CLI::App* run = app.add_subcommand("run", "Run a scenario");
    add_scenario_options(*run, args);
    run->add_option("--until", args.until,
                    "Stop at this simulated time (seconds) if earlier than the duration")
        ->check(CLI::NonNegativeNumber);
    run->add_option("--stats", args.stats, "Write every statistics write to FILE (CSV)");
    run->add_option("--messages", args.messages,
                    "Write every delivered packet to FILE (JSON lines)");
    args.trace = run->add_option("--trace", args.trace_file,
                                 "Trace the state machines, to stderr or to FILE (--trace=FILE)")
                     ->expected(0, 1);
    run->add_flag("--quiet", args.quiet, "No summary line at the end");
    run->add_option("--wall-clock", args.wall_clock,
                    "Pin the models' wall clock, local time YYYY-MM-DDTHH:MM:SS")
        ->check([](const std::string& text) {
            return parse_wall_clock(text) ? std::string()
                                          : "expected local time as YYYY-MM-DDTHH:MM:SS";
        });
    run->add_flag("--fingerprint", args.fingerprint,
                  "Print a hash of the executed event sequence at the end");

    CLI::App* check = app.add_subcommand("check", "Load and check a scenario without running it");
    add_scenario_options(*check, args);

    kv::StarOptions star;
    CLI::App* scenario =
        app.add_subcommand("scenario", "Write a generated scenario to standard output");
    scenario->require_subcommand(1);
    CLI::App* star_command =
        scenario->add_subcommand("star", "One controller, one hub, N gateways paired into calls");
    star_command->add_option("--gateways", star.gateways, "Number of gateways, 2 to 254")
        ->required();
    star_command
        ->add_option("--tick", star.tick,
                     "Regular interrupt interval of every gateway and the controller (s)")
        ->capture_default_str();
    star_command
        ->add_option("--duration", star.duration,
                     "Simulated seconds (0: until the last call has ended)")
        ->capture_default_str();
    star_command->add_option("--call-length", star.call_length, "Least talk time of each call (s)")
        ->capture_default_str();
    star_command->add_option("--link-delay", star.link_delay, "Propagation delay of every link (s)")
        ->capture_default_str();
    star_command->add_option("--data-rate", star.data_rate, "Data rate of every link (bits/s)")
        ->capture_default_str();

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e, std::cerr, std::cerr);
        return kExitError;
    }

    const std::filesystem::path exe_dir = executable_dir(argv[0]);
    try {
        if (*run) return run_scenario(args, exe_dir);
        if (*check) return check_scenario(args, exe_dir);
        const std::string text = kv::make_star_scenario(star);
        std::fwrite(text.data(), 1, text.size(), stdout);
        return kExitOk;
    } catch (const kv::ScenarioError& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", kv::format_scenario_error(args.scenario, e).c_str());
    } catch (const kv::OutputError& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "kestrelvox: %s\n", e.what());
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "kestrelvox: %s\n", e.what());
    }
    return kExitError;
}
