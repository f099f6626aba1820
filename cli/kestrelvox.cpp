// The kestrelvox runner: `run` and `check` a scenario file, `sweep` runs a parameter study,
// `scenario star` writes a generated one, `models` describes the plug-in's models.
//
// Standard output carries only what the models print; everything the runner says goes to stderr.
// Exit status: 0 the run reached its end, 1 a usage, scenario or output-file error (nothing ran,
// or an output file, standard output included, could not be written in full, or the run ended in
// a zero-time loop; a closed pipe is such an output and stops the run), 3 a model ended the
// simulation, 128 + N when signal N (SIGINT 2, SIGTERM 15) stopped the run. A failed output
// outranks the others: the files are then not what the run produced.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <iomanip>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/check_command.h"
#include "cli/models_command.h"
#include "cli/option_checks.h"
#include "cli/outputs.h"
#include "cli/scenario_hint.h"
#include "cli/signals.h"
#include "cli/timestamps.h"
#include "scenario/call_plan.h"
#include "scenario/star_scenario.h"
#include "scenario/star_table.h"
#include "study/run_record.h"
#include "study/runner_plugin.h"
#include "study/slurm.h"
#include "study/sweep.h"
#include "study/sweep_validate.h"
#include "scenario/scenario_loader.h"
#include "kernel/simulation.h"
#include "report/call_story.h"
#include "report/recorder.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitModelEnded = 3;
// The most runs a sweep makes: each run is a process with its own folder.
constexpr std::uint64_t kMaxRuns = 1000000;

// Model output can be large; a big buffer keeps printing off the critical path. A terminal keeps
// its line buffering so that a person watching sees lines as they come.
char stdout_buffer[1 << 20];

std::filesystem::path executable_dir(const char* argv0) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) return self.parent_path();
    return std::filesystem::absolute(argv0, ec).parent_path();
}

using kv::default_plugin;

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
    std::string streams;
    std::optional<double> jitter_buffer;
    double mos_threshold = 3.6;
    bool report_hub = false;
    bool progress = false;
    bool timestamps = false;
    bool explain = false;
};

std::filesystem::path plugin_path(const RunArgs& args, const std::filesystem::path& exe_dir) {
    return args.plugin.empty() ? default_plugin(exe_dir) : std::filesystem::path(args.plugin);
}

// Writes the record of this run for --run-json (a message on stderr when it cannot).
// Returns false when the record could not be written (the message is printed).
bool write_record(const RunArgs& args, const std::filesystem::path& exe_dir,
                  std::optional<std::uint64_t> seed, int status, const std::string& error,
                  const kv::RunResult* result,
                  const kv::report::RunVoiceSummary* voice = nullptr,
                  const std::vector<std::filesystem::path>& text_files = {},
                  std::span<const std::pair<std::string_view, double>> figures = {}) {
    if (args.run_json.empty()) return true;
    kv::RunRecord record;
    record.inputs = kv::inputs_of(args.scenario, plugin_path(args, exe_dir), text_files);
    record.parameters = kv::parameters_of(args.overrides);
    record.seed = seed;
    record.exit_status = status;
    record.error = error;
    record.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - args.start).count();
    if (result != nullptr) {
        if (args.fingerprint) record.fingerprint = result->fingerprint;
        record.interrupted = result->interrupted;
        record.result = *result;
    }
    if (voice != nullptr) {
        for (const auto& [name, value] : kv::report::voice_figures(*voice))
            record.voice.emplace_back(std::string(name), value);
    }
    for (const auto& [name, value] : figures) record.figures.emplace_back(std::string(name), value);
    if (std::string failed; !kv::write_run_record(args.run_json, record, &failed)) {
        std::fprintf(stderr, "kestrelvox: %s\n", failed.c_str());
        return false;
    }
    return true;
}

