// The runner's observer: call tracking, the drawn call flow, voice bands, statistics bins, the
// capture, progress lines and the summary.
#include "report/recorder.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <variant>
#include <ctime>
#include <algorithm>

#include "kernel/committed_file.h"
#include "report/call_outcome.h"
#include "kernel/packet.h"
#include "report/pcap_writer.h"
#include "report/run_figures.h"
#include "scenario/model_catalogue.h"

namespace kv::report {

namespace {

constexpr std::uint16_t kVoicePort = 2222;
constexpr std::uint16_t kMegacoPort = 2944;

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

std::string format(const char* fmt, double a, double b = 0.0) {
    char buf[96];
    std::snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

}  // namespace

double nice_bin(double span, double floor) {
    const double want = std::max(span / 100.0, floor);
    if (!std::isfinite(want) || want <= 0.0) {
        return 1.0;
    }
    double step = std::pow(10.0, std::floor(std::log10(want)));
    for (const double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * step >= want * (1.0 - 1e-12)) {
            return m * step;
        }
    }
    return 10.0 * step;
}

Recorder::Recorder(const Scenario& scenario, RecorderOptions options)
    : options_(std::move(options)) {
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
        n.port = port_attribute(declared.attributes, models::own_port_attribute(declared.model))
                     .value_or(kMegacoPort);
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
    try {
        if (options_.report_file) {
            report_out_ = std::make_unique<CommittedFile>(*options_.report_file);
        }
        if (options_.calls_file) {
            calls_out_ = std::make_unique<CommittedFile>(*options_.calls_file);
        }
        if (options_.pcap_file) {
            // pcap keeps whole seconds in 32 bits: a run whose times would pass 2^32 s since 1970
            // (early 2106) cannot be captured exactly, so it is refused before it starts.
            const double last = options_.capture_epoch + options_.run_end.value_or(scenario.duration);
            const double limit = std::min(
                4294967296.0, static_cast<double>(std::numeric_limits<time_t>::max()) + 1.0);
            const std::string cannot = "the capture " + options_.pcap_file->string() +
                                       " cannot hold this run's times: pcap counts whole seconds "
                                       "since 1970 UTC in " +
                                       std::to_string(limit > 3e9 ? 32 : 31) + " bits";
            if (!(options_.capture_epoch >= 0.0)) {
                throw OutputError(cannot +
                                  ", and the run's wall clock lies before 1970; pin a "
                                  "--wall-clock from 1970-01-01T00:00:00 UTC on");
            }
            if (!(last < limit)) {
                throw OutputError(cannot +
                                  ", and the run's wall clock plus its simulated time lies past "
                                  "them; pin an earlier --wall-clock or shorten the run");
            }
            pcap_ = std::make_unique<PcapWriter>(*options_.pcap_file, options_.capture_epoch);
        }
        if (options_.streams_file) {
            streams_out_ = std::make_unique<CommittedFile>(*options_.streams_file);
        }
    } catch (const std::runtime_error& e) {
        throw OutputError(e.what());
    }
    if (report_out_ || pcap_ || calls_out_ || streams_out_ || options_.measure_voice) {
        std::vector<std::uint32_t> ips;
        for (const Node& n : nodes_) {
            ips.push_back(n.ip.value_or(0));
        }
        meter_ = std::make_unique<VoiceMeter>(std::move(ips), options_.voice.jitter_buffer_ms);
    }
    data_.title = options_.title;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        data_.names.push_back(nodes_[i].name);
        const NodeRole role = scenario.nodes[i].model == models::kController ? NodeRole::Controller
                              : nodes_[i].hub                              ? NodeRole::Hub
                              : nodes_[i].gateway                          ? NodeRole::Gateway
                                                                           : NodeRole::Other;
        data_.roles.push_back(role);
        data_.addresses.push_back(nodes_[i].ip ? address_text(*nodes_[i].ip) : std::string());
    }
    // Lifelines left to right: controllers, the hubs (when drawn) between them and the gateways,
    // then the gateways and any other node, each group in scenario order.
    for (const NodeRole role :
         {NodeRole::Controller, NodeRole::Hub, NodeRole::Gateway, NodeRole::Other}) {
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            if (data_.roles[i] == role && (role != NodeRole::Hub || options_.report_hub)) {
                data_.lifelines.push_back(static_cast<int>(i));
            }
        }
    }
    watch_ = ControllerWatch(data_.names, data_.roles);
    wall_start_ = last_progress_ = std::chrono::steady_clock::now();
}

Recorder::~Recorder() = default;

