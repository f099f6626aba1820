// The run's figures of registration and call outcome: what run.json keeps under "figures" and
// summary.csv gives a column each.
//
//   gateways                  gateway nodes in the scenario
//   gateways_registered       gateways whose registration was complete (ControllerWatch)
//   registration_time_max_s   the longest registration time among them, seconds (NaN: none)
//   calls_dialled             calls in the call table
//   calls_connected, calls_not_answered, calls_busy, calls_abandoned, calls_broken,
//   calls_open_at_end         calls by outcome (call_outcome.h; "ended the run" is open at end),
//                             so that they add up to calls_dialled
//   call_completion_ratio     calls that reached two-way media (connected, or still talking when
//                             the run ended) over calls_dialled (NaN when none was dialled)
//   post_dial_delay_mean_s    the mean post-dial delay of the calls that have one (NaN: none)
//   setup_delay_mean_s        the mean setup delay of the calls that have one (NaN: none)
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "report/call_table.h"
#include "report/controller_watch.h"

namespace kv::report {

// The figures by name, in the order above; NaN for a figure the run gives none of.
std::vector<std::pair<std::string_view, double>> run_figures(std::span<const CallRecord> calls,
                                                             const ControllerWatch& watch,
                                                             std::size_t gateways,
                                                             double end_time);
// Just the names, in the same order.
std::span<const std::string_view> run_figure_names();
// One CSV cell per name of run_figure_names(), from figures read back by name: counts as
// integers, the rest with nine decimals; a figure missing from `figures`, or NaN, is empty.
std::vector<std::string> run_figure_cells(std::span<const std::pair<std::string, double>> figures);

}  // namespace kv::report
