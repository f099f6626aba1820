// The stop request flag of the run loop.
#include "kernel/stop_request.h"

namespace kv {

std::atomic<bool> stop_requested{false};

}  // namespace kv
