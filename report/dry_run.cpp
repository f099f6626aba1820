// The dry run's record of delivered Megaco messages.
#include "report/dry_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "report/megaco_scan.h"
#include "report/recorder.h"
#include "scenario/model_catalogue.h"

namespace kv::report {
namespace {

// Runs a scenario once with standard output silenced and turns its deliveries and losses into
// plain records. dry_run attaches a Recorder, which follows the calls, and a DryRunLog, which
// keeps the messages, then copies both results into the outcome. DryRunLog joins the hops of a
// packet through in_flight_, so that a record names the first sender and not the hub. The same log
// measures wall time and raises the flag that stop_requested reports to the simulation.
constexpr std::string_view kHubModel = models::kHub;

// The event names of the first "Events = ID {...}" of the text: what the command arms.
std::optional<std::string> events_of(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        // The word must open the line; leading blanks are not skipped.
        if (!line.starts_with("Events")) continue;
        const std::size_t open = line.find('{');
        // A descriptor without a complete brace pair yields an empty string, which means that
        // events are set to none. nullopt is kept for a text with no Events line, which leaves the
        // armed events alone.
        if (open == std::string_view::npos) return std::string();
        const std::size_t close = line.find('}', open);
        if (close == std::string_view::npos) return std::string();
        return std::string(line.substr(open + 1, close - open - 1));
    }
    return std::nullopt;
}

// Sends the models' standard output to /dev/null while it lives, so that the dry run is quiet.
class QuietStdout {
public:
    QuietStdout() {
        // Text buffered before the switch still belongs to the real output, so it is flushed
        // first.
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        // Without a saved descriptor the output could not be restored, so it is then left as it
        // is.
        if (saved_ >= 0 && null >= 0) ::dup2(null, STDOUT_FILENO);
        if (null >= 0) ::close(null);
    }
    ~QuietStdout() {
        // This flush must come before the descriptor is restored, or the models' buffered text
        // would appear on the real output.
        std::fflush(stdout);
        if (saved_ >= 0) {
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
        }
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_ = -1;
};

}  // namespace

DryRunOutcome dry_run(const Scenario& scenario, const DryRunOptions& options) {
    DryRunLog log(scenario, options.budget_seconds);
    RecorderOptions recorder_options;
    recorder_options.progress = options.progress;
    Recorder recorder(scenario, recorder_options);
    RunOptions run_options;
    run_options.plugin = options.plugin;
    run_options.wall_clock = options.wall_clock;
    run_options.until = options.until;
    run_options.observers = {&recorder, &log};
    if (options.reports != nullptr) {
        run_options.report_sink = [reports = options.reports](std::string_view line) {
            reports->add(line);
        };
    }
    DryRunOutcome outcome;
    {
        // Declared before the simulation and so destroyed after it: whatever the simulation prints
        // while it is torn down is discarded too.
        const QuietStdout quiet;
        Simulation simulation(scenario, run_options);
        outcome.result = simulation.run();
    }
    outcome.messages = log.messages();
    outcome.lost = log.lost();
    outcome.calls = recorder.tracker().calls();
    outcome.out_of_budget = log.out_of_budget();
    return outcome;
}

DryRunLog::DryRunLog(const Scenario& scenario, double budget_seconds)
    : budget_(budget_seconds), start_(std::chrono::steady_clock::now()) {
    for (const NodeSpec& node : scenario.nodes) relay_.push_back(node.model == kHubModel);
}

std::uint32_t DryRunLog::observes() const {
    return kObserveMessages | kObserveEvents | kObserveLosses;
}

void DryRunLog::on_start(std::span<const std::string>, double) {
    // The budget counts from here, not from the log's construction, so set-up before the start is
    // not charged to it.
    start_ = std::chrono::steady_clock::now();
}

// A delivery to a relay only notes the packet's first send; a delivery to another node becomes a
// record. If a gateway sends at 1.000 and the hub's copy arrives at 1.003, the record says sent
// 1.000 by the gateway.
void DryRunLog::on_delivery(const Delivery& d) {
    const bool to_relay = d.to >= 0 && static_cast<std::size_t>(d.to) < relay_.size() && relay_[d.to];
    const bool from_relay =
        d.from >= 0 && static_cast<std::size_t>(d.from) < relay_.size() && relay_[d.from];
    if (to_relay) {
        // Remember who sent it first: the hub sends the same packet on. A packet relayed from
        // hub to hub keeps its first sender.
        if (!from_relay || !in_flight_.contains(d.packet)) {
            in_flight_[d.packet] = std::pair{d.send_time, d.from};
        }
        return;
    }
    SeenMessage m;
    m.sent = d.send_time;
    m.from = d.from;
    if (const auto it = in_flight_.find(d.packet); from_relay && it != in_flight_.end()) {
        m.sent = it->second.first;
        m.from = it->second.second;
        // The entry goes before the limit is checked, so in_flight_ is cleared even when the
        // message is only counted.
        in_flight_.erase(it);
    }
    m.arrived = d.arrival_time;
    m.to = d.to;
    if (messages_.size() >= kMaxMessages) {
        ++dropped_;
        return;
    }
    const MessageFacts facts = scan_message(d.text);
    m.reply = facts.kind == MessageKind::Reply;
    m.transaction = std::string(facts.transaction);
    m.command = std::string(facts.command);
    m.observed_event = std::string(facts.observed_event);
    m.dialled = std::string(facts.dialled);
    for (std::size_t i = 0; i < facts.context_count; ++i) {
        m.ring = m.ring || facts.contexts[i].ring;
        m.dial_tone = m.dial_tone || facts.contexts[i].dial_tone;
    }
    if (!m.reply) {
        if (auto events = events_of(d.text)) {
            m.events_descriptor = true;
            m.events = std::move(*events);
        }
    }
    messages_.push_back(std::move(m));
}

void DryRunLog::on_loss(const Delivery& d) {
    if (d.kind != DeliveryKind::Message || lost_.size() >= kMaxMessages) return;
    LostMessage m;
    m.sent = d.send_time;
    // lost_at keeps the send time of the failing hop, while sent may be replaced below by the
    // first send. A packet sent by a gateway at 1.000 and lost on the hub's send at 1.001 gets
    // sent 1.000, lost_at 1.001 and the hub as hop.
    m.lost_at = d.send_time;
    m.from = d.from;
    m.hop = d.from;
    m.link_to = d.to;
    m.dest_address = fields_.dest_address(d.outer);
    const bool from_relay =
        d.from >= 0 && static_cast<std::size_t>(d.from) < relay_.size() && relay_[d.from];
    if (const auto it = in_flight_.find(d.packet); from_relay && it != in_flight_.end()) {
        m.sent = it->second.first;
        m.from = it->second.second;
        in_flight_.erase(it);
    }
    const MessageFacts facts = scan_message(d.text);
    m.reply = facts.kind == MessageKind::Reply;
    m.transaction = std::string(facts.transaction);
    m.command = std::string(facts.command);
    lost_.push_back(std::move(m));
}

void DryRunLog::on_events(double, std::uint64_t) {
    // A budget of zero or less sets no bound.
    if (budget_ <= 0.0) return;
    const double spent =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    out_of_budget_ = spent > budget_;
}

}  // namespace kv::report
