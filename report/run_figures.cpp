// The run's registration and call outcome figures.
#include "report/run_figures.h"

#include <cmath>
#include <limits>

#include "report/call_outcome.h"
#include "report/streams.h"

namespace kv::report {

namespace {

// Condenses the call table and the watched gateway registrations into one list of named numbers,
// then lays such a list out as CSV cells. This array fixes the order for both: run_figures pairs
// each name with the value at the same position, and run_figure_cells looks the names up one by
// one, so the order in which figures were read back does not matter. A figure the run cannot give
// travels as NaN, which keeps it distinct from a real zero.
constexpr std::string_view kNames[] = {
    "gateways",
    "gateways_registered",
    "registration_time_max_s",
    "calls_dialled",
    "calls_connected",
    "calls_not_answered",
    "calls_busy",
    "calls_abandoned",
    "calls_broken",
    "calls_open_at_end",
    "call_completion_ratio",
    "post_dial_delay_mean_s",
    "setup_delay_mean_s",
};

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

// Averages only the values that are present: 0.2, none and 0.4 give 0.6 / 2 = 0.3, so a call
// without the delay does not pull the mean down. With no value at all the result is kNone instead
// of a division by zero.
struct Mean {
    double sum = 0.0;
    std::size_t count = 0;
    void add(const std::optional<double>& v) {
        if (v) {
            sum += *v;
            ++count;
        }
    }
    double value() const { return count > 0 ? sum / static_cast<double>(count) : kNone; }
};

}  // namespace

std::vector<std::pair<std::string_view, double>> run_figures(std::span<const CallRecord> calls,
                                                             const ControllerWatch& watch,
                                                             std::size_t gateways,
                                                             double end_time) {
    std::size_t registered = 0;
    double registration_max = kNone;
    for (const auto& [gateway, r] : watch.registrations()) {
        // Both times are needed for a duration, so a registration lacking either one is left out
        // of the count as well as the maximum.
        if (!r.complete || !r.request_sent) {
            continue;
        }
        ++registered;
        const double t = *r.complete - *r.request_sent;
        // The NaN start must be replaced explicitly: std::max(NaN, t) compares false and would
        // keep NaN for the whole run.
        registration_max = std::isnan(registration_max) ? t : std::max(registration_max, t);
    }
    std::size_t by_outcome[6] = {};
    std::size_t completed = 0;
    Mean post_dial;
    Mean setup;
    const std::vector<CallSummary> summaries = summarise_calls(calls, end_time);
    for (std::size_t i = 0; i < summaries.size(); ++i) {
        ++by_outcome[static_cast<std::size_t>(summaries[i].outcome)];
        // summaries[i] belongs to calls[i]. Completion is read from the media state, not the
        // outcome, so 8 such calls of 10 dialled give 0.8 however they ended.
        if (calls[i].media_sendreceive) {
            ++completed;
        }
        post_dial.add(summaries[i].post_dial_delay);
        setup.add(summaries[i].setup_delay);
    }
    const auto count = [&](CallOutcome o) {
        return static_cast<double>(by_outcome[static_cast<std::size_t>(o)]);
    };
    const double dialled = static_cast<double>(calls.size());
    const double values[] = {
        static_cast<double>(gateways),
        static_cast<double>(registered),
        registration_max,
        dialled,
        count(CallOutcome::Connected),
        count(CallOutcome::NotAnswered),
        count(CallOutcome::Busy),
        count(CallOutcome::Abandoned),
        count(CallOutcome::Broken),
        count(CallOutcome::EndedTheRun),
        calls.empty() ? kNone : static_cast<double>(completed) / dialled,
        post_dial.value(),
        setup.value(),
    };
    // This catches a missing entry but not two swapped ones; the order must be kept by hand.
    static_assert(std::size(values) == std::size(kNames));
    std::vector<std::pair<std::string_view, double>> out;
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
        out.emplace_back(kNames[i], values[i]);
    }
    return out;
}

std::span<const std::string_view> run_figure_names() {
    return kNames;
}

std::vector<std::string> run_figure_cells(
    std::span<const std::pair<std::string, double>> figures) {
    std::vector<std::string> cells;
    for (const std::string_view name : kNames) {
        std::string cell;
        for (const auto& [n, v] : figures) {
            if (n != name) {
                continue;
            }
            // The plural prefix matters: call_completion_ratio does not match "calls_" and keeps
            // its decimals. The finite test guards the integer conversion, which is undefined for
            // NaN.
            const bool whole = name == "gateways" || name == "gateways_registered" ||
                               name.starts_with("calls_");
            cell = whole && std::isfinite(v) ? std::to_string(static_cast<long long>(v))
                                             : figure_cell(v, 9);
        }
        cells.push_back(std::move(cell));
    }
    return cells;
}

}  // namespace kv::report
