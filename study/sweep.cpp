// Parameter sweeps: expansion, running the runs as child processes, their command lines, and the
// summary of their results.
#include "study/sweep.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <tuple>

#include <nlohmann/json.hpp>

#include "kernel/csv.h"
#include "kernel/random.h"
#include "report/megaco_scan.h"
#include "report/run_figures.h"
#include "report/streams.h"
#include "scenario/scenario_loader.h"
#include "study/run_record.h"
#include "study/keep.h"
#include "study/run_inputs.h"
#include "study/runner_plugin.h"
#include "study/study_file.h"
#include "study/study_outputs.h"
#include "study/sweep_signals.h"

namespace kv {

namespace fs = std::filesystem;

// Turns KEY=V1,V2 settings into numbered runs, one for each combination and repeat, and gives
// every run a folder run-K under the output folder. One argument list serves both ways of running
// them: printed as shell lines, or executed as child processes by run_sweep. Results come back
// through the run.json in each folder, which collect_sweep reads again to build summary.csv, so it
// needs nothing but the folder. The words of the command are checked first, then the runs
// expanded, then the folder locked and prepared, so that a refused sweep writes nothing.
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
        // A quote mark only switches whether a comma separates; it stays part of the value.
        // KEY="x,y",2 gives the two values "x,y" (with its quote marks) and 2.
        if (c == '"') quoted = !quoted;
        if (c == ',' && !quoted) {
            axis.values.push_back(std::move(value));
            // A moved-from string has no specified content, so it is cleared before the next value
            // is gathered.
            value.clear();
        } else {
            value += c;
        }
    }
    // The last value has no comma after it. This also means an axis has at least one value: KEY=
    // gives one empty value, which expand_sweep relies on when it reads values[0].
    axis.values.push_back(std::move(value));
    return axis;
}

// Compares each axis with the ones before it. Without this, expand_sweep would cross the two
// lists: a key given twice with 2 values each would make 4 combinations, each holding two
// overrides of the same key.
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

// The order of the runs fixes their indices and so their folders. With axes a=1,2 and b=x,y and 2
// repeats there are 8 runs: 0 and 1 have a=1 b=x, 2 and 3 have a=1 b=y, and run 5 is the second
// repeat of a=2 b=x. A repeat below 1 counts as 1.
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
        // First seed of this combination. A simulation.seed axis wins over --seed, because
        // otherwise all its values would run with the same seed; without such an axis --seed wins,
        // and without --seed the seed comes from the loaded scenario.
        std::uint64_t base = options.seed.value_or(kDefaultSeed);
        try {
            const Scenario scenario = load_scenario(options.scenario, overrides);
            if (sets_seed || !options.seed) base = scenario.seed;
        } catch (const ScenarioError&) {
            // This combination fails when it runs (its record says why) with the seed it would
            // have had without its overrides: the scenario's own, unless --seed replaces it.
            if (!options.seed) {
                // When the scenario does not load without overrides either, base stays at
                // kDefaultSeed and the runs are still listed.
                try {
                    base = load_scenario(options.scenario).seed;
                } catch (const ScenarioError&) {
                }
            }
        }
        for (int r = 0; r < repeat; ++r) {
            // The size before the push is the new run's index, so runs[k].index == k. Repeats take
            // consecutive seeds: base 7 with 3 repeats gives 7, 8 and 9.
            runs.push_back(SweepRun{static_cast<int>(runs.size()), parameters, r,
                                    base + static_cast<std::uint64_t>(r)});
        }
        // Steps the odometer from the last axis. With 2 and 3 values, {0,2} rolls the last place
        // to 0 and moves the first, giving {1,0}; from {1,2} both places roll over, and the roll
        // at place 0 means that all combinations are done.
        std::size_t i = options.axes.size();
        while (i > 0) {
            --i;
            if (++at[i] < options.axes[i].values.size()) break;
            at[i] = 0;
            if (i == 0) return runs;
        }
        // Without axes the loop above has no place to step, so the single combination, the plain
        // scenario, ends here after its repeats.
        if (options.axes.empty()) return runs;
    }
}

// collect_sweep finds folders by this same pattern when there is no study file, so the two must
// change together.
fs::path run_dir(const fs::path& out, int index) {
    return out / ("run-" + std::to_string(index));
}

