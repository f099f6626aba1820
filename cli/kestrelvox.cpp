// The kestrelvox runner: `run` and `check` a scenario file, `sweep` runs a parameter study,
// `scenario star` writes a generated one.
//
// Standard output carries only what the models print; everything the runner says goes to stderr.
// Exit status: 0 the run reached its end, 1 a usage, scenario or output-file error (nothing ran,
// or an output file could not be written in full, or the run ended in a zero-time loop), 3 a
// model ended the simulation.
#include <CLI/CLI.hpp>

#include <chrono>

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <iomanip>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/run_record.h"
#include "scenario/call_plan.h"
#include "scenario/star_scenario.h"
#include "cli/sweep.h"
#include "scenario/scenario_loader.h"
#include "kernel/simulation.h"
#include "report/recorder.h"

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
    std::uint64_t max_events_per_instant = kv::kDefaultMaxEventsPerInstant;
    std::optional<std::uint64_t> seed;
    std::string run_json;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::string report;
    std::string calls;
    std::string pcap;
    bool report_hub = false;
    bool progress = false;
    bool explain = false;
};

// Writes the record of this run for --run-json (a message on stderr when it cannot).
void write_record(const RunArgs& args, std::optional<std::uint64_t> seed, int status,
                  const std::string& error, const kv::RunResult* result) {
    if (args.run_json.empty()) return;
    kv::RunRecord record;
    record.scenario = args.scenario;
    record.parameters = kv::parameters_of(args.overrides);
    record.seed = seed;
    record.exit_status = status;
    record.error = error;
    record.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - args.start).count();
    if (result != nullptr) {
        if (args.fingerprint) record.fingerprint = result->fingerprint;
        record.result = *result;
    }
    if (!kv::write_run_record(args.run_json, record)) {
        std::fprintf(stderr, "kestrelvox: cannot write the run record %s\n", args.run_json.c_str());
    }
}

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
    options.max_events_per_instant = args.max_events_per_instant;
    return options;
}

void print_summary(const kv::RunResult& result, const std::vector<std::string>& report_lines) {
    const double rate =
        result.wall_seconds > 0.0 ? static_cast<double>(result.events) / result.wall_seconds : 0.0;
    std::fprintf(
        stderr, "kestrelvox: simulated time %.6f s, %llu events, %.3f s wall, %.0f events/s\n",
        result.sim_time, static_cast<unsigned long long>(result.events), result.wall_seconds, rate);
    std::fprintf(stderr, "kestrelvox: seed %llu\n", static_cast<unsigned long long>(result.seed));
    for (const std::string& line : result.summary_lines)
        std::fprintf(stderr, "kestrelvox: %s\n", line.c_str());
    for (const std::string& line : report_lines)
        std::fprintf(stderr, "kestrelvox: %s\n", line.c_str());
}

// The recorder follows the run for the summary and the report files; a quiet run without report
// files does without it, so that nothing watches the event loop.
std::unique_ptr<kv::report::Recorder> make_recorder(const RunArgs& args,
                                                    const kv::Scenario& scenario) {
    const bool progress = args.progress || (!args.quiet && isatty(STDERR_FILENO));
    if (args.quiet && !progress && args.report.empty() && args.calls.empty() && args.pcap.empty())
        return nullptr;
    kv::report::RecorderOptions options;
    if (!args.report.empty()) options.report_file = args.report;
    if (!args.calls.empty()) options.calls_file = args.calls;
    if (!args.pcap.empty()) options.pcap_file = args.pcap;
    options.report_hub = args.report_hub;
    options.progress = progress;
    options.title = args.scenario;
    return std::make_unique<kv::report::Recorder>(scenario, std::move(options));
}