std::uint32_t Recorder::observes() const {
    std::uint32_t takes = kObserveMessages | kObserveOther | kObserveLosses;
    if (meter_) {
        // Drawn or captured voice needs every field of each packet; the measurement alone only
        // its stream figures.
        takes |= report_out_ || pcap_ ? kObserveCarried : kObserveCarriedArrivals;
    }
    if (report_out_) {
        takes |= kObserveStatWrites;
    }
    if (options_.progress && options_.progress_out != nullptr) {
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
    return report_out_ || pcap_ || node < 0 || static_cast<std::size_t>(node) >= nodes_.size() ||
           !nodes_[node].hub;
}

void Recorder::on_start(std::span<const std::string> /*nodes*/, double end_time) {
    end_time_ = end_time;
    bin_ = nice_bin(end_time, min_gateway_interval_);
    // At most about 101 bins by the choice of width; the clamp only guards odd inputs, and later
    // times land in the last bin.
    const double count = std::floor(end_time / bin_) + 1.0;
    bins_ = static_cast<std::size_t>(std::clamp(count, 1.0, static_cast<double>(kMaxBins)));
    data_.end_time = end_time;
    data_.bin = bin_;
    wall_start_ = last_progress_ = std::chrono::steady_clock::now();
}

std::size_t Recorder::bin_of(double t) const {
    if (!(t > 0.0)) {
        return 0;
    }
    const double b = std::floor(t / bin_);
    return b >= static_cast<double>(bins_ - 1) ? bins_ - 1 : static_cast<std::size_t>(b);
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
            ++other_packets_;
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
        voice(d, origin.from);
        capture(d, origin.from, nullptr, ssrc);
        return;
    }
    if (d.kind != DeliveryKind::Message) {
        ++other_packets_;
        return;
    }
    ++messages_;
    const MessageFacts facts = scan_message(d.text);
    tracker_.on_message(ObservedMessage{origin.sent, d.arrival_time, origin.from, d.to, &facts});
    watch_.on_arrival(origin.sent, d.arrival_time, origin.from, d.to, facts);
    capture(d, origin.from, &facts, std::nullopt);
    if (!report_out_) {
        return;
    }
    if (data_.messages.size() >= kMaxDrawnMessages) {
        ++data_.messages_not_drawn;
        return;
    }
    LadderMessage m;
    m.sent = origin.sent;
    m.arrived = d.arrival_time;
    m.from = origin.from;
    m.to = d.to;
    m.via = via;
    m.kind = facts.kind;
    m.label = label_of(facts);
    m.text = std::string(d.text);
    data_.messages.push_back(std::move(m));
}

int Recorder::node_of_ip(std::uint32_t ip) const {
    const auto it = node_of_ip_.find(ip);
    return it != node_of_ip_.end() ? it->second : -1;
}