// Used both for the printed commands and for execv, so a run gets the same arguments either way.
// The words are unquoted here; run_commands adds the shell quoting, while execv must get them as
// they are.
std::vector<std::string> run_arguments(const SweepOptions& options, const SweepRun& run,
                                       const fs::path& executable) {
    const fs::path dir = run_dir(options.out, run.index);
    std::vector<std::string> args{executable.string(), "run", options.scenario.string()};
    for (const auto& [key, value] : run.parameters) {
        args.push_back("--set");
        args.push_back(key + "=" + value);
    }
    args.insert(args.end(),
                {"--seed", std::to_string(run.seed), "--fingerprint", "--stats",
                 (dir / "stats.csv").string(), "--messages", (dir / "messages.jsonl").string(),
                 "--streams", (dir / "streams.csv").string(), "--calls",
                 (dir / "calls.csv").string(),
                 "--run-json", (dir / "run.json").string()});
    if (!options.plugin.empty()) args.insert(args.end(), {"--plugin", options.plugin});
    if (options.until) {
        char buffer[64];
        // 17 significant digits bring a double back exactly when it is read again, so the run
        // stops at the same time as was asked for; 0.1 is passed as 0.10000000000000001.
        std::snprintf(buffer, sizeof buffer, "%.17g", *options.until);
        args.insert(args.end(), {"--until", buffer});
    }
    if (!options.wall_clock.empty()) args.insert(args.end(), {"--wall-clock", options.wall_clock});
    return args;
}

// Words made only of characters the shell leaves alone stay readable; others go into single
// quotes. An empty word must become '' or the shell would drop the argument and shift those after
// it.
std::string shell_quote(const std::string& word) {
    if (!word.empty() &&
        word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                               "_-./=:+,@%") == std::string::npos) {
        return word;
    }
    std::string quoted = "'";
    for (const char c : word) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped
            // quote added and the quoting opened again: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

namespace {

// The first control character of a word, as "line feed (U+000A)"; "" when there is none.
std::string control_character_in(std::string_view word) {
    for (const char ch : word) {
        // Where char is signed, the bytes of a UTF-8 letter are negative and would fall below
        // 0x20; as unsigned values they are 0x80 or more and pass.
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7f) continue;
        // Control characters without a name here are reported by code alone, such as (U+001B).
        const char* name = c == '\n'   ? "line feed "
                           : c == '\r' ? "carriage return "
                           : c == '\t' ? "tab "
                           : c == 0    ? "NUL "
                           : c == 0x7f ? "DEL "
                                       : "";
        char code[16];
        std::snprintf(code, sizeof code, "(U+%04X)", c);
        return std::string(name) + code;
    }
    return "";
}

}  // namespace

// Must run before prepare_study_folder, since its message promises that nothing was written.
// Quoting would not help: a line feed inside quotes still splits the printed command over two
// lines, and a NUL would end an argument early when it is passed to execv as a C string.
void check_command_words(const SweepOptions& options, const fs::path& executable) {
    const auto check = [](const std::string& what, std::string_view word) {
        const std::string found = control_character_in(word);
        if (found.empty()) return;
        throw std::invalid_argument("sweep: " + what + " holds a control character, " + found +
                                    "; a run's command must stay one line, so a sweep takes none "
                                    "(nothing was written)");
    };
    check("the scenario's path", options.scenario.string());
    check("--out", options.out.string());
    check("--plugin", options.plugin);
    check("--wall-clock", options.wall_clock);
    check("the runner's path", executable.string());
    for (const SweepAxis& axis : options.axes) {
        check("the key of --set " + axis.key, axis.key);
        for (const std::string& value : axis.values) check("a value of --set " + axis.key, value);
    }
}

namespace {

// The exit status a shell would report: the code, or 128 + the signal.
int status_of(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    // A run killed by SIGKILL (9) gives 137. A run that itself exits with 137 looks the same
    // afterwards, so reap asks the raw status when it words the reason.
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return 255;
}

}  // namespace

// Each line stands by itself: it makes its own run folder, so the lines can be run in another
// order or side by side.
std::vector<std::string> run_commands(const SweepOptions& options,
                                      const std::vector<SweepRun>& runs,
                                      const fs::path& executable) {
    std::vector<std::string> lines;
    for (const SweepRun& run : runs) {
        const fs::path dir = run_dir(options.out, run.index);
        std::string line = "mkdir -p " + shell_quote(dir.string()) + " &&";
        for (const std::string& arg : run_arguments(options, run, executable))
            line += " " + shell_quote(arg);
        // The redirections belong to the command after &&, so the shell opens these files only
        // once mkdir has made the folder.
        line += " >" + shell_quote((dir / "stdout.txt").string()) + " 2>" +
                shell_quote((dir / "stderr.txt").string());
        lines.push_back(std::move(line));
    }
    return lines;
}