int run_scenario(const RunArgs& args, const std::filesystem::path& exe_dir) {
    kv::Scenario scenario = kv::load_scenario(args.scenario, args.overrides);
    if (args.seed) scenario.seed = *args.seed;
    kv::RunResult result;
    std::vector<std::string> report_lines;
    {
        const std::unique_ptr<kv::report::Recorder> recorder = make_recorder(args, scenario);
        kv::RunOptions options = run_options(args, exe_dir);
        if (recorder) options.observers.push_back(recorder.get());
        kv::Simulation simulation(scenario, options);
        result = simulation.run();
        if (recorder) report_lines = recorder->finish(result);
    }
    std::fflush(stdout);
    for (const kv::EndLine& line : result.end_lines) {
        std::fprintf(stderr, "t=%.6f %s: %s\n", line.time, line.node.c_str(), line.text.c_str());
    }
    if (result.ended_by_model) {
        std::fprintf(stderr, "kestrelvox: a model ended the simulation at t=%.6f\n",
                     result.sim_time);
    }
    if (!args.quiet) print_summary(result, report_lines);
    if (args.fingerprint) {
        std::fprintf(stderr, "fingerprint: %016llx\n",
                     static_cast<unsigned long long>(result.fingerprint));
    }
    // Said even with --quiet: the files the user asked for are incomplete.
    if (result.output_failed) {
        std::fprintf(stderr, "kestrelvox: writing an output file failed (disk full?); "
                             "its contents are incomplete\n");
    }
    // A zero-time loop is a fault of the scenario (the kernel reported it with its nodes).
    const int status = result.output_failed || result.zero_time_loop ? kExitError
                       : result.ended_by_model                       ? kExitModelEnded
                                                                     : kExitOk;
    write_record(args, result.seed, status, "", &result);
    return status;
}

