// A sweep's local process pool: its runs as child processes, `jobs` at a time.
#include "study/sweep_runner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "study/keep.h"
#include "study/run_inputs.h"
#include "study/run_record.h"
#include "study/study_file.h"
#include "study/sweep_axes.h"
#include "study/sweep_collect.h"
#include "study/sweep_commands.h"
#include "study/sweep_signals.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

// The exit status a shell would report: the code, or 128 + the signal.
int status_of(int raw) {
    // Exit code 3 stays 3; a run killed by signal 9 gives 137.
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return 255;
}

}  // namespace

// Runs the study from start to summary: settles which runs are still needed, keeps up to jobs
// children going, records each ending, then collects. The pool is one loop that starts runs, shows
// progress, passes on a stop and reaps. Returns the collection's status, 1 when --keep failed on
// some folder, or 128 plus the signal that stopped the sweep.
int run_sweep(const SweepOptions& options, const fs::path& executable) {
    // Must come before the folder is prepared, since a refusal promises that nothing was written.
    check_command_words(options, executable);
    const std::vector<SweepRun> runs = expand_sweep(options);
    // Held until the sweep returns: no other sweep changes the folder while its runs write.
    const StudyFolderLock lock = prepare_study_folder(options, runs.size());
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
            // The record is dereferenced inside, so record_shows must be true only when a record
            // was read.
            if (record_shows(record, inputs.of(run), run)) {
                ++kept;
                if (record->exit_status == 3) {
                    ++model_ended;
                } else if (record->exit_status != 0) {
                    ++failed;
                }
                continue;
            }
        }
        // Clears what an earlier run left, so that finish does not take an old run.json for this
        // run's own.
        fs::remove_all(dir, ec);
        // Points into runs, which is const and outlives the pool, so the pointers stay valid.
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
    // Kept runs count as done from the start: with 4 of 10 kept, progress opens at 4 of 10.
    std::size_t done = kept;
    const int jobs = std::max(options.jobs, 1);
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    // Empties the stdio buffers before the first fork, so that children do not inherit pending
    // output.
    std::fflush(nullptr);
    SweepSignals signals;
    std::vector<std::string> keep_failures;  // runs whose folder --keep could not cut down
    int signalled = 0;
    auto stopped_at = std::chrono::steady_clock::now();

    std::string last_progress;
    auto next_progress = std::chrono::steady_clock::now();
    const auto progress = [&](bool final) {
        if (options.verbose && !final) return;
        char line[256];
        std::snprintf(line, sizeof line,
                      "kestrelvox sweep: %zu of %zu runs done (%zu failed, %zu ended by a model), "
                      "%zu running",
                      done, runs.size(), failed, model_ended, running.size());
        // On a terminal the line is rewritten in place: carriage return, then erase to the end of
        // the line. Elsewhere a line is printed only when it differs from the last one.
        if (terminal && !options.verbose) {
            std::fprintf(stderr, "\r\033[K%s%s", line, final ? "\n" : "");
        } else if (line != last_progress || final) {
            if (!final || line != last_progress) std::fprintf(stderr, "%s\n", line);
        }
        last_progress = line;
        std::fflush(stderr);
    };

    // Settles one ended run: writes a record when the run's own is absent or gives another status,
    // cuts the folder down, then updates the counters. The record matters because collect_sweep
    // lists a run without one as missing.
    const auto finish = [&](const SweepRun& run, int status, double wall, const std::string& why) {
        const fs::path dir = run_dir(options.out, run.index);
        const fs::path record_file = dir / "run.json";
        const std::optional<RunRecord> own = read_run_record(record_file);
        if (!own || own->exit_status != status) {
            // The run could not say how it ended (killed, or never started): say it for it.
            RunRecord record;
            // Keeps what the run did record, such as its results, and replaces only inputs,
            // parameters, seed, status and time; its own error text wins over why.
            if (own) record = *own;
            record.inputs = inputs.of(run).inputs;
            record.parameters = run.parameters;
            record.seed = run.seed;
            record.exit_status = status;
            record.wall_seconds = wall;
            if (record.error.empty()) record.error = why;
            write_run_record(record_file, record);
        }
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
            // Returns 0 while children remain but none has ended, and -1 with ECHILD when there
            // are none.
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
            // Refers to the SweepRun in runs, not to the map entry, so it stays valid after the
            // erase.
            const SweepRun& run = *it->second.run;
            running.erase(it);
            const int status = status_of(raw);
            if (signals.stop_signal() != 0 && status >= 128) {
                // Stopped by the signal: not a result. Its folder waits for --resume.
                std::error_code remove_ec;
                // Without run.json the collection lists the run as missing, and it is not added to
                // done.
                fs::remove(run_dir(options.out, run.index) / "run.json", remove_ec);
                continue;
            }
            std::string why;
            if (WIFSIGNALED(raw)) why = "killed by signal " + std::to_string(WTERMSIG(raw));
            if (status == 127 && WIFEXITED(raw)) why = "could not start " + executable.string();
            finish(run, status, wall, why);
        }
    };

    // A stop signal ends the starting of runs but not the loop, which goes on until each child has
    // been reaped.
    while ((next < todo.size() && signals.stop_signal() == 0) || !running.empty()) {
        while (signals.stop_signal() == 0 && next < todo.size() && static_cast<int>(running.size()) < jobs) {
            const SweepRun& run = *todo[next];
            const fs::path dir = run_dir(options.out, run.index);
            fs::create_directories(dir, ec);
            const std::vector<std::string> args = run_arguments(options, run, executable);
            std::vector<char*> argv;
            // execv wants char* pointers; they point into args, which must live until the fork has
            // copied it.
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            // The paths are built before the fork, leaving the child little more than system calls
            // to make.
            const std::string out_file = (dir / "stdout.txt").string();
            const std::string err_file = (dir / "stderr.txt").string();
            const auto start = std::chrono::steady_clock::now();
            const pid_t pid = signals.fork_run();
            if (pid == 0) {
                const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                const int in = ::open("/dev/null", O_RDONLY);
                // _exit ends the child without running the destructors or exit handlers it copied
                // from the parent.
                if (out < 0 || err < 0 || in < 0) ::_exit(126);
                ::dup2(in, 0);
                ::dup2(out, 1);
                ::dup2(err, 2);
                ::execv(argv[0], argv.data());
                ::_exit(127);
            }
            // Advanced before the check below, so a run that could not be forked is recorded as
            // failed with 127 and not tried again.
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
            const bool overdue = std::chrono::steady_clock::now() - stopped_at > std::chrono::seconds(10);
            const int count = overdue ? 2 : signals.stop_count();
            // Signals go out only when the count rises: a first stop sends SIGTERM once, and later
            // rounds send nothing until a second stop or the 10 s limit raises it to SIGKILL.
            if (count > signalled) {
                for (const auto& [pid, r] : running) ::kill(pid, count > 1 ? SIGKILL : SIGTERM);
                signalled = count;
            }
        }
        if (running.empty()) continue;
        const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 next_progress - std::chrono::steady_clock::now())
                                 .count();
        // At least 1 ms, since wait_ms is 0 or negative once a progress line is due; at most 1 s,
        // so the overdue check above still gets its turn.
        signals.wait(static_cast<int>(std::clamp<long long>(wait_ms, 1, 1000)));
        reap();
    }
    progress(true);
    // Collects even after a stop signal, so the runs that did finish are in summary.csv.
    const CollectResult result = collect_sweep(options.out);
    if (signals.stop_signal() != 0) {
        std::fprintf(stderr,
                     "kestrelvox sweep: stopped by signal %d after %zu of %zu runs; the summary %s "
                     "is partial; --resume continues the study\n",
                     signals.stop_signal(), done, runs.size(),
                     (options.out / "summary.csv").string().c_str());
        // SIGINT, signal 2, gives 130, as a shell would report.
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

}  // namespace kv