// Prepares the folder as run_sweep does but starts nothing. The lock ends with this function, so
// it does not cover the time in which the printed commands are run.
std::vector<std::string> prepare_sweep_commands(const SweepOptions& options,
                                                const fs::path& executable) {
    check_command_words(options, executable);
    const std::vector<SweepRun> runs = expand_sweep(options);
    const StudyFolderLock lock = prepare_study_folder(options, runs.size());
    return run_commands(options, runs, executable);
}

// The path the inputs of a run are taken from. With no --plugin the command line names none, yet
// the inputs still need a file, so the default is looked up from the runner's own folder.
fs::path plugin_of(const SweepOptions& options, const fs::path& executable) {
    return options.plugin.empty() ? default_plugin(executable.parent_path())
                                  : fs::path(options.plugin);
}

// One thread does everything in a loop: start children until --jobs are running, show progress,
// pass on a stop signal, wait a moment, reap what has ended. Returns 128 + the signal after a
// stop, 1 when --keep failed for some run, and otherwise the status of the collected results.
int run_sweep(const SweepOptions& options, const fs::path& executable) {
    check_command_words(options, executable);
    const std::vector<SweepRun> runs = expand_sweep(options);
    // Held until the sweep returns: no other sweep changes the folder while its runs write.
    const StudyFolderLock lock = prepare_study_folder(options, runs.size());
    // Needed twice: to decide which runs --resume may keep, and to fill in the record of a run
    // that did not leave a fitting one itself.
    SweepInputs inputs(options, plugin_of(options, executable));

    // With --resume, the runs whose record shows the same inputs stay; the rest run again.
    std::vector<const SweepRun*> todo;
    std::size_t kept = 0;
    std::size_t failed = 0;
    std::size_t model_ended = 0;
    std::error_code ec;
    for (const SweepRun& run : runs) {
        const fs::path dir = run_dir(options.out, run.index);
        if (options.folder == FolderMode::Resume) {
            const std::optional<RunRecord> record = read_run_record(dir / "run.json");
            if (record_shows(record, inputs.of(run), run)) {
                ++kept;
                // Kept runs count under their recorded status, so the progress line covers the
                // whole study and not just this session. Status 3, a run ended by a model, is
                // counted apart from the failures.
                if (record->exit_status == 3) {
                    ++model_ended;
                } else if (record->exit_status != 0) {
                    ++failed;
                }
                continue;
            }
        }
        // Clears what an earlier attempt left. An old run.json with the same exit status would
        // otherwise be taken by finish for the new run's own record.
        fs::remove_all(dir, ec);
        todo.push_back(&run);
    }
    if (options.folder == FolderMode::Resume) {
        std::fprintf(stderr, "kestrelvox sweep: %zu of %zu runs kept from the earlier sweep, %zu to run\n",
                     kept, runs.size(), todo.size());
    }

    struct Running {
        const SweepRun* run;
        std::chrono::steady_clock::time_point start;
    };
    std::map<pid_t, Running> running;
    std::size_t next = 0;
    std::size_t done = kept;
    // At least one job: with 0 the inner loop below would start nothing and the outer loop would
    // never end.
    const int jobs = std::max(options.jobs, 1);
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    std::fflush(nullptr);
    SweepSignals signals;
    std::vector<std::string> keep_failures;  // runs whose folder --keep could not cut down
    // How far the stop has gone: 0 before any signal was passed on, 1 once SIGTERM was sent, 2 or
    // more once SIGKILL was sent.
    int signalled = 0;
    auto stopped_at = std::chrono::steady_clock::now();

    std::string last_progress;
    auto next_progress = std::chrono::steady_clock::now();
    // With --verbose only the final line is shown, since finish already prints one line for each
    // run.
    const auto progress = [&](bool final) {
        if (options.verbose && !final) return;
        char line[256];
        std::snprintf(line, sizeof line,
                      "kestrelvox sweep: %zu of %zu runs done (%zu failed, %zu ended by a model), "
                      "%zu running",
                      done, runs.size(), failed, model_ended, running.size());
        if (terminal && !options.verbose) {
            // Returns to the start of the line and clears it, so the terminal shows one line that
            // changes in place; only the final call ends it with a line feed.
            std::fprintf(stderr, "\r\033[K%s%s", line, final ? "\n" : "");
        } else if (line != last_progress || final) {
            // In a log file a line is added only when its text differs from the last one, so a
            // long run does not repeat it every second, and the final call does not print it
            // twice.
            if (!final || line != last_progress) std::fprintf(stderr, "%s\n", line);
        }
        last_progress = line;
        std::fflush(stderr);
    };

    // Settles one ended run, or one that could not be forked. The order matters: the record is
    // completed first, then apply_keep may cut the folder down by the final status, and only then
    // is the run counted.
    const auto finish = [&](const SweepRun& run, int status, double wall, const std::string& why) {
        const fs::path dir = run_dir(options.out, run.index);
        const fs::path record_file = dir / "run.json";
        const std::optional<RunRecord> own = read_run_record(record_file);
        // A record that disagrees with the real exit status is corrected too: a run that wrote
        // status 0 and was then killed by signal 9 is recorded with 137.
        if (!own || own->exit_status != status) {
            // The run could not say how it ended (killed, or never started): say it for it.
            RunRecord record;
            // Keeps what the run did record, such as its figures, and replaces only the fields the
            // sweep knows itself. An error text from the run is more exact than why and stays.
            if (own) record = *own;
            record.inputs = inputs.of(run).inputs;
            record.parameters = run.parameters;
            record.seed = run.seed;
            record.exit_status = status;
            record.wall_seconds = wall;
            if (record.error.empty()) record.error = why;
            write_run_record(record_file, record);
        }
        // Inside this block failed is the text apply_keep returned, empty on success, and hides
        // the counter of the same name, which is used again below.
        if (std::string failed = apply_keep(options.keep, dir, status); !failed.empty()) {
            std::fprintf(stderr, "kestrelvox sweep: run %d: %s; its folder is kept whole\n",
                         run.index, failed.c_str());
            keep_failures.push_back(std::move(failed));
        }
        ++done;
        if (status == 3) {
            ++model_ended;
        } else if (status != 0) {
            ++failed;
        }
        if (options.verbose) {
            std::fprintf(stderr, "kestrelvox sweep: run %d exited %d after %.3f s\n", run.index,
                         status, wall);
        }
    };

    // Reaps every child that has ended, without waiting for the others.
    const auto reap = [&]() {
        for (;;) {
            int raw = 0;
            // 0 means that children exist but none has ended; WNOHANG makes the call return then,
            // so the main loop can go on starting runs and watching for signals.
            const pid_t pid = ::waitpid(-1, &raw, WNOHANG);
            if (pid == 0) return;
            if (pid < 0) {
                if (errno == EINTR) continue;
                return;  // no child left
            }
            const auto it = running.find(pid);
            if (it == running.end()) continue;
            const double wall =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - it->second.start)
                    .count();
            const SweepRun& run = *it->second.run;
            // The reference run points into runs and not into the map, so it stays valid after the
            // entry is erased. Erasing frees the job slot.
            running.erase(it);
            const int status = status_of(raw);
            // A run that ended by itself with a status below 128 while the sweep was stopping is
            // still a result and goes on to finish. For the others run.json is removed, so that
            // collect_sweep lists them as missing and --resume runs them again.
            if (signals.stop_signal() != 0 && status >= 128) {
                // Stopped by the signal: not a result. Its folder waits for --resume.
                std::error_code remove_ec;
                fs::remove(run_dir(options.out, run.index) / "run.json", remove_ec);
                continue;
            }
            std::string why;
            if (WIFSIGNALED(raw)) why = "killed by signal " + std::to_string(WTERMSIG(raw));
            // 127 is what the child exits with when execv returns. The text is used only if the
            // run left no error of its own.
            if (status == 127 && WIFEXITED(raw)) why = "could not start " + executable.string();
            finish(run, status, wall, why);
        }
    };

    // After a stop no new run starts, but the loop goes on until the children still running have
    // been reaped.
    while ((next < todo.size() && signals.stop_signal() == 0) || !running.empty()) {
        while (signals.stop_signal() == 0 && next < todo.size() && static_cast<int>(running.size()) < jobs) {
            const SweepRun& run = *todo[next];
            const fs::path dir = run_dir(options.out, run.index);
            fs::create_directories(dir, ec);
            const std::vector<std::string> args = run_arguments(options, run, executable);
            // The pointers lead into the strings of args, so args must stay unchanged until the
            // child has called execv. Arguments and file names are built before the fork, which
            // leaves the child little more than system calls.
            std::vector<char*> argv;
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            const std::string out_file = (dir / "stdout.txt").string();
            const std::string err_file = (dir / "stderr.txt").string();
            const auto start = std::chrono::steady_clock::now();
            const pid_t pid = signals.fork_run();
            if (pid == 0) {
                const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                const int in = ::open("/dev/null", O_RDONLY);
                // _exit ends the child without running destructors or flushing the buffers it
                // copied from the sweep. No reason is recorded for 126, so the summary falls back
                // to "exit status 126".
                if (out < 0 || err < 0 || in < 0) ::_exit(126);
                ::dup2(in, 0);
                ::dup2(out, 1);
                ::dup2(err, 2);
                ::execv(argv[0], argv.data());
                ::_exit(127);
            }
            // Advanced even when the fork failed: that run is recorded as failed with 127 and not
            // tried again, so the loop still moves towards its end.
            ++next;
            if (pid < 0) {
                finish(run, 127, 0.0,
                       std::string("could not start the run: ") + std::strerror(errno));
                continue;
            }
            running.emplace(pid, Running{&run, start});
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= next_progress) {
            progress(false);
            next_progress = now + std::chrono::seconds(1);
        }
        if (signals.stop_signal() != 0) {
            // Stop every run still going, by its process id: SIGTERM at the first signal, SIGKILL
            // at a second one or when a run has not ended 10 s later.
            if (signalled == 0) stopped_at = std::chrono::steady_clock::now();
            // Ten seconds after the stop was first seen this acts like a second signal, so a run
            // that ignores SIGTERM cannot hold the sweep forever.
            const bool overdue = std::chrono::steady_clock::now() - stopped_at > std::chrono::seconds(10);
            const int count = overdue ? 2 : signals.stop_count();
            // Each level is sent once. A first signal gives count 1 and SIGTERM; later passes see
            // 1 > 1 and send nothing; a second signal or the time limit gives 2 and SIGKILL. Two
            // signals before the first pass lead straight to SIGKILL.
            if (count > signalled) {
                for (const auto& [pid, r] : running) ::kill(pid, count > 1 ? SIGKILL : SIGTERM);
                signalled = count;
            }
        }
        // Nothing to wait for, as when every fork failed or the stop came before a start; the loop
        // condition decides whether to go on.
        if (running.empty()) continue;
        const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 next_progress - std::chrono::steady_clock::now())
                                 .count();
        // Waits at most until the next progress line. The lower bound of 1 ms covers a time
        // already past, which would give zero or a negative wait; the upper bound keeps the
        // ten-second limit checked about once a second.
        signals.wait(static_cast<int>(std::clamp<long long>(wait_ms, 1, 1000)));
        reap();
    }
    progress(true);
    // Also done after a stop, so that the runs finished so far already appear in a summary.
    const CollectResult result = collect_sweep(options.out);
    if (signals.stop_signal() != 0) {
        std::fprintf(stderr,
                     "kestrelvox sweep: stopped by signal %d after %zu of %zu runs; the summary %s "
                     "is partial; --resume continues the study\n",
                     signals.stop_signal(), done, runs.size(),
                     (options.out / "summary.csv").string().c_str());
        // A stop outranks failed runs and --keep errors: after SIGINT (2) the sweep returns 130,
        // as a shell would report it.
        return 128 + signals.stop_signal();
    }
    std::fprintf(stderr,
                 "kestrelvox sweep: %zu runs, %zu failed, %zu ended by a model; summary in %s\n",
                 result.runs, result.failed, result.model_ended,
                 (options.out / "summary.csv").string().c_str());
    report_collection(result, options.out);
    if (!keep_failures.empty()) {
        // The summary is whole (it read the folders kept whole), but the sweep did not do what
        // --keep asked: an output error.
        std::fprintf(stderr,
                     "kestrelvox sweep: --keep could not cut down %zu run folder%s (they are kept "
                     "whole)\n",
                     keep_failures.size(), keep_failures.size() == 1 ? "" : "s");
        return 1;
    }
    return result.status;
}

