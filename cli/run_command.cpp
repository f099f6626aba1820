// `kestrelvox run`: the checks before the run, the run with its observers, the summary on stderr,
// the run record and the exit status; and the declarations of run's options.
#include "cli/run_command.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <memory>

#include "cli/check_command.h"
#include "cli/exit_status.h"
#include "cli/option_checks.h"
#include "cli/outputs.h"
#include "cli/signals.h"
#include "cli/timestamps.h"
#include "report/call_story.h"
#include "report/recorder.h"
#include "scenario/scenario_loader.h"
#include "study/run_record.h"
#include "study/runner_plugin.h"

namespace kv::cli {

// Binds the options of `run` to RunArgs and carries one run from its path checks to its exit
// status. run_scenario drives the rest: it compares outputs with inputs, loads and validates the
// scenario, settles relative call times by dry runs, then simulates with the recorder and the
// story check as observers. Errors gathered on the way are printed, decide the status and go into
// the record, which is written last. The options refer to RunArgs by reference, so it must outlive
// the parsing. The checks, dry runs, run and record take their plug-in from plugin_path, which
// keeps them on one file.
std::filesystem::path plugin_path(const RunArgs& args, const std::filesystem::path& exe_dir) {
    return args.plugin.empty() ? default_plugin(exe_dir) : std::filesystem::path(args.plugin);
}

// run_scenario calls this for failed validation, a failed dry run and a finished run, but an
// exception that leaves run_scenario gets no record. `result` and `voice` are null when there is
// nothing to store.
bool write_record(const RunArgs& args, const std::filesystem::path& exe_dir,
                  std::optional<std::uint64_t> seed, int status, const std::string& error,
                  const kv::RunResult* result,
                  const kv::report::RunVoiceSummary* voice,
                  const std::vector<std::filesystem::path>& text_files,
                  std::span<const std::pair<std::string_view, double>> figures) {
    // Without --run-json there is nothing to lose, so this counts as success; false means a record
    // that was asked for is missing.
    if (args.run_json.empty()) return true;
    kv::RunRecord record;
    record.inputs = kv::inputs_of(args.scenario, plugin_path(args, exe_dir), text_files);
    record.parameters = kv::parameters_of(args.overrides);
    record.seed = seed;
    record.exit_status = status;
    record.error = error;
    // Counted from the moment RunArgs was constructed, so option parsing, loading and dry runs are
    // part of it.
    record.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - args.start).count();
    if (result != nullptr) {
        // Copied only when --fingerprint asked for it; otherwise the field stays empty instead of
        // holding a number nobody requested.
        if (args.fingerprint) record.fingerprint = result->fingerprint;
        record.interrupted = result->interrupted;
        record.result = *result;
    }
    if (voice != nullptr) {
        // The names arrive as string views; the record takes its own copies.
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

namespace {

// Every output of `run` with the option that names it, for refuse_shared_paths.
std::vector<kv::cli::NamedPath> run_outputs(const RunArgs& args) {
    // An option that was not given stands here with an empty path, which refuse_shared_paths
    // ignores, so the list needs no filtering.
    std::vector<kv::cli::NamedPath> outputs = {
        {"--stats", args.stats},   {"--messages", args.messages}, {"--report", args.report},
        {"--calls", args.calls},   {"--pcap", args.pcap},         {"--run-json", args.run_json},
        {"--streams", args.streams}};
    // The pointer is null until add_run_command has declared the option. A bare --trace goes to
    // stderr and adds an empty path, ignored like the others.
    if (args.trace != nullptr && args.trace->count() > 0) {
        outputs.push_back({"--trace", args.trace_file});
    }
    return outputs;
}

// Sets up the real run from the command line alone. run_scenario then adds the observers and, when
// calls have relative times, replaces wall_clock with the one the dry runs used.
kv::RunOptions run_options(const RunArgs& args, const std::filesystem::path& exe_dir) {
    kv::RunOptions options;
    options.plugin = plugin_path(args, exe_dir);
    options.until = args.until;
    if (!args.stats.empty()) options.stats_file = args.stats;
    if (!args.messages.empty()) options.messages_file = args.messages;
    // The count tells a bare --trace from no --trace at all; trace_file is empty in both cases.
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
    // An empty word is not safe: left bare it would vanish from the command line, so it comes out
    // as ''. The cast is needed because isalnum is undefined for negative char values, which bytes
    // outside ASCII can have.
    const bool safe = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
               std::string_view("-_./=:,+@%").find(c) != std::string_view::npos;
    });
    if (safe) return word;
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The `check` command that explains the ending of this run: the same scenario, overrides, seed
// and plug-in.
std::string check_command_for(const RunArgs& args) {
    std::string command = "kestrelvox check " + shell_word(args.scenario);
    for (const std::string& o : args.overrides) command += " --set " + shell_word(o);
    // Added only when given on the command line; without it, `check` takes the seed from the
    // scenario as this run did.
    if (args.seed) command += " --seed " + std::to_string(*args.seed);
    if (!args.plugin.empty()) command += " --plugin " + shell_word(args.plugin);
    return command;
}

void print_summary(const kv::RunResult& result, const std::vector<std::string>& report_lines) {
    // A wall time of zero gives a rate of 0 instead of a division by zero. 500000 events in 0.25 s
    // give 2000000 events/s.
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
    // --progress wins over --quiet; a terminal on stderr turns progress on only when --quiet is
    // absent.
    const bool progress = args.progress || (!args.quiet && isatty(STDERR_FILENO));
    // --stats, --messages and --trace are not in this test because the simulation gets them
    // through RunOptions, not through the recorder. An option that needs the recorder must be
    // added here, or a quiet run would silently leave out its output.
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
    // The earlier of the two ends: with a duration of 60, --until 30 gives 30 and --until 90 gives
    // 60.
    options.run_end = args.until ? std::min(*args.until, scenario.duration) : scenario.duration;
    options.report_hub = args.report_hub;
    options.progress = progress;
    options.title = args.scenario;
    return std::make_unique<kv::report::Recorder>(scenario, std::move(options));
}

}  // namespace

std::optional<std::time_t> story_wall_clock(const RunArgs& args, const kv::CallPlan& calls) {
    if (!args.wall_clock.empty()) return kv::cli::parse_wall_clock(args.wall_clock);
    // With no relative times there are no dry runs to agree with, so the clock is left unset.
    if (calls.story.empty()) return std::nullopt;
    return std::time(nullptr);
}

// Both `scenario` and `calls` are passed on for the resolver to work on, and run_scenario
// simulates that same scenario afterwards. The returned line reads like "3 relative call times
// resolved by 1 dry run" and heads the summary.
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
    // The error code keeps read_symlink from throwing: where /proc cannot be read, the executable
    // is merely left out of the comparison.
    std::error_code self_ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", self_ec);
    if (!self_ec) inputs.push_back({"the kestrelvox executable", self});
    kv::cli::refuse_shared_paths(run_outputs(args), inputs);
    kv::cli::refuse_standard_stream_files(run_outputs(args));
    kv::CallPlan calls;
    kv::Scenario scenario = kv::load_scenario(args.scenario, args.overrides, &calls);
    // Must come before the validation and the dry runs, so that they, the run and an early record
    // all use the seed given on the command line.
    if (args.seed) scenario.seed = *args.seed;
    // Nothing is simulated when an attribute is one the models cannot run with.
    if (const std::size_t errors = kv::validate_attributes(scenario, args.scenario, plugin, false)) {
        const std::string error = args.scenario + ": " + std::to_string(errors) + " error" +
                                  (errors == 1 ? "" : "s") + " in the attributes; nothing was run";
        std::fprintf(stderr, "%s\n", error.c_str());
        // The return value is not needed: the status is already kExitError, and write_record
        // prints its own message.
        write_record(args, exe_dir, scenario.seed, kExitError, error, nullptr, nullptr,
                     scenario.text_files);
        return kExitError;
    }
    // The text_file names come out of the loaded scenario, so they could not join the first check.
    // They are compared before the recorder and the simulation are created.
    std::vector<kv::cli::NamedPath> text_files;
    for (const std::filesystem::path& file : scenario.text_files) {
        text_files.push_back({"the text_file", file});
    }
    kv::cli::refuse_shared_paths(run_outputs(args), text_files);
    // Relative call times: resolved by dry runs with this run's seed, overrides and wall clock.
    const std::optional<std::time_t> story_clock = story_wall_clock(args, calls);
    // Stays empty when no call time is relative; the summary uses that to leave the line out.
    std::string resolved;
    if (!calls.story.empty()) {
        try {
            resolved = resolve_story(args, exe_dir, story_clock, scenario, calls);
        } catch (const kv::ScenarioError& e) {
            // Only ScenarioError, a plan that cannot be met, is turned into a message and a record
            // here; other exceptions go on to the caller.
            const std::string error = kv::format_scenario_error(args.scenario, e);
            std::fprintf(stderr, "%s\n", error.c_str());
            write_record(args, exe_dir, scenario.seed, kExitError, error, nullptr);
            return kExitError;
        }
    }
    kv::cli::install_stop_signals();
    // These outlive the block below, which destroys the recorder and the simulation. The names in
    // `figures` are views read by write_record after that, so they must point at text that does
    // not belong to the recorder.
    kv::RunResult result;
    std::vector<std::string> report_lines;
    std::vector<std::string> output_errors;
    std::optional<kv::report::RunVoiceSummary> voice;
    std::vector<std::string> departures;  // where the run did not follow its call plan
    std::vector<std::pair<std::string_view, double>> figures;
    {
        // Declared before the simulation and therefore destroyed after it: the options hold a raw
        // pointer to the recorder as an observer. The story check is placed before the simulation
        // for the same reason.
        const std::unique_ptr<kv::report::Recorder> recorder = make_recorder(args, scenario);
        kv::RunOptions options = run_options(args, exe_dir);
        if (recorder) options.observers.push_back(recorder.get());
        std::optional<kv::report::StoryCheck> story_check;
        if (!calls.story.empty()) {
            // Replaces whatever run_options set, since the run must read the very clock the dry
            // runs read, also when it was not pinned.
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
            // finish comes before errors(), so that errors met while finishing are collected too.
            report_lines = recorder->finish(result);
            output_errors.insert(output_errors.end(), recorder->errors().begin(),
                                 recorder->errors().end());
            if (recorder->measures_voice()) voice = recorder->voice().summary;
            figures = recorder->figures();
        }
        // An interrupted run is not compared with its plan: calls due after the stop had no chance
        // to happen.
        if (story_check && !result.interrupted) {
            departures = story_check->departures(calls, args.scenario);
        }
    }
    // Pushes out buffered standard output before the closing messages, so the two keep their order
    // when both streams share a terminal.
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
        // Put in front because the call times were settled before the run that the other lines
        // describe.
        if (!resolved.empty()) report_lines.insert(report_lines.begin(), resolved);
        print_summary(result, report_lines);
        if (result.ended_by_model) {
            std::fprintf(stderr, "kestrelvox: why it ended: %s\n", check_command_for(args).c_str());
        }
    }
    // Printed with --quiet as well. The hash is padded to 16 hex digits: 255 prints as
    // 00000000000000ff.
    if (args.fingerprint) {
        std::fprintf(stderr, "fingerprint: %016llx\n",
                     static_cast<unsigned long long>(result.fingerprint));
    }
    for (const std::string& error : output_errors) {
        std::fprintf(stderr, "kestrelvox: %s\n", error.c_str());
    }
    // Standard output is ended here, before the status is known to the run record.
    if (std::string failed = kv::cli::finish_standard_output(); !failed.empty()) {
        // Printed on the spot because the loop over output_errors has already run; it is added to
        // the list so that it still reaches the status and the record.
        std::fprintf(stderr, "kestrelvox: %s\n", failed.c_str());
        output_errors.push_back(std::move(failed));
    }
    for (const std::string& line : departures) {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    // What could not be said is lost too (standard error on a closed pipe or a full disk).
    if (std::ferror(stderr) != 0) {
        // The error flag of a stream stays set, so one failed write at any earlier point is
        // enough. The text is not printed, since stderr is what failed; it goes into the record.
        output_errors.push_back("cannot write standard error: a write failed, part of the "
                                "runner's messages are lost");
    }
    // Must be set before the status is chosen below, where the first match wins: errors outrank a
    // signal, and a signal outranks an ending by a model. A run stopped by signal 2 returns 128 +
    // 2 = 130, but kExitError if an output failed as well.
    result.output_failed = !output_errors.empty();
    // A zero-time loop is a fault of the scenario (the kernel reported it with its nodes), and so
    // is a run that did not follow its call plan.
    const int status = result.output_failed || result.zero_time_loop || pipe_stop ||
                               !departures.empty()
                           ? kExitError
                       : result.interrupted                          ? 128 + signal_number
                       : result.ended_by_model                       ? kExitModelEnded
                                                                     : kExitOk;
    // Joins the messages with "; ", output errors first, then departures; it stays empty after a
    // run without either.
    std::string error;
    for (const std::string& e : output_errors) error += (error.empty() ? "" : "; ") + e;
    for (const std::string& e : departures) error += (error.empty() ? "" : "; ") + e;
    // Takes the seed from the result, not from the options. If the record cannot be written,
    // kExitError replaces the status, even kExitOk.
    if (!write_record(args, exe_dir, result.seed, status, error, &result, voice ? &*voice : nullptr,
                      scenario.text_files, figures))
        return kExitError;
    return status;
}