int check_scenario(const RunArgs& args, const std::filesystem::path& exe_dir) {
    kv::CallPlan calls;
    kv::Scenario scenario = kv::load_scenario(args.scenario, args.overrides, &calls);
    // --explain: what each [[call]] compiled to, on standard output.
    if (args.explain) {
        const std::string text = calls.calls.empty()
                                     ? "the scenario has no [[call]] entries\n"
                                     : kv::explain_call_plan(calls);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
    if (args.seed) scenario.seed = *args.seed;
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
    command.add_option("--seed", args.seed,
                       "Seed of the link impairments (default: the scenario's seed, else 1)");
}

struct SweepArgs {
    std::string scenario;
    std::vector<std::string> axes;
    int repeat = 1;
    int jobs = 0;
    std::optional<std::uint64_t> seed;
    std::string out;
    std::string plugin;
    std::optional<double> until;
    std::string wall_clock;
    bool print_commands = false;
    std::string collect;
};

int sweep(const SweepArgs& args) {
    if (!args.collect.empty()) {
        const std::size_t rows = kv::collect_sweep(args.collect);
        std::fprintf(stderr, "kestrelvox sweep: %zu runs collected into %s\n", rows,
                     (std::filesystem::path(args.collect) / "summary.csv").string().c_str());
        return kExitOk;
    }
    if (args.scenario.empty() || args.out.empty()) {
        throw std::invalid_argument("sweep needs SCENARIO and --out DIR (or --collect DIR)");
    }
    if (std::error_code exists_ec; !std::filesystem::is_regular_file(args.scenario, exists_ec)) {
        throw std::invalid_argument("sweep: cannot read the scenario file " + args.scenario);
    }
    kv::SweepOptions options;
    options.scenario = args.scenario;
    for (const std::string& setting : args.axes) options.axes.push_back(kv::parse_sweep_axis(setting));
    options.repeat = args.repeat;
    options.seed = args.seed;
    options.out = args.out;
    options.jobs =
        args.jobs > 0 ? args.jobs : static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
    options.plugin = args.plugin;
    options.until = args.until;
    options.wall_clock = args.wall_clock;
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw std::runtime_error("cannot find the kestrelvox executable: " + ec.message());
    if (args.print_commands) {
        for (const std::string& line : kv::run_commands(options, kv::expand_sweep(options), self)) {
            std::printf("%s\n", line.c_str());
        }
        return kExitOk;
    }
    return kv::run_sweep(options, self);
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
    run->add_option("--max-events-per-instant", args.max_events_per_instant,
                    "End the run as a zero-time loop (status 1) after more than N events at one "
                    "simulated time")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    run->add_option("--report", args.report, "Write the run report to FILE (self-contained HTML)");
    run->add_flag("--report-hub", args.report_hub,
                  "Draw the hub as a relay in the report's call flow");
    run->add_option("--calls", args.calls, "Write the call table to FILE (CSV)");
    run->add_option("--pcap", args.pcap,
                    "Write every packet delivered to a controller or gateway to FILE (pcap)");
    run->add_flag("--progress", args.progress,
                  "Print a progress line every two seconds of wall time (on by default when stderr "
                  "is a terminal)");

    run->add_option("--run-json", args.run_json,
                    "Write the run's record (parameters, seed, status, results) to FILE");

    CLI::App* check = app.add_subcommand("check", "Load and check a scenario without running it");
    add_scenario_options(*check, args);
    check->add_flag("--explain", args.explain,
                    "Print the user attributes each [[call]] compiled to (standard output)");

    SweepArgs sweep_args;
    CLI::App* sweep_command =
        app.add_subcommand("sweep", "Run a scenario over every combination of values");
    sweep_command->add_option("SCENARIO", sweep_args.scenario, "Scenario file (TOML)");
    sweep_command
        ->add_option("--set", sweep_args.axes,
                     "KEY=V1,V2,...: the values of one scenario key (repeatable)")
        ->allow_extra_args(false);
    sweep_command
        ->add_option("--repeat", sweep_args.repeat,
                     "Runs per combination, seeds base, base + 1, ...")
        ->check(CLI::PositiveNumber);
    sweep_command
        ->add_option("--jobs", sweep_args.jobs,
                     "Runs at a time (default: the number of processors)")
        ->check(CLI::PositiveNumber);
    sweep_command->add_option("--seed", sweep_args.seed,
                              "Base seed (default: the scenario's seed)");
    sweep_command->add_option("--out", sweep_args.out, "Folder for run-K/ folders and summary.csv");
    sweep_command->add_option("--plugin", sweep_args.plugin, "Plug-in every run loads");
    sweep_command->add_option("--until", sweep_args.until, "Passed to every run")
        ->check(CLI::NonNegativeNumber);
    sweep_command->add_option("--wall-clock", sweep_args.wall_clock, "Passed to every run")
        ->check([](const std::string& text) {
            return parse_wall_clock(text) ? std::string()
                                          : "expected local time as YYYY-MM-DDTHH:MM:SS";
        });
    sweep_command->add_flag("--print-commands", sweep_args.print_commands,
                            "Print one shell command per run instead of running them");
    sweep_command->add_option("--collect", sweep_args.collect,
                              "Build DIR/summary.csv from the run-K/ folders in DIR");

    kv::StarOptions star;
    CLI::App* scenario =
        app.add_subcommand("scenario", "Write a generated scenario to standard output");
    scenario->require_subcommand(1);
    CLI::App* star_command =
        scenario->add_subcommand("star", "One controller, one hub, N gateways paired into calls");
    star_command->add_option("--gateways", star.gateways, "Number of gateways, 2 to 254")
        ->required();
    star_command
        ->add_option("--stars", star.stars,
                     "Independent stars side by side, 1 to 256, each with --gateways gateways")
        ->capture_default_str();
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
    std::string error;
    try {
        if (*run) return run_scenario(args, exe_dir);
        if (*check) return check_scenario(args, exe_dir);
        if (*sweep_command) return sweep(sweep_args);
        const std::string text = kv::make_star_scenario(star);
        std::fwrite(text.data(), 1, text.size(), stdout);
        return kExitOk;
    } catch (const kv::ScenarioError& e) {
        error = kv::format_scenario_error(*sweep_command ? sweep_args.scenario : args.scenario, e);
    } catch (const kv::OutputError& e) {
        error = std::string("kestrelvox: ") + e.what();
    } catch (const std::exception& e) {
        error = std::string("kestrelvox: ") + e.what();
    }
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", error.c_str());
    if (*run) write_record(args, args.seed, kExitError, error, nullptr);
    return kExitError;
}
