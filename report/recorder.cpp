// The runner's observer: call tracking, the packets in flight through hubs, the message scan and
// the voice measurement shared by the outputs, the dispatch to each output's part, the rating of
// the calls and the summary.
#include "report/recorder.h"

#include <algorithm>
#include <charconv>
#include <variant>

#include "kernel/committed_file.h"
#include "report/call_outcome.h"
#include "kernel/packet.h"
#include "report/capture_output.h"
#include "report/progress_lines.h"
#include "report/report_builder.h"
#include "report/run_figures.h"
#include "report/table_outputs.h"
#include "scenario/model_catalogue.h"

namespace kv::report {

namespace {

constexpr std::uint16_t kMegacoPort = 2944;

// Accepts an integer or a string that is decimal to its last character: "2944" gives 2944, while
// "2944x" and 70000 give nothing. The value -1 marks a failure until the range test turns it into
// an empty result.
std::optional<std::uint16_t> port_attribute(const AttrMap& attributes, std::string_view name) {
    const auto it = attributes.find(name);
    if (it == attributes.end()) {
        return std::nullopt;
    }
    std::int64_t v = -1;
    if (const auto* i = std::get_if<std::int64_t>(&it->second)) {
        v = *i;
    } else if (const auto* s = std::get_if<std::string>(&it->second)) {
        const auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
        if (ec != std::errc() || end != s->data() + s->size()) {
            v = -1;
        }
    }
    if (v < 0 || v > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

std::string address_text(std::uint32_t ip) {
    return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." +
           std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255);
}

}  // namespace

Recorder::Recorder(const Scenario& scenario, RecorderOptions options)
    : options_(std::move(options)) {
    std::vector<CaptureOutput::Node> capture_nodes;
    for (std::size_t i = 0; i < scenario.nodes.size(); ++i) {
        const NodeSpec& declared = scenario.nodes[i];
        Node n;
        n.name = declared.name;
        n.hub = declared.model == models::kHub;
        n.gateway = declared.model == models::kGateway;
        const auto address = models::own_address(declared);
        if (address) {
            n.ip = parse_ipv4(*address);
            if (n.ip) {
                tracker_.know_address(*address, static_cast<int>(i));
            }
        }
        capture_nodes.push_back(
            {n.ip, port_attribute(declared.attributes, models::own_port_attribute(declared.model))
                       .value_or(kMegacoPort)});
        interval_ms_.push_back(declared.interval ? *declared.interval * 1000.0
                                                 : StreamRecord::kNone);
        if (n.ip) {
            node_of_ip_.try_emplace(*n.ip, static_cast<int>(i));
        }
        if (n.gateway && declared.interval &&
            (min_gateway_interval_ == 0.0 || *declared.interval < min_gateway_interval_)) {
            min_gateway_interval_ = *declared.interval;
        }
        endpoint_.push_back(n.hub ? 0 : 1);
        nodes_.push_back(std::move(n));
    }
    std::vector<std::string> addresses;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        names_.push_back(nodes_[i].name);
        const NodeRole role = scenario.nodes[i].model == models::kController ? NodeRole::Controller
                              : nodes_[i].hub                              ? NodeRole::Hub
                              : nodes_[i].gateway                          ? NodeRole::Gateway
                                                                           : NodeRole::Other;
        roles_.push_back(role);
        addresses.push_back(nodes_[i].ip ? address_text(*nodes_[i].ip) : std::string());
    }
    // The files are opened in this order, so that the first that cannot be written is named.
    try {
        if (options_.report_file) {
            report_ = std::make_unique<ReportBuilder>(*options_.report_file, options_.title,
                                                      names_, roles_, std::move(addresses),
                                                      options_.report_hub);
        }
        if (options_.calls_file) {
            calls_out_ = std::make_unique<CallTableOutput>(*options_.calls_file);
        }
        if (options_.pcap_file) {
            capture_ = std::make_unique<CaptureOutput>(
                *options_.pcap_file, options_.capture_epoch,
                options_.capture_epoch + options_.run_end.value_or(scenario.duration),
                std::move(capture_nodes));
        }
        if (options_.streams_file) {
            streams_out_ = std::make_unique<StreamTableOutput>(*options_.streams_file);
        }
    } catch (const std::runtime_error& e) {
        throw OutputError(e.what());
    }
    if (report_ || capture_ || calls_out_ || streams_out_ || options_.measure_voice) {
        std::vector<std::uint32_t> ips;
        for (const Node& n : nodes_) {
            ips.push_back(n.ip.value_or(0));
        }
        meter_ = std::make_unique<VoiceMeter>(std::move(ips), options_.voice.jitter_buffer_ms);
    }
    if (options_.progress && options_.progress_out != nullptr) {
        progress_ = std::make_unique<ProgressLines>(options_.progress_out,
                                                    options_.progress_interval);
    }
    watch_ = ControllerWatch(names_, roles_);
}

Recorder::~Recorder() = default;

std::uint32_t Recorder::observes() const {
    // Messages and losses: the call tracker, the controller watch and the run's figures. Packets
    // of no kind the outputs read (kObserveOther) are left alone: at a hub each would cost a
    // hash-map entry for nothing.
    std::uint32_t takes = kObserveMessages | kObserveLosses;
    if (meter_) {
        // Drawn or captured voice needs every field of each packet; the measurement alone only
        // its stream figures.
        takes |= report_ || capture_ ? kObserveCarried : kObserveCarriedArrivals;
    }
    if (report_) {
        takes |= kObserveStatWrites;
    }
    if (progress_) {
        takes |= kObserveEvents;
    }
    return takes;
}

void Recorder::on_formats(const PacketFormats& formats) {
    fields_.find(formats);
    // The voice a packet carries is its payload at the codec's rate: the voice packet's size
    // less its header fields (every field but its record of voice data counts as header).
    if (meter_ && fields_.voice_format() >= 0) {
        options_.voice.voice_per_packet_ms = g711_voice_ms(
            static_cast<double>(formats.structure_bits(fields_.voice_format())));
    }
}

bool Recorder::takes_carried(int format) const {
    return format == fields_.voice_format();
}

bool Recorder::takes_carried_at(int node) const {
    return report_ || capture_ || node < 0 || static_cast<std::size_t>(node) >= nodes_.size() ||
           !nodes_[node].hub;
}

void Recorder::on_start(std::span<const std::string> /*nodes*/, double end_time) {
    end_time_ = end_time;
    if (report_) {
        report_->start(end_time, min_gateway_interval_);
    }
    if (progress_) {
        progress_->start(end_time);
    }
}

void Recorder::on_delivery(const Delivery& d) {
    if (d.to < 0 || static_cast<std::size_t>(d.to) >= nodes_.size()) {
        return;
    }
    const bool from_hub =
        d.from >= 0 && static_cast<std::size_t>(d.from) < nodes_.size() && nodes_[d.from].hub;
    if (nodes_[d.to].hub) {
        // Keep where the packet first came from; a chain of hubs keeps the first entry.
        if (!from_hub || !in_flight_.contains(d.packet)) {
            in_flight_.insert_or_assign(d.packet, Origin{d.send_time, d.from});
        }
        return;
    }
    Origin origin{d.send_time, d.from};
    int via = -1;
    if (from_hub) {
        via = d.from;
        if (const auto it = in_flight_.empty() ? in_flight_.end() : in_flight_.find(d.packet);
            it != in_flight_.end()) {
            origin = it->second;
            in_flight_.erase(it);
        }
    }
    if (d.kind == DeliveryKind::Carried) {
        if (d.inner.format() != fields_.voice_format()) {
            return;
        }
        std::optional<std::uint32_t> ssrc;
        if (meter_) {
            const int sender = voice_sender(d.origin);
            if (sender >= 0) {
                ssrc = meter_->ssrc(meter_->on_arrival(sender, d.to,
                                                       fields_.sequence_number(d.inner),
                                                       fields_.time_stamp(d.inner), d.arrival_time));
            }
        }
        if (report_) {
            report_->on_voice(d.arrival_time, origin.from, d.to, fields_.time_stamp(d.inner));
        }
        if (capture_) {
            capture_->write(d, origin.from, nullptr, ssrc, fields_);
        }
        return;
    }
    if (d.kind != DeliveryKind::Message) {
        return;
    }
    ++messages_;
    const MessageFacts facts = scan_message(d.text);
    tracker_.on_message(ObservedMessage{origin.sent, d.arrival_time, origin.from, d.to, &facts});
    watch_.on_arrival(origin.sent, d.arrival_time, origin.from, d.to, facts);
    if (capture_) {
        capture_->write(d, origin.from, &facts, std::nullopt, fields_);
    }
    if (report_) {
        report_->on_message(origin.sent, d.arrival_time, origin.from, d.to, via, facts, d.text);
    }
}

int Recorder::node_of_ip(std::uint32_t ip) const {
    const auto it = node_of_ip_.find(ip);
    return it != node_of_ip_.end() ? it->second : -1;
}

// The gateway that sent a voice packet: the node that first sent it, as the kernel keeps it
// (-1 when unknown or a hub).
int Recorder::voice_sender(int origin) const {
    // A negative origin turns into a huge unsigned number, so this one comparison rejects it along
    // with numbers past the last node.
    return static_cast<std::size_t>(origin) < endpoint_.size() && endpoint_[origin] != 0 ? origin
                                                                                         : -1;
}

void Recorder::on_carried_arrival(const CarriedArrival& a) {
    // Only the recorder that measures voice takes arrivals (observes()).
    if (static_cast<std::size_t>(a.to) < endpoint_.size() && endpoint_[a.to] != 0 &&
        voice_sender(a.origin) >= 0 && a.carried.format() == fields_.voice_format()) {
        meter_->on_arrival(a.origin, a.to, fields_.sequence_number(a.carried),
                           fields_.time_stamp(a.carried), a.arrival_time);
    }
}

void Recorder::on_loss(const Delivery& d) {
    // A packet that a hub had received is no longer in flight.
    Origin origin{d.send_time, d.from};
    if (const auto it = in_flight_.find(d.packet); it != in_flight_.end()) {
        origin = it->second;
        in_flight_.erase(it);
    }
    if (d.kind == DeliveryKind::Message) {
        const MessageFacts facts = scan_message(d.text);
        const std::uint32_t dest = fields_.dest_address(d.outer);
        const int addressed = dest != 0 ? node_of_ip(dest) : -1;
        watch_.on_loss(origin.sent, d.send_time, origin.from, d.from, d.to, addressed, facts);
        return;
    }
    if (!meter_ || d.kind != DeliveryKind::Carried || d.inner.format() != fields_.voice_format()) {
        return;
    }
    // A packet lost before the hub has not reached its receiver's link: its address names it.
    int to = d.to;
    if (to < 0 || static_cast<std::size_t>(to) >= nodes_.size() || nodes_[to].hub) {
        to = node_of_ip(fields_.dest_address(d.outer));
    }
    const int sender = voice_sender(d.origin);
    if (sender < 0 || to < 0) {
        return;
    }
    meter_->on_loss(sender, to, fields_.sequence_number(d.inner), fields_.time_stamp(d.inner));
}

void Recorder::on_stat_write(double time, int stat, int node, std::string_view statistic,
                             double value) {
    // Only the report takes statistics writes (observes()).
    if (report_) {
        report_->on_stat_write(time, stat, node, statistic, value);
    }
}

void Recorder::on_events(double sim_time, std::uint64_t events) {
    // Only progress lines take event ticks (observes()).
    if (progress_) {
        progress_->on_events(sim_time, events, tracker_.active_calls());
    }
}

// Takes the kernel's own totals per node, so the summary's voice count does not depend on which
// voice callbacks this recorder asked for.
void Recorder::on_end(std::span<const std::uint64_t> voice_received) {
    // The kernel counts the carried packets; voice packets are the only ones the models carry.
    // Voice packets delivered to controllers and gateways: every node but the hubs.
    voice_packets_ = 0;
    for (std::size_t i = 0; i < voice_received.size() && i < nodes_.size(); ++i) {
        if (!nodes_[i].hub) {
            voice_packets_ += voice_received[i];
        }
    }
}

namespace {

// "1 call", "2 calls": the noun in the plural only where the count is not one.
std::string count_of(std::size_t count, std::string_view noun) {
    return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

}  // namespace

std::vector<std::string> Recorder::summary() const {
    std::vector<std::string> lines;
    lines.push_back(count_of(tracker_.registered_gateways(), "gateway") + " registered, " +
                    count_of(tracker_.calls().size(), "call") + " dialled, " +
                    std::to_string(tracker_.calls_set_up()) + " set up, " +
                    std::to_string(tracker_.calls_released()) + " released");
    lines.push_back(count_of(messages_, "Megaco message") + " and " +
                    count_of(voice_packets_, "voice packet") +
                    " delivered to controllers and gateways");
    return lines;
}

bool Recorder::several_controllers() const {
    return std::count(roles_.begin(), roles_.end(), NodeRole::Controller) > 1;
}

std::string_view Recorder::controller_name(int node) const {
    return node >= 0 && static_cast<std::size_t>(node) < nodes_.size()
               ? std::string_view(nodes_[node].name)
               : std::string_view();
}

void Recorder::measure_voice() {
    rated_calls_ = tracker_.calls();
    // A call of a controller that stalled keeps what its controller waited on.
    const std::vector<Stall> stalls = watch_.stalls();
    for (CallRecord& c : rated_calls_) {
        const int controller = c.controller >= 0 ? c.controller : watch_.controller_of(c.caller);
        for (const Stall& s : stalls) {
            if (s.controller == controller || (controller < 0 && stalls.size() == 1)) {
                c.controller_stall = s.detail;
            }
        }
    }
    if (!meter_) {
        return;
    }
    std::vector<CallParties> parties;
    const bool several = several_controllers();
    for (const CallRecord& c : rated_calls_) {
        CallParties p;
        p.caller = c.caller;
        p.callee = c.callee;
        p.start = c.dial_reported.value_or(c.off_hook.value_or(0.0));
        p.context = c.context;
        p.controller = c.controller;
        p.key = call_key(c.context, controller_name(c.controller), several);
        parties.push_back(std::move(p));
    }
    voice_results_ = meter_->finish(parties, interval_ms_, options_.voice);
    for (std::size_t i = 0; i < rated_calls_.size(); ++i) {
        rated_calls_[i].voice = voice_results_.calls[i];
    }
}

std::vector<std::pair<std::string_view, double>> Recorder::figures() const {
    std::size_t gateways = 0;
    for (const Node& n : nodes_) {
        gateways += n.gateway ? 1 : 0;
    }
    return run_figures(rated_calls_, watch_, gateways, finished_at_);
}

std::vector<std::string> Recorder::finish(const RunResult& result) {
    // The end of the run as the report counts it: where the simulation stopped.
    finished_at_ = result.sim_time > 0.0 ? result.sim_time : end_time_;
    measure_voice();
    std::vector<std::string> lines = summary();
    if (meter_ && !voice_results_.streams.empty()) {
        lines.push_back(voice_summary_line(voice_results_.summary));
    }
    const auto keep = [this](std::string error) {
        if (!error.empty()) {
            errors_.push_back(std::move(error));
        }
    };
    if (calls_out_) {
        keep(calls_out_->finish(rated_calls_, names_, finished_at_));
    }
    if (streams_out_) {
        keep(streams_out_->finish(voice_results_.streams, rated_calls_, names_));
    }
    if (report_) {
        keep(report_->finish(result, rated_calls_, voice_results_.streams, lines));
    }
    if (capture_) {
        keep(capture_->finish(lines));
    }
    return lines;
}

}  // namespace kv::report