void add_scenario_options(CLI::App& command, RunArgs& args) {
    command.add_option("SCENARIO", args.scenario, "Scenario file (TOML)")->required();
    // Without allow_extra_args(false) a vector option would also take the words after its value,
    // and `--set a=1 file.toml` would swallow the scenario.
    command
        .add_option("--set", args.overrides, "Override a scenario value, KEY=VALUE (repeatable)")
        ->allow_extra_args(false);
    command.add_option("--plugin", args.plugin,
                       "Plug-in to load (default: libkestrelvox.so beside kestrelvox, or in "
                       "../lib/kestrelvox in an installed tree)");
    // The seed is optional in RunArgs, so a seed that was not given stays distinct from any number
    // and the scenario's own is kept.
    command
        .add_option("--seed", args.seed,
                    "Seed of the link impairments (default: the scenario's seed, else 1)")
        ->check(kv::cli::check_seed);
}

CLI::App* add_run_command(CLI::App& app, RunArgs& args) {
    CLI::App* run = app.add_subcommand("run", "Run a scenario");
    add_scenario_options(*run, args);
    run->add_option("--until", args.until,
                    "Stop at this simulated time (seconds) if earlier than the duration")
        ->check(kv::cli::check_seconds);
    run->add_option("--stats", args.stats, "Write every statistics write to FILE (CSV)");
    run->add_option("--messages", args.messages,
                    "Write every delivered packet to FILE (JSON lines)");
    // The value may be missing, so the option itself is kept in args.trace, where its count shows
    // whether --trace was given.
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
    // The limit is the full 64-bit range of the field. The default in the help is read from
    // RunArgs when this line runs, so it must be set by then.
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

    // Asking for the record also brings in the recorder on a quiet run, because the voice summary
    // and the figures come from it.
    run->add_option("--run-json", args.run_json,
                    "Write the run's record (parameters, seed, status, results) to FILE");
    return run;
}

}  // namespace kv::cli
