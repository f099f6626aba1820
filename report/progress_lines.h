// Progress lines (--progress): at most one line per interval of wall time, with the simulated
// time, its share of the run, the event rate and the calls in progress.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace kv::report {

class ProgressLines {
public:
    ProgressLines(std::FILE* out, double interval);

    // Before the first event: the time the run stops at; the wall clock starts here.
    void start(double end_time);
    // The kernel's periodic tick (RunObserver::on_events), with the calls now active.
    void on_events(double sim_time, std::uint64_t events, std::size_t active_calls);

private:
    std::FILE* out_;
    double interval_;
    double end_time_ = 0.0;
    std::chrono::steady_clock::time_point last_progress_;
    std::uint64_t last_events_ = 0;
};

}  // namespace kv::report
