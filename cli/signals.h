// SIGINT and SIGTERM during `run`: the first asks the run to stop at its next event, a second
// ends the process at once.
#pragma once

namespace kv::cli {

// Installs the handlers. The first signal sets the kernel's stop request and restores the
// default action of both signals, so that a second one (of either kind) ends the process.
void install_stop_signals();

// The signal that asked the run to stop, 0 when none came.
int stop_signal();

}  // namespace kv::cli
