// Progress lines on the runner's error stream.
#include "report/progress_lines.h"

namespace kv::report {

// Prints a progress line from the caller's ticks, not from a timer: a tick that comes before the
// interval of wall time has passed returns at once, and a tick that prints resets both the clock
// and the event count.
ProgressLines::ProgressLines(std::FILE* out, double interval)
    : out_(out), interval_(interval), last_progress_(std::chrono::steady_clock::now()) {}

void ProgressLines::start(double end_time) {
    end_time_ = end_time;
    last_progress_ = std::chrono::steady_clock::now();
}

void ProgressLines::on_events(double sim_time, std::uint64_t events, std::size_t active_calls) {
    const auto now = std::chrono::steady_clock::now();
    const double since = std::chrono::duration<double>(now - last_progress_).count();
    if (since < interval_) {
        return;
    }
    // Covers only the stretch since the last line: 50000 more events in 2.5 s give 20000 events/s.
    const double rate = since > 0.0 ? static_cast<double>(events - last_events_) / since : 0.0;
    const double percent = end_time_ > 0.0 ? 100.0 * sim_time / end_time_ : 100.0;
    std::fprintf(
        out_,
        "kestrelvox: progress: simulated time %.6f s (%.1f%%), %.0f events/s, %zu active calls\n",
        sim_time, percent, rate, active_calls);
    std::fflush(out_);
    last_progress_ = now;
    last_events_ = events;
}

}  // namespace kv::report
