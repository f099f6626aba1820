// A request to stop the run at the next event, made from a signal handler or another thread.
#pragma once

#include <atomic>

namespace kv {

// The run loop reads this after each event (one relaxed load); a set flag ends the run there,
// with RunResult::interrupted set and sim_time the time reached. Storing a lock-free atomic is
// safe in a signal handler.
extern std::atomic<bool> stop_requested;
static_assert(std::atomic<bool>::is_always_lock_free);

inline void request_stop() noexcept {
    stop_requested.store(true, std::memory_order_relaxed);
}

}  // namespace kv