// Every output of `run` with the option that names it, for refuse_shared_paths.
std::vector<kv::cli::NamedPath> run_outputs(const RunArgs& args) {
    std::vector<kv::cli::NamedPath> outputs = {
        {"--stats", args.stats},   {"--messages", args.messages}, {"--report", args.report},
        {"--calls", args.calls},   {"--pcap", args.pcap},         {"--run-json", args.run_json},
        {"--streams", args.streams}};
    if (args.trace != nullptr && args.trace->count() > 0) {
        outputs.push_back({"--trace", args.trace_file});
    }
    return outputs;
}

kv::RunOptions run_options(const RunArgs& args, const std::filesystem::path& exe_dir) {
    kv::RunOptions options;
    options.plugin = plugin_path(args, exe_dir);
    options.until = args.until;
    if (!args.stats.empty()) options.stats_file = args.stats;
    if (!args.messages.empty()) options.messages_file = args.messages;
    if (args.trace != nullptr && args.trace->count() > 0) {
        options.trace = true;
        if (!args.trace_file.empty()) options.trace_file = args.trace_file;
    }
    if (!args.wall_clock.empty()) options.wall_clock = kv::cli::parse_wall_clock(args.wall_clock);
    options.fingerprint = args.fingerprint;
    options.max_events_per_instant = args.max_events_per_instant;
    return options;
}

