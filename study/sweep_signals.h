// The signals of a local sweep: SIGCHLD wakes its loop when a run ends, SIGINT and SIGTERM ask it
// to stop its runs. A stop signal the sweep was started with ignored (SIGINT of a background job
// in a script) stays ignored, by the sweep and by its runs, as `run` does.
#pragma once

#include <sys/types.h>

namespace kv {

// Installs the handlers for its lifetime and restores the previous dispositions after it. One at
// a time per process (the handlers share one wake-up pipe).
class SweepSignals {
public:
    // Throws std::runtime_error when the wake-up pipe cannot be made.
    SweepSignals();
    ~SweepSignals();
    SweepSignals(const SweepSignals&) = delete;
    SweepSignals& operator=(const SweepSignals&) = delete;

    // The first SIGINT or SIGTERM that came (0 when none), and how many came.
    int stop_signal() const;
    int stop_count() const;

    // Waits until a signal arrives or `timeout_ms` pass. A signal that came since the last wait
    // ends this one at once.
    void wait(int timeout_ms) const;

    // fork() for a run: the stop and child signals are blocked across it, so that none reaches
    // the child while it still has the sweep's handlers; the child returns 0 with the handled
    // signals back at their default action (the ignored ones still ignored) and the signal mask
    // the sweep started with, ready to exec. Returns what fork() returns.
    pid_t fork_run() const;

private:
    static constexpr int kCount = 3;
    bool installed_[kCount] = {};
};

}  // namespace kv
