// The dry run of `kestrelvox check`: the scenario run once quietly (the models' standard output
// is discarded), bounded by a wall-clock budget, with a record of every Megaco message delivered
// to a controller or gateway; and, when a model ends the run, an explanation drawn from that
// record that a newcomer can act on.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kernel/run_observer.h"
#include "kernel/scenario.h"
#include "kernel/simulation.h"
#include "report/call_table.h"

namespace kv::report {

// One Megaco message as it reached a controller or gateway.
struct SeenMessage {
    double sent = 0.0;
    double arrived = 0.0;
    int from = -1;  // node indices (the first sender, not the hub)
    int to = -1;
    bool reply = false;
    std::string transaction;
    std::string command;         // "Modify", "Add", "Notify", "ServiceChange", ...
    std::string events;          // the Events descriptor's event names, "key/kd" or "key/ku, key/kf"
    bool events_descriptor = false;  // the command sets the events (possibly to none)
    std::string observed_event;  // Notify: the event reported
    std::string dialled;         // Notify dd/ce: the address dialled
    bool ring = false;           // cg/rt signalled
    bool dial_tone = false;      // cg/dt signalled
};

class DryRunLog final : public RunObserver {
public:
    DryRunLog(const Scenario& scenario, double budget_seconds);
    std::uint32_t observes() const override;
    void on_start(std::span<const std::string> nodes, double end_time) override;
    void on_delivery(const Delivery& d) override;
    void on_events(double sim_time, std::uint64_t events) override;
    bool stop_requested() const override { return out_of_budget_; }

    const std::vector<SeenMessage>& messages() const { return messages_; }
    bool out_of_budget() const { return out_of_budget_; }
    std::size_t dropped() const { return dropped_; }

    static constexpr std::size_t kMaxMessages = 1'000'000;

private:
    std::vector<bool> relay_;  // hubs and other forwarding nodes
    std::unordered_map<const void*, std::pair<double, int>> in_flight_;
    std::vector<SeenMessage> messages_;
    std::size_t dropped_ = 0;
    double budget_ = 0.0;
    std::chrono::steady_clock::time_point start_;
    bool out_of_budget_ = false;
};

// What check prints after the dry run: the explanation of a model's ending or the summary of a
// normal end, each line without its newline.
std::vector<std::string> explain_dry_run(const Scenario& scenario, const RunResult& result,
                                         const DryRunLog& log, const std::vector<CallRecord>& calls);

}  // namespace kv::report