// A word as the shell reads it back: bare when it holds only safe characters, else in single
// quotes.
std::string shell_word(const std::string& word) {
    const bool safe = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
               std::string_view("-_./=:,+@%").find(c) != std::string_view::npos;
    });
    if (safe) return word;
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The `check` command that explains the ending of this run: the same scenario, overrides, seed
// and plug-in.
std::string check_command_for(const RunArgs& args) {
    std::string command = "kestrelvox check " + shell_word(args.scenario);
    for (const std::string& o : args.overrides) command += " --set " + shell_word(o);
    if (args.seed) command += " --seed " + std::to_string(*args.seed);
    if (!args.plugin.empty()) command += " --plugin " + shell_word(args.plugin);
    return command;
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

// The recorder follows the run for the summary, the report files and the run record's figures; a
// quiet run without any of them does without it, so that nothing watches the event loop.
std::unique_ptr<kv::report::Recorder> make_recorder(const RunArgs& args,
                                                    const kv::Scenario& scenario) {
    const bool progress = args.progress || (!args.quiet && isatty(STDERR_FILENO));
    if (args.quiet && !progress && args.report.empty() && args.calls.empty() &&
        args.pcap.empty() && args.streams.empty() && args.run_json.empty())
        return nullptr;
    kv::report::RecorderOptions options;
    if (!args.report.empty()) options.report_file = args.report;
    if (!args.calls.empty()) options.calls_file = args.calls;
    if (!args.pcap.empty()) options.pcap_file = args.pcap;
    if (!args.streams.empty()) options.streams_file = args.streams;
    if (args.jitter_buffer) options.voice.jitter_buffer_ms = *args.jitter_buffer;
    options.voice.mos_threshold = args.mos_threshold;
    // The capture's clock starts at the run's wall clock, the one the models read.
    if (!args.wall_clock.empty()) {
        if (const auto t = kv::cli::parse_wall_clock(args.wall_clock)) options.capture_epoch = *t;
    } else {
        options.capture_epoch = static_cast<double>(std::time(nullptr));
    }
    options.run_end = args.until ? std::min(*args.until, scenario.duration) : scenario.duration;
    options.report_hub = args.report_hub;
    options.progress = progress;
    options.title = args.scenario;
    return std::make_unique<kv::report::Recorder>(scenario, std::move(options));
}

// The wall clock of a run whose calls have relative times: its dry runs and the run itself must
// read the same one (the Notify texts carry it, and their length moves later arrivals), so an
// unpinned clock is read once here. None when the calls are absolute and nothing is pinned.
std::optional<std::time_t> story_wall_clock(const RunArgs& args, const kv::CallPlan& calls) {
    if (!args.wall_clock.empty()) return kv::cli::parse_wall_clock(args.wall_clock);
    if (calls.story.empty()) return std::nullopt;
    return std::time(nullptr);
}

// Resolves the plan's relative call times by dry runs of the scenario; throws ScenarioError for a
// plan that cannot be met. Returns the line that says what it took.
std::string resolve_story(const RunArgs& args, const std::filesystem::path& exe_dir,
                          std::optional<std::time_t> wall_clock, kv::Scenario& scenario,
                          kv::CallPlan& calls) {
    kv::report::StoryOptions options;
    options.plugin = plugin_path(args, exe_dir);
    options.wall_clock = wall_clock;
    options.until = args.until;
    const int runs = kv::report::resolve_story(scenario, calls, options);
    const std::size_t times = calls.story.size();
    return std::to_string(times) + " relative call time" + (times == 1 ? "" : "s") +
           " resolved by " + std::to_string(runs) + " dry run" + (runs == 1 ? "" : "s");
}

int run_scenario(const RunArgs& args, const std::filesystem::path& exe_dir) {
    // Before anything is read or opened: no output may truncate the scenario, the code the run
    // executes, another output, or the file a standard stream writes.
    const std::filesystem::path plugin = plugin_path(args, exe_dir);
    std::vector<kv::cli::NamedPath> inputs = {{"the scenario file", args.scenario},
                                              {"the plug-in", plugin}};
    std::error_code self_ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", self_ec);
    if (!self_ec) inputs.push_back({"the kestrelvox executable", self});
    kv::cli::refuse_shared_paths(run_outputs(args), inputs);
    kv::cli::refuse_standard_stream_files(run_outputs(args));
    kv::CallPlan calls;
    kv::Scenario scenario = kv::load_scenario(args.scenario, args.overrides, &calls);
    if (args.seed) scenario.seed = *args.seed;
    // Nothing is simulated when an attribute is one the models cannot run with.
    if (const std::size_t errors = kv::validate_attributes(scenario, args.scenario, plugin, false)) {
        const std::string error = args.scenario + ": " + std::to_string(errors) + " error" +
                                  (errors == 1 ? "" : "s") + " in the attributes; nothing was run";
        std::fprintf(stderr, "%s\n", error.c_str());
        write_record(args, exe_dir, scenario.seed, kExitError, error, nullptr, nullptr,
                     scenario.text_files);
        return kExitError;
    }
    std::vector<kv::cli::NamedPath> text_files;
    for (const std::filesystem::path& file : scenario.text_files) {
        text_files.push_back({"the text_file", file});
    }
    kv::cli::refuse_shared_paths(run_outputs(args), text_files);
    // Relative call times: resolved by dry runs with this run's seed, overrides and wall clock.
    const std::optional<std::time_t> story_clock = story_wall_clock(args, calls);
    std::string resolved;
    if (!calls.story.empty()) {
        try {
            resolved = resolve_story(args, exe_dir, story_clock, scenario, calls);
        } catch (const kv::ScenarioError& e) {
            const std::string error = kv::format_scenario_error(args.scenario, e);
            std::fprintf(stderr, "%s\n", error.c_str());
            write_record(args, exe_dir, scenario.seed, kExitError, error, nullptr);
            return kExitError;
        }
    }
    kv::cli::install_stop_signals();
    kv::RunResult result;
    std::vector<std::string> report_lines;
    std::vector<std::string> output_errors;
    std::optional<kv::report::RunVoiceSummary> voice;
    std::vector<std::string> departures;  // where the run did not follow its call plan
    std::vector<std::pair<std::string_view, double>> figures;
    {
        const std::unique_ptr<kv::report::Recorder> recorder = make_recorder(args, scenario);
        kv::RunOptions options = run_options(args, exe_dir);
        if (recorder) options.observers.push_back(recorder.get());
        std::optional<kv::report::StoryCheck> story_check;
        if (!calls.story.empty()) {
            options.wall_clock = story_clock;
            story_check.emplace(scenario);
            for (kv::RunObserver* o : story_check->observers()) options.observers.push_back(o);
        }
        kv::Simulation simulation(scenario, options);
        std::optional<kv::cli::TimestampedStdout> stamped;
        if (args.timestamps) stamped.emplace();
        result = simulation.run();
        output_errors = result.output_errors;
        if (recorder) {
            report_lines = recorder->finish(result);
            output_errors.insert(output_errors.end(), recorder->errors().begin(),
                                 recorder->errors().end());
            if (recorder->measures_voice()) voice = recorder->voice().summary;
            figures = recorder->figures();
        }
        if (story_check && !result.interrupted) {
            departures = story_check->departures(calls, args.scenario);
        }
    }
    std::fflush(stdout);
    for (const kv::EndLine& line : result.end_lines) {
        std::fprintf(stderr, "t=%.6f %s: %s\n", line.time, line.node.c_str(), line.text.c_str());
    }
    if (result.ended_by_model) {
        std::fprintf(stderr, "kestrelvox: a model ended the simulation at t=%.6f\n",
                     result.sim_time);
    }
    // Said even with --quiet, as are the output errors: what the files hold is not the whole run.
    const int signal_number = kv::cli::stop_signal();
    // A stop with no signal came from a write to a closed pipe.
    const bool pipe_stop = result.interrupted && signal_number == 0 && kv::cli::pipe_broken();
    if (pipe_stop) {
        std::fprintf(stderr,
                     "kestrelvox: a pipe the run writes to was closed (standard output read by a "
                     "program that has ended, or an output FIFO); the run stopped at simulated "
                     "time %.6f s and the output files hold the run up to there\n",
                     result.sim_time);
    } else if (result.interrupted) {
        std::fprintf(stderr,
                     "kestrelvox: interrupted by signal %d at simulated time %.6f s; the output "
                     "files hold the run up to there\n",
                     signal_number, result.sim_time);
    }
    if (!args.quiet) {
        if (!resolved.empty()) report_lines.insert(report_lines.begin(), resolved);
        print_summary(result, report_lines);
        if (result.ended_by_model) {
            std::fprintf(stderr, "kestrelvox: why it ended: %s\n", check_command_for(args).c_str());
        }
    }
    if (args.fingerprint) {
        std::fprintf(stderr, "fingerprint: %016llx\n",
                     static_cast<unsigned long long>(result.fingerprint));
    }
    for (const std::string& error : output_errors) {
        std::fprintf(stderr, "kestrelvox: %s\n", error.c_str());
    }
    // Standard output is ended here, before the status is known to the run record.
    if (std::string failed = kv::cli::finish_standard_output(); !failed.empty()) {
        std::fprintf(stderr, "kestrelvox: %s\n", failed.c_str());
        output_errors.push_back(std::move(failed));
    }
    for (const std::string& line : departures) {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    // What could not be said is lost too (standard error on a closed pipe or a full disk).
    if (std::ferror(stderr) != 0) {
        output_errors.push_back("cannot write standard error: a write failed, part of the "
                                "runner's messages are lost");
    }
    result.output_failed = !output_errors.empty();
    // A zero-time loop is a fault of the scenario (the kernel reported it with its nodes), and so
    // is a run that did not follow its call plan.
    const int status = result.output_failed || result.zero_time_loop || pipe_stop ||
                               !departures.empty()
                           ? kExitError
                       : result.interrupted                          ? 128 + signal_number
                       : result.ended_by_model                       ? kExitModelEnded
                                                                     : kExitOk;
    std::string error;
    for (const std::string& e : output_errors) error += (error.empty() ? "" : "; ") + e;
    for (const std::string& e : departures) error += (error.empty() ? "" : "; ") + e;
    if (!write_record(args, exe_dir, result.seed, status, error, &result, voice ? &*voice : nullptr,
                      scenario.text_files, figures))
        return kExitError;
    return status;
}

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

void add_scenario_options(CLI::App& command, RunArgs& args) {
    command.add_option("SCENARIO", args.scenario, "Scenario file (TOML)")->required();
    command
        .add_option("--set", args.overrides, "Override a scenario value, KEY=VALUE (repeatable)")
        ->allow_extra_args(false);
    command.add_option("--plugin", args.plugin,
                       "Plug-in to load (default: libkestrelvox.so beside kestrelvox, or in "
                       "../lib/kestrelvox in an installed tree)");
    command
        .add_option("--seed", args.seed,
                    "Seed of the link impairments (default: the scenario's seed, else 1)")
        ->check(kv::cli::check_seed);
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
    bool resume = false;
    bool force = false;
    bool verbose = false;
    std::string keep = "all";
    bool slurm = false;
    bool resubmit = false;
    std::string status;
    kv::SlurmOptions slurm_options;
};

int sweep(const SweepArgs& args) {
    if (!args.collect.empty()) {
        const kv::CollectResult result = kv::collect_sweep(args.collect);
        std::fprintf(stderr, "kestrelvox sweep: %zu runs collected into %s\n", result.runs,
                     (std::filesystem::path(args.collect) / "summary.csv").string().c_str());
        kv::report_collection(result, args.collect);
        return result.status;
    }
    if (!args.status.empty()) return kv::print_study_status(args.status);
    if (args.resubmit) {
        if (!args.slurm) throw std::invalid_argument("sweep: --resubmit goes with --slurm: sweep DIR --slurm --resubmit");
        if (args.scenario.empty()) throw std::invalid_argument("sweep --slurm --resubmit needs the study's folder DIR");
        return kv::resubmit_slurm_study(args.scenario, args.slurm_options);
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
    // Counted before anything is expanded, so that a huge study is a message, not bad_alloc.
    std::uint64_t runs = static_cast<std::uint64_t>(args.repeat);
    for (const kv::SweepAxis& axis : options.axes) {
        runs = std::min<std::uint64_t>(runs * axis.values.size(), kMaxRuns + 1);
    }
    if (runs > kMaxRuns) {
        throw std::invalid_argument("sweep: more than " + std::to_string(kMaxRuns) +
                                    " runs (the values of every --set times --repeat); split "
                                    "the study");
    }
    kv::check_sweep_axes(options.axes);
    options.repeat = args.repeat;
    options.seed = args.seed;
    options.out = args.out;
    options.jobs =
        args.jobs > 0 ? args.jobs : static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
    options.plugin = args.plugin;
    options.until = args.until;
    options.wall_clock = args.wall_clock;
    options.folder = args.resume  ? kv::FolderMode::Resume
                     : args.force ? kv::FolderMode::Force
                                  : kv::FolderMode::Refuse;
    options.keep = args.keep == "summary" ? kv::Keep::Summary
                   : args.keep == "failed" ? kv::Keep::Failed
                                           : kv::Keep::All;
    options.verbose = args.verbose;
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw std::runtime_error("cannot find the kestrelvox executable: " + ec.message());
    kv::check_command_words(options, self);
    // Every combination is checked as `run` would check it before anything is written.
    kv::validate_sweep(options, kv::plugin_of(options, self));
    if (args.slurm) return kv::submit_slurm_study(options, args.slurm_options, self);
    if (args.print_commands) {
        for (const std::string& line : kv::prepare_sweep_commands(options, self))
            std::printf("%s\n", line.c_str());
        return kExitOk;
    }
    return kv::run_sweep(options, self);
}

}  // namespace

int main(int argc, char** argv) {
    if (!isatty(STDOUT_FILENO)) std::setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);
    kv::cli::catch_broken_pipes();

    CLI::App app{"kestrelvox: discrete-event simulation of Megaco/H.248 call setup"};
    app.set_version_flag("--version", std::string("kestrelvox ") + KV_VERSION);
    app.require_subcommand(1);

    RunArgs args;
    CLI::App* run = app.add_subcommand("run", "Run a scenario");
    add_scenario_options(*run, args);
    run->add_option("--until", args.until,
                    "Stop at this simulated time (seconds) if earlier than the duration")
        ->check(kv::cli::check_seconds);
    run->add_option("--stats", args.stats, "Write every statistics write to FILE (CSV)");
    run->add_option("--messages", args.messages,
                    "Write every delivered packet to FILE (JSON lines)");
    args.trace = run->add_option("--trace", args.trace_file,
                                 "Trace the state machines, to stderr or to FILE (--trace=FILE)")
                     ->expected(0, 1);
    run->add_flag("--quiet", args.quiet, "No summary line at the end");
    run->add_flag("--timestamps", args.timestamps,
                  "Start every line of standard output with the simulated time");
    run->add_option("--wall-clock", args.wall_clock,
                    "Pin the models' wall clock, local time YYYY-MM-DDTHH:MM:SS")
        ->check(kv::cli::check_wall_clock);
    run->add_flag("--fingerprint", args.fingerprint,
                  "Print a hash of the executed event sequence at the end");
    run->add_option("--max-events-per-instant", args.max_events_per_instant,
                    "End the run as a zero-time loop (status 1) after more than N events at one "
                    "simulated time")
        ->check([](const std::string& text) {
            return kv::cli::check_count(text, std::numeric_limits<std::uint64_t>::max());
        })
        ->type_name("UINT:POSITIVE")
        ->capture_default_str();
    run->add_option("--report", args.report, "Write the run report to FILE (self-contained HTML)");
    run->add_flag("--report-hub", args.report_hub,
                  "Draw the hub as a relay in the report's call flow");
    run->add_option("--calls", args.calls, "Write the call table to FILE (CSV)");
    run->add_option("--pcap", args.pcap,
                    "Write every packet delivered to a controller or gateway to FILE (pcap)");
    run->add_option("--streams", args.streams,
                    "Write one row per voice stream (counts, delays, RFC 3550 jitter, E-model "
                    "rating) to FILE (CSV)");
    run->add_option("--jitter-buffer", args.jitter_buffer,
                    "Fixed jitter buffer delay (ms): later packets are discarded as late, and it "
                    "adds to the E-model's mouth-to-ear delay (default: twice each stream's final "
                    "jitter)")
        ->check(kv::cli::check_milliseconds)
        ->type_name("FLOAT:NONNEGATIVE");
    run->add_option("--mos-threshold", args.mos_threshold,
                    "Calls rated below this MOS count as unacceptable in the run's summary")
        ->capture_default_str()
        ->check(kv::cli::check_mos)
        ->type_name("FLOAT:FLOAT in [1 - 4.5]");
    run->add_flag("--progress", args.progress,
                  "Print a progress line every two seconds of wall time (on by default when stderr "
                  "is a terminal)");

    run->add_option("--run-json", args.run_json,
                    "Write the run's record (parameters, seed, status, results) to FILE");

    kv::CheckOptions check_options;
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

    std::string models_name;
    std::string models_format = "text";
    std::string models_plugin;
    CLI::App* models = app.add_subcommand("models", "List the plug-in's models, or one's attributes");
    models->add_option("NAME", models_name, "A model: print its attribute table");
    models->add_option("--format", models_format, "text or json")
        ->check(CLI::IsMember({"text", "json"}));
    models->add_option("--plugin", models_plugin,
                       "Plug-in to read (default: as for run)");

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
        ->check([](const std::string& text) { return kv::cli::check_count(text, kMaxRuns); });
    sweep_command
        ->add_option("--jobs", sweep_args.jobs,
                     "Runs at a time (default: the number of processors)")
        ->check([](const std::string& text) { return kv::cli::check_count(text, 4096); });
    sweep_command
        ->add_option("--seed", sweep_args.seed, "Base seed (default: the scenario's seed)")
        ->check(kv::cli::check_seed);
    sweep_command->add_option("--out", sweep_args.out, "Folder for run-K/ folders and summary.csv");
    sweep_command->add_option("--plugin", sweep_args.plugin, "Plug-in every run loads");
    sweep_command->add_option("--until", sweep_args.until, "Passed to every run")
        ->check(kv::cli::check_seconds);
    sweep_command->add_option("--wall-clock", sweep_args.wall_clock, "Passed to every run")
        ->check(kv::cli::check_wall_clock);
    sweep_command->add_flag("--print-commands", sweep_args.print_commands,
                            "Print one shell command per run instead of running them");
    sweep_command->add_option("--collect", sweep_args.collect,
                              "Build DIR/summary.csv from the run-K/ folders in DIR");
    CLI::Option* resume = sweep_command->add_flag(
        "--resume", sweep_args.resume,
        "Continue the study in --out DIR: keep the runs recorded with the same inputs, run the rest");
    sweep_command->add_flag("--force", sweep_args.force, "Empty the study folder --out DIR first")
        ->excludes(resume);
    sweep_command->add_flag("--verbose", sweep_args.verbose,
                            "A line per finished run instead of a progress line per second");
    sweep_command
        ->add_option("--keep", sweep_args.keep,
                     "What each run keeps: all, summary (its record and the summary's needs), "
                     "failed (everything of the runs that did not exit 0)")
        ->check(CLI::IsMember({"all", "summary", "failed"}))
        ->capture_default_str();
    sweep_command->add_flag("--slurm", sweep_args.slurm,
                            "Submit the runs as a Slurm job array and a job that collects them");
    sweep_command->add_option("--partition", sweep_args.slurm_options.partition,
                              "Slurm partition of the jobs");
    sweep_command->add_option("--time", sweep_args.slurm_options.time,
                              "Slurm time limit of each run's task (sbatch --time)");
    sweep_command->add_option("--array-max", sweep_args.slurm_options.array_max,
                              "At most N of the study's tasks at a time")
        ->check([](const std::string& text) {
            return kv::cli::check_count(text, std::numeric_limits<int>::max());
        })
        ->type_name("INT:POSITIVE");
    sweep_command
        ->add_option("--sbatch-arg", sweep_args.slurm_options.sbatch_args,
                     "An argument for sbatch, as it stands (repeatable)")
        ->allow_extra_args(false);
    sweep_command->add_flag("--resubmit", sweep_args.resubmit,
                            "With --slurm and the study's DIR: submit again the runs without a "
                            "whole record");
    sweep_command->add_option("--status", sweep_args.status,
                              "Print how many runs of the study in DIR are done, failed, running "
                              "and pending; exit 0 when it is complete");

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
    bool shared_path_refused = false;
    try {
        int status = kExitOk;
        if (*run) {
            status = run_scenario(args, exe_dir);
        } else if (*check) {
            status = check_scenario(args, check_options, exe_dir);
        } else if (*models) {
            const kv::PluginCatalogue catalogue(models_plugin.empty()
                                                    ? default_plugin(exe_dir)
                                                    : std::filesystem::path(models_plugin));
            status = kv::models_command(catalogue, models_name, models_format == "json");
        } else if (*sweep_command) {
            status = sweep(sweep_args);
        } else {
            const std::string text = kv::make_star_scenario(star);
            std::fwrite(text.data(), 1, text.size(), stdout);
        }
        // Standard output is an output like the others: a full disk or a closed pipe there is
        // an error, not a success.
        if (const std::string failed = kv::cli::finish_standard_output(); !failed.empty()) {
            std::fprintf(stderr, "kestrelvox: %s\n", failed.c_str());
            return kExitError;
        }
        return status;
    } catch (const kv::cli::SharedPathError& e) {
        error = std::string("kestrelvox: ") + e.what();
        shared_path_refused = true;
    } catch (const kv::ScenarioError& e) {
        const std::string& file = *sweep_command ? sweep_args.scenario : args.scenario;
        error = kv::format_scenario_error(file, e);
        if (e.line == 0 && std::string_view(e.what()).starts_with("cannot read the scenario file")) {
            error += kv::cli::missing_scenario_hint(file, exe_dir);
        }
    } catch (const kv::OutputError& e) {
        error = std::string("kestrelvox: ") + e.what();
    } catch (const std::exception& e) {
        error = std::string("kestrelvox: ") + e.what();
    }
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", error.c_str());
    // A record that would overwrite the scenario or another output is not written.
    if (*run && !shared_path_refused) write_record(args, exe_dir, args.seed, kExitError, error, nullptr);
    return kExitError;
}