// ---- Collecting ---------------------------------------------------------------------------------

namespace {

// 15 digits keep the table readable: 0.1 is written as 0.1, where the 17 digits used for --until
// would show 0.10000000000000001.
std::string number_text(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.15g", value);
    return buffer;
}

// The text on one line: each line break (LF, CR or CR LF) becomes " | ", as in end_lines.
std::string one_line(std::string_view text) {
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            // CR LF counts as one break, so it gives one separator and not two.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            line += " | ";
        } else {
            line += text[i];
        }
    }
    return line;
}

// Why a run failed: its record's error; for a failed run whose record gives none (one the
// runner could not write), the last line the run wrote on stderr, else its exit status.
std::string error_of(const RunRecord& record, const fs::path& dir) {
    if (!record.error.empty() || record.exit_status == 0 || record.exit_status == 3)
        return record.error;
    std::ifstream in(dir / "stderr.txt", std::ios::binary);
    std::string last;
    for (std::string line; std::getline(in, line);) {
        // Blank lines are passed over, so empty lines at the end of stderr do not hide the message
        // before them.
        if (line.find_first_not_of(" \t\r") != std::string::npos) last = line;
    }
    return last.empty() ? "exit status " + std::to_string(record.exit_status) : last;
}

// Done means that a record could be read, not that the run succeeded: a failed run is Done too.
// Missing has no run.json, Unreadable has one that does not read as a record.
enum class RowState { Done, Missing, Unreadable };

