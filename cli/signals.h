// Signals of the runner: SIGINT and SIGTERM during `run` (the first asks the run to stop at its
// next event, a second ends the process at once), and SIGPIPE, which never ends the process.
#pragma once

namespace kv::cli {

// From now on a write to a closed pipe (standard output read by a program that has ended, a FIFO
// whose reader left) fails with EPIPE instead of killing the process, so that it is reported as
// an output that could not be written. A handler, not SIG_IGN: an ignored signal would stay
// ignored in the programs a sweep starts.
void catch_broken_pipes();

// Installs the handlers of `run`. The first SIGINT or SIGTERM sets the kernel's stop request and
// restores the default action of both signals, so that a second one (of either kind) ends the
// process. A broken pipe also sets the stop request: the run ends at its next time step, since
// what it writes there is lost.
void install_stop_signals();

// The signal that asked the run to stop, 0 when none came (a broken pipe is not counted here).
int stop_signal();

// Whether a write went to a closed pipe since catch_broken_pipes().
bool pipe_broken();

}  // namespace kv::cli
