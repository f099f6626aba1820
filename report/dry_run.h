// The dry run of `kestrelvox check`: the scenario run once quietly (the models' standard output
// is discarded), bounded by a wall-clock budget, with a record of every Megaco message delivered
// to a controller or gateway; and, when a model ends the run, an explanation drawn from that
// record that a newcomer can act on.
#pragma once

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <ctime>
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
#include "report/kernel_reports.h"
#include "report/packet_fields.h"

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

// A Megaco message that never arrived: a link lost it, or a node sent it on an output stream
// without a link (a hub whose output stream for the destination's last octet has none).
struct LostMessage {
    double sent = 0.0;       // when its first sender sent it
    double lost_at = 0.0;    // when the hop that lost it began
    int from = -1;           // the first sender (not the hub)
    int hop = -1;            // the node whose send lost it (the hub, or the sender itself)
    int link_to = -1;        // the node the hop's link leads to; -1: no link on that stream
    std::uint32_t dest_address = 0;
    bool reply = false;
    std::string transaction;
    std::string command;
};

class DryRunLog final : public RunObserver {
public:
    DryRunLog(const Scenario& scenario, double budget_seconds);
    std::uint32_t observes() const override;
    void on_formats(const PacketFormats& formats) override { fields_.find(formats); }
    void on_start(std::span<const std::string> nodes, double end_time) override;
    void on_delivery(const Delivery& d) override;
    void on_loss(const Delivery& d) override;
    void on_events(double sim_time, std::uint64_t events) override;
    bool stop_requested() const override { return out_of_budget_; }

    const std::vector<SeenMessage>& messages() const { return messages_; }
    const std::vector<LostMessage>& lost() const { return lost_; }
    bool out_of_budget() const { return out_of_budget_; }
    std::size_t dropped() const { return dropped_; }

    // Enough for any ending a dry run explains; later messages are counted only.
    static constexpr std::size_t kMaxMessages = 200'000;

private:
    PacketFields fields_;  // where a message packet keeps its destination in this run
    std::vector<bool> relay_;  // hubs and other forwarding nodes
    std::unordered_map<const void*, std::pair<double, int>> in_flight_;
    std::vector<SeenMessage> messages_;
    std::vector<LostMessage> lost_;
    std::size_t dropped_ = 0;
    double budget_ = 0.0;
    std::chrono::steady_clock::time_point start_;
    bool out_of_budget_ = false;
};

// One dry run: what the run gave, the record, and the calls as the call table follows them.
struct DryRunOutcome {
    RunResult result;
    std::vector<SeenMessage> messages;
    std::vector<LostMessage> lost;
    std::vector<CallRecord> calls;
    bool out_of_budget = false;
};

struct DryRunOptions {
    std::filesystem::path plugin;
    double budget_seconds = 20.0;  // wall clock; 0: no bound
    bool progress = false;         // progress lines on stderr every two seconds of wall time
    std::optional<std::time_t> wall_clock;  // the models' wall clock, as the run will pin it
    std::optional<double> until;            // stop earlier than the duration, as the run will
    KernelReports* reports = nullptr;  // takes the kernel's reports; none: standard error
};

// Runs the scenario once with the models' standard output discarded.
DryRunOutcome dry_run(const Scenario& scenario, const DryRunOptions& options);

// What check prints after the dry run, each line without its newline: when a model ended it, an
// explanation of the ending (which node, which user action at which time, what the controller
// had and had not done by then, and the earliest time that works, found by further dry runs
// with the action moved); after a normal end, a summary of the registrations and calls.
std::vector<std::string> explain_dry_run(const Scenario& scenario, const DryRunOutcome& outcome,
                                         const DryRunOptions& options);

}  // namespace kv::report