struct Row {
    int index;
    std::optional<RunRecord> record;
    // The last Subtract reply of each gateway.
    std::map<std::string, report::SubtractStatistics> subtract;
    std::uint64_t subtract_replies = 0;
    RowState state = RowState::Done;
};

// The Subtract replies each gateway sent, taken on their first link (the line whose sender is
// the gateway; the hub's forwarding lines repeat them).
void read_subtract_replies(const fs::path& file, Row& row,
                           const std::vector<std::string>& gateways) {
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // A plain text search first, so that only lines that may hold a reply cost a JSON parse.
        if (line.find(models::kSubtractReplyAnchor) == std::string::npos) continue;
        // With exceptions off, a broken line, such as one cut short when a run was killed, comes
        // back as discarded and is skipped. A file that cannot be opened simply gives no lines.
        const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
        if (object.is_discarded() || !object.is_object() || object.contains("lost")) continue;
        const auto text = object.find("text");
        const auto from = object.find("from");
        if (text == object.end() || from == object.end() || !text->is_string() ||
            !from->is_string())
            continue;
        const std::string sender = from->get<std::string>();
        if (std::find(gateways.begin(), gateways.end(), sender) == gateways.end()) continue;
        const auto stats = report::parse_subtract_reply(text->get<std::string>());
        if (!stats) continue;
        ++row.subtract_replies;
        // Overwrites the gateway's earlier reply, so the last one in the log remains, while the
        // counter above counts them all.
        row.subtract[sender] = *stats;
    }
}