// The gateway that sent a voice packet: the node that first sent it, as the kernel keeps it
// (-1 when unknown or a hub).
int Recorder::voice_sender(int origin) const {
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

void Recorder::voice(const Delivery& d, int origin) {
    if (!report_out_ || origin < 0) {
        return;
    }
    const int a = std::min(origin, d.to);
    const int b = std::max(origin, d.to);
    auto [it, inserted] = band_index_.try_emplace({a, b}, data_.bands.size());
    if (inserted) {
        VoiceBand band;
        band.a = a;
        band.b = b;
        band.a_to_b.assign(bins_, 0);
        band.b_to_a.assign(bins_, 0);
        const float none = std::numeric_limits<float>::quiet_NaN();
        for (auto* v : {&band.delay_a_to_b, &band.delay_b_to_a, &band.jitter_a_to_b,
                        &band.jitter_b_to_a}) {
            v->assign(bins_, none);
        }
        data_.bands.push_back(std::move(band));
        band_jitter_.emplace_back();
    }
    VoiceBand& band = data_.bands[it->second];
    const bool forward = origin == a;
    const std::size_t k = bin_of(d.arrival_time);
    const std::uint32_t n = ++(forward ? band.a_to_b : band.b_to_a)[k];
    // The bin's mean delay, updated packet by packet; the packet's send time is its time_stamp.
    const double time_stamp = fields_.time_stamp(d.inner);
    const double delay_ms = (d.arrival_time - time_stamp) * 1000.0;
    float& mean = (forward ? band.delay_a_to_b : band.delay_b_to_a)[k];
    mean = n == 1 ? static_cast<float>(delay_ms)
                  : static_cast<float>(mean + (delay_ms - mean) / static_cast<double>(n));
    JitterEstimator& jitter = band_jitter_[it->second][forward ? 0 : 1];
    jitter.add(rtp_timestamp(time_stamp), d.arrival_time);
    (forward ? band.jitter_a_to_b : band.jitter_b_to_a)[k] =
        static_cast<float>(jitter.jitter_ms());
}

void Recorder::capture(const Delivery& d, int origin, const MessageFacts* facts,
                       std::optional<std::uint32_t> ssrc) {
    if (!pcap_) {
        return;
    }
    const Node& receiver = nodes_[d.to];
    const Node* sender =
        origin >= 0 && static_cast<std::size_t>(origin) < nodes_.size() ? &nodes_[origin] : nullptr;
    UdpEndpoint src;
    UdpEndpoint dst;
    const std::uint32_t dest = fields_.dest_address(d.outer);
    dst.ip = dest != 0 ? dest : receiver.ip.value_or(0);
    if (facts != nullptr) {
        src.ip = facts->sender_ip.empty() ? (sender ? sender->ip.value_or(0) : 0)
                                          : parse_ipv4(facts->sender_ip).value_or(0);
        src.port = facts->sender_port.value_or(sender ? sender->port : kMegacoPort);
        dst.port = receiver.port;
        pcap_->write(
            d.arrival_time, src, dst,
            std::span(reinterpret_cast<const std::uint8_t*>(d.text.data()), d.text.size()));
        return;
    }
    const VoiceFields v = fields_.voice(d.inner);
    const auto claimed = parse_ipv4(v.payload_text);
    src.ip = claimed ? *claimed : (sender ? sender->ip.value_or(0) : 0);
    src.port = kVoicePort;
    dst.port = kVoicePort;
    RtpHeaderFields fields;
    fields.sequence_number = v.sequence_number;
    fields.timestamp = rtp_timestamp(v.time_stamp);
    fields.ssrc = ssrc.value_or(wrap32(v.source_identifier));
    const auto header = rtp_header(fields);
    voice_payload_.assign(header.begin(), header.end());
    voice_payload_.insert(voice_payload_.end(), v.payload_text.begin(), v.payload_text.end());
    // Padded with zeros to the RTP packet's size in the simulation, so that capture tools see
    // the bandwidth the links carried.
    const auto bytes = static_cast<std::size_t>(std::max<std::int64_t>(d.inner_size_bits, 0) + 7) / 8;
    if (voice_payload_.size() < bytes) {
        voice_payload_.resize(bytes, 0);
    }
    pcap_->write(d.arrival_time, src, dst, voice_payload_);
}

void Recorder::on_stat_write(double time, int stat, int node, std::string_view statistic,
                             double value) {
    if (!report_out_ || stat < 0) {
        return;
    }
    if (static_cast<std::size_t>(stat) >= series_of_stat_.size()) {
        series_of_stat_.resize(static_cast<std::size_t>(stat) + 1, -1);
    }
    int& index = series_of_stat_[stat];
    if (index < 0) {
        StatSeries s;
        s.node = node;
        s.statistic = std::string(statistic);
        s.last.assign(bins_, std::numeric_limits<float>::quiet_NaN());
        index = static_cast<int>(data_.series.size());
        data_.series.push_back(std::move(s));
    }
    StatSeries& s = data_.series[index];
    s.last[bin_of(time)] = static_cast<float>(value);
    if (std::isfinite(value)) {
        s.max = std::max(s.max, value);
    }
}

void Recorder::on_events(double sim_time, std::uint64_t events) {
    if (!options_.progress || options_.progress_out == nullptr) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    const double since = std::chrono::duration<double>(now - last_progress_).count();
    if (since < options_.progress_interval) {
        return;
    }
    const double rate = since > 0.0 ? static_cast<double>(events - last_events_) / since : 0.0;
    const double percent = end_time_ > 0.0 ? 100.0 * sim_time / end_time_ : 100.0;
    std::fprintf(
        options_.progress_out,
        "kestrelvox: progress: simulated time %.6f s (%.1f%%), %.0f events/s, %zu active calls\n",
        sim_time, percent, rate, tracker_.active_calls());
    std::fflush(options_.progress_out);
    last_progress_ = now;
    last_events_ = events;
}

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
    return std::count(data_.roles.begin(), data_.roles.end(), NodeRole::Controller) > 1;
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
        calls_out_->write(calls_csv(rated_calls_, data_.names, finished_at_));
        keep(calls_out_->commit());
    }
    if (streams_out_) {
        std::vector<std::string> contexts;
        for (const CallRecord& c : rated_calls_) {
            contexts.push_back(c.context);
        }
        streams_out_->write(streams_csv(voice_results_.streams, data_.names, contexts));
        keep(streams_out_->commit());
    }
    if (report_out_) {
        data_.sim_time = result.sim_time;
        data_.events = result.events;
        data_.calls = rated_calls_;
        data_.streams = voice_results_.streams;
        data_.partial = result.interrupted;
        data_.summary = lines;
        data_.summary.insert(data_.summary.begin(),
                             format("simulated time %.6f s, ", result.sim_time) +
                                 std::to_string(result.events) + " events");
        if (result.ended_by_model) {
            data_.summary.push_back(
                format("a model ended the simulation at t=%.6f", result.sim_time));
            data_.ended_by_model = true;
            for (const EndLine& line : result.end_lines) {
                data_.end_lines.push_back(format("t=%.6f ", line.time) + line.node + ": " +
                                          line.text);
            }
        }
        report_out_->write(render_report(data_));
        keep(report_out_->commit());
    }
    if (pcap_) {
        if (!pcap_->finish()) {
            keep(output_error_text(*options_.pcap_file, errno));
        }
        lines.push_back(std::to_string(pcap_->frames()) + " frames captured");
        if (pcap_->cut() > 0) {
            lines.push_back(std::to_string(pcap_->cut()) +
                            " packets were longer than one IPv4 datagram and are cut to its 65507 "
                            "bytes of UDP payload in the capture");
        }
    }
    return lines;
}

}  // namespace kv::report