// A node whose results hold either of these two statistics is taken for a gateway by
// collect_sweep.
constexpr std::string_view kTx = "RTP Traffic Packet Tx";
constexpr std::string_view kRx = "RTP Traffic Packet Rx";

}  // namespace

// Works in three passes: read all records, gathering the parameter columns and the gateways; read
// the message logs with that full list of gateways; write the table. Throws when the folder is
// absent or cannot be read, holds no runs, or the summary cannot be written. Failed or missing
// runs do not throw; they show in the table and in the status.
CollectResult collect_sweep(const fs::path& out) {
    std::error_code ec;
    if (!fs::is_directory(out, ec)) throw std::runtime_error(out.string() + " is not a folder");
    // The runs of the study: study.json says how many; a folder of printed commands' outputs
    // without one has every run-K folder up to the largest K.
    const std::optional<nlohmann::ordered_json> study = read_study_file(out);
    int count = 0;
    // Parameter columns in order: first the axes of the study file, then keys found only in the
    // records, in the order they are met.
    std::vector<std::string> keys;
    if (study) {
        count = static_cast<int>((*study)["runs"].get<std::size_t>());
        for (const SweepAxis& axis : options_of_study(*study, out).axes) keys.push_back(axis.key);
    } else {
        for (const fs::directory_entry& entry : fs::directory_iterator(out, ec)) {
            const std::string name = entry.path().filename().string();
            if (!entry.is_directory() || !name.starts_with("run-") || name.size() == 4) continue;
            int index = 0;
            const auto [last, parse_ec] =
                std::from_chars(name.data() + 4, name.data() + name.size(), index);
            // The whole rest of the name must be a number, so run-3.old is passed over and run--1
            // fails the test on index. With only run-0 and run-4 present the count is 5, and runs
            // 1 to 3 are reported missing.
            if (parse_ec == std::errc() && last == name.data() + name.size() && index >= 0)
                count = std::max(count, index + 1);
        }
        if (ec)
            throw std::runtime_error("cannot read the folder " + out.string() + ": " + ec.message());
    }
    if (count == 0) throw std::runtime_error(out.string() + " holds no study and no run-K folder");

    CollectResult result;
    result.runs = static_cast<std::size_t>(count);
    std::vector<Row> rows;
    std::vector<std::string> gateways;
    for (int index = 0; index < count; ++index) {
        Row row{index, {}, {}, 0, RowState::Done};
        const fs::path record_file = run_dir(out, index) / "run.json";
        row.record = read_run_record(record_file);
        if (!row.record) {
            row.state = fs::exists(record_file, ec) ? RowState::Unreadable : RowState::Missing;
            (row.state == RowState::Missing ? result.missing : result.unreadable).push_back(index);
        } else {
            if (row.record->exit_status == 3) {
                ++result.model_ended;
            } else if (row.record->exit_status != 0) {
                ++result.failed;
            }
            // Comes on top of the counts above: a run with status 137 is both failed and killed.
            // An interrupted run is listed here whatever its status.
            if (row.record->interrupted || row.record->exit_status >= 128)
                result.killed.push_back(index);
            for (const auto& [key, value] : row.record->parameters) {
                if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
            }
            if (row.record->result) {
                for (const StatSummary& s : row.record->result->statistics) {
                    if ((s.statistic == kTx || s.statistic == kRx) &&
                        std::find(gateways.begin(), gateways.end(), s.node) == gateways.end()) {
                        gateways.push_back(s.node);
                    }
                }
            }
        }
        rows.push_back(std::move(row));
    }
    // A separate pass, because a gateway may first turn up in the record of a later run and the
    // list must be complete before senders are compared with it.
    for (Row& row : rows) {
        // A run without a record has no figures: a partial message log of it says nothing.
        if (row.state != RowState::Done) continue;
        const fs::path dir = run_dir(out, row.index);
        // A run kept with --keep summary or failed has its Subtract replies in subtract.jsonl.
        read_subtract_replies(fs::exists(dir / "messages.jsonl", ec) ? dir / "messages.jsonl"
                                                                     : dir / "subtract.jsonl",
                              row, gateways);
    }
    // The worst finding wins: 9 good runs and one ended by a model give 3, but a single missing
    // run among them makes it 2.
    result.status = result.failed > 0 || !result.missing.empty() || !result.unreadable.empty() ? 2
                    : result.model_ended > 0                                                   ? 3
                                                                                               : 0;

    // The header and the rows below are built separately and must keep the same order: six fixed
    // columns, the parameters, seven result columns, the run figures, the error, then the voice
    // figures.
    std::string csv = "run,state,exit_status,seed,fingerprint,wall_seconds";
    for (const std::string& key : keys) {
        csv += ',';
        append_csv_field(csv, key);
    }
    csv += ",sim_time,events,ended_by_model,end_lines,packets_sent,packets_lost,subtract_replies";
    for (const std::string_view name : report::run_figure_names()) csv += "," + std::string(name);
    csv += ",error";
    for (const std::string_view name : report::voice_figure_names()) csv += "," + std::string(name);
    csv += "\n";
    for (const Row& row : rows) {
        csv += std::to_string(row.index);
        csv += row.state == RowState::Done      ? ",done"
               : row.state == RowState::Missing ? ",missing"
                                                : ",unreadable";
        const RunRecord* r = row.record ? &*row.record : nullptr;
        if (r != nullptr) {
            char fp[32] = "";
            // Without a fingerprint fp stays empty and so does its cell. Leading zeros keep the
            // text at 16 digits: 255 becomes 00000000000000ff.
            if (r->fingerprint)
                std::snprintf(fp, sizeof fp, "%016llx",
                              static_cast<unsigned long long>(*r->fingerprint));
            csv += "," + std::to_string(r->exit_status) + "," +
                   (r->seed ? std::to_string(*r->seed) : "") + "," + fp + "," +
                   number_text(r->wall_seconds);
        } else {
            // Four empty cells for exit status, seed, fingerprint and wall time, so the columns
            // after them stay in place.
            csv += ",,,,";
        }
        for (const std::string& key : keys) {
            // The comma comes before the test, so a run without a record, or without this key,
            // still has its empty cell.
            csv += ",";
            if (r == nullptr) continue;
            for (const auto& [k, v] : r->parameters) {
                if (k == key) append_csv_field(csv, v);
            }
        }
        const RunResult* run_result = r != nullptr && r->result ? &*r->result : nullptr;
        if (run_result != nullptr) {
            std::uint64_t sent = 0;
            std::uint64_t lost = 0;
            for (const LinkTraffic& t : run_result->links) {
                // Adds both directions of each link, so a packet that crosses two links is counted
                // on each of them.
                sent += t.sent_ab + t.sent_ba;
                lost += t.lost_ab + t.lost_ba;
            }
            std::string end_lines;
            for (const EndLine& l : run_result->end_lines)
                end_lines += (end_lines.empty() ? "" : " | ") + l.text;
            csv += "," + number_text(run_result->sim_time) + "," +
                   std::to_string(run_result->events) + "," +
                   (run_result->ended_by_model ? "1" : "0") + ",";
            append_csv_field(csv, end_lines);
            csv += "," + std::to_string(sent) + "," + std::to_string(lost);
        } else {
            // Six empty cells, matching sim_time to packets_lost; the number of replies follows
            // separately, as it comes from the message log.
            csv += ",,,,,,";
        }
        // An empty cell means there is no record to judge by, while 0 means that the run was read
        // and held no reply.
        csv += "," + (row.state == RowState::Done ? std::to_string(row.subtract_replies) : "");
        // A run without a record passes an empty list and still needs one cell for each name in
        // the header, or its error would land in the wrong column.
        for (const std::string& cell : report::run_figure_cells(
                 r != nullptr ? std::span(r->figures) : std::span<const std::pair<std::string, double>>()))
            csv += "," + cell;
        csv += ",";
        if (r != nullptr) append_csv_field(csv, one_line(error_of(*r, run_dir(out, row.index))));
        for (const std::string& cell : report::voice_figure_cells(
                 r != nullptr ? std::span(r->voice) : std::span<const std::pair<std::string, double>>()))
            csv += "," + cell;
        csv += "\n";
    }
    const fs::path summary = out / "summary.csv";
    // The table is complete in memory before the file is touched.
    if (!write_file_atomically(summary, csv))
        throw std::runtime_error("cannot write " + summary.string());
    write_study_outputs(out);  // points.csv, calls.csv, gateways.csv, report.html
    return result;
}

namespace {

// Runs 1 and 4 become "1, 4"; an empty list gives an empty text.
std::string index_list(const std::vector<int>& indices) {
    std::string text;
    for (const int index : indices) text += (text.empty() ? "" : ", ") + std::to_string(index);
    return text;
}

}  // namespace

// Prints only the lists that are not empty, all on stderr, and leaves the exit status alone, which
// collect_sweep has already set. Killed runs do have a record, so they appear in neither of the
// other two lists.
void report_collection(const CollectResult& result, const fs::path& out) {
    if (!result.missing.empty()) {
        std::fprintf(stderr, "kestrelvox sweep: %zu of %zu runs missing (no %s/run-K/run.json): %s\n",
                     result.missing.size(), result.runs, out.string().c_str(),
                     index_list(result.missing).c_str());
    }
    if (!result.killed.empty()) {
        std::fprintf(stderr,
                     "kestrelvox sweep: %zu of %zu runs stopped by a signal (no whole result): %s\n",
                     result.killed.size(), result.runs, index_list(result.killed).c_str());
    }
    if (!result.unreadable.empty()) {
        std::fprintf(stderr, "kestrelvox sweep: %zu of %zu runs unreadable (run.json is no record): %s\n",
                     result.unreadable.size(), result.runs, index_list(result.unreadable).c_str());
    }
}

}  // namespace kv
