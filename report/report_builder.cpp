// The report's part of the run: the drawn call flow, the voice bands, the statistics bins and
// the page at the end.
#include "report/report_builder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace kv::report {

namespace {

// Gathers a run into data_ as it happens and renders the page from it once, at the end. start()
// sets the bin width and count that size each per-bin vector, so it has to run before voice or
// statistics arrive. Voice is folded into one band per pair of nodes and statistics into one
// series per stat, both indexed by bin_of(), while messages are kept whole up to a limit.
std::string format(const char* fmt, double a, double b = 0.0) {
    char buf[96];
    // Output is cut at 95 characters, so node names and texts are appended outside this buffer.
    std::snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

}  // namespace

// Rounds a hundredth of the span, or the floor if larger, up to 1, 2 or 5 times a power of ten: a
// span of 250 with a floor of 0.02 wants 2.5, so step is 1 and the result 5.
double nice_bin(double span, double floor) {
    const double want = std::max(span / 100.0, floor);
    // Zero has no logarithm, so an empty span with no floor gets a width of 1.
    if (!std::isfinite(want) || want <= 0.0) {
        return 1.0;
    }
    double step = std::pow(10.0, std::floor(std::log10(want)));
    for (const double m : {1.0, 2.0, 5.0, 10.0}) {
        // The small tolerance keeps rounding in the power of ten from pushing an exact fit to the
        // next width.
        if (m * step >= want * (1.0 - 1e-12)) {
            return m * step;
        }
    }
    return 10.0 * step;
}

ReportBuilder::ReportBuilder(const std::filesystem::path& file, std::string title,
                             std::vector<std::string> names, std::vector<NodeRole> roles,
                             std::vector<std::string> addresses, bool report_hub)
    : out_(file) {
    data_.title = std::move(title);
    data_.names = std::move(names);
    data_.roles = std::move(roles);
    data_.addresses = std::move(addresses);
    // Lifelines left to right: controllers, the hubs (when drawn) between them and the gateways,
    // then the gateways and any other node, each group in scenario order.
    for (const NodeRole role :
         {NodeRole::Controller, NodeRole::Hub, NodeRole::Gateway, NodeRole::Other}) {
        // Reads data_.roles because the parameter has already been moved from.
        for (std::size_t i = 0; i < data_.roles.size(); ++i) {
            if (data_.roles[i] == role && (role != NodeRole::Hub || report_hub)) {
                data_.lifelines.push_back(static_cast<int>(i));
            }
        }
    }
}

void ReportBuilder::start(double end_time, double min_interval) {
    bin_ = nice_bin(end_time, min_interval);
    // At most about 101 bins by the choice of width; the clamp only guards odd inputs, and later
    // times land in the last bin.
    const double count = std::floor(end_time / bin_) + 1.0;
    // The added one gives the end time itself a bin: 250 s at width 5 makes 51. At least one bin
    // is kept, which bin_of() needs for bins_ - 1.
    bins_ = static_cast<std::size_t>(std::clamp(count, 1.0, static_cast<double>(kMaxBins)));
    data_.end_time = end_time;
    data_.bin = bin_;
}

std::size_t ReportBuilder::bin_of(double t) const {
    // Written as a negation so that NaN also lands in the first bin.
    if (!(t > 0.0)) {
        return 0;
    }
    const double b = std::floor(t / bin_);
    // Compared as a double before the cast, since a value too large for size_t must not be
    // converted.
    return b >= static_cast<double>(bins_ - 1) ? bins_ - 1 : static_cast<std::size_t>(b);
}

void ReportBuilder::on_message(double sent, double arrived, int from, int to, int via,
                               const MessageFacts& facts, std::string_view text) {
    // The earliest messages are the ones kept; later ones only raise the count.
    if (data_.messages.size() >= kMaxDrawnMessages) {
        ++data_.messages_not_drawn;
        return;
    }
    LadderMessage m;
    m.sent = sent;
    m.arrived = arrived;
    m.from = from;
    m.to = to;
    m.via = via;
    m.kind = facts.kind;
    m.label = label_of(facts);
    m.text = std::string(text);
    data_.messages.push_back(std::move(m));
}

void ReportBuilder::on_voice(double arrival_time, int origin, int to, double time_stamp) {
    if (origin < 0) {
        return;
    }
    const int a = std::min(origin, to);
    const int b = std::max(origin, to);
    // The map holds a position in data_.bands, not a pointer, because push_back can move the
    // bands. band_jitter_ grows in step, so the same position serves both.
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
    const std::size_t k = bin_of(arrival_time);
    // Counted before the mean is updated, so n is at least 1 in the division below.
    const std::uint32_t n = ++(forward ? band.a_to_b : band.b_to_a)[k];
    // The bin's mean delay, updated packet by packet; the packet's send time is its time_stamp.
    const double delay_ms = (arrival_time - time_stamp) * 1000.0;
    float& mean = (forward ? band.delay_a_to_b : band.delay_b_to_a)[k];
    // The first packet replaces the NaN that marks an empty bin, which would otherwise spread
    // through the sum. After a mean of 20 ms, a second packet of 30 ms gives 20 + 10 / 2 = 25.
    mean = n == 1 ? static_cast<float>(delay_ms)
                  : static_cast<float>(mean + (delay_ms - mean) / static_cast<double>(n));
    // The estimator runs on across bins, one per direction; each bin keeps the value after its
    // latest packet.
    JitterEstimator& jitter = band_jitter_[it->second][forward ? 0 : 1];
    jitter.add(rtp_timestamp(time_stamp), arrival_time);
    (forward ? band.jitter_a_to_b : band.jitter_b_to_a)[k] =
        static_cast<float>(jitter.jitter_ms());
}

void ReportBuilder::on_stat_write(double time, int stat, int node, std::string_view statistic,
                                  double value) {
    if (stat < 0) {
        return;
    }
    if (static_cast<std::size_t>(stat) >= series_of_stat_.size()) {
        // -1 marks a stat with no series yet; one is made at its first write, so series stand in
        // order of first write.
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
    // A later write in the same bin replaces the earlier one.
    s.last[bin_of(time)] = static_cast<float>(value);
    // Infinite and NaN values stay in the bin but are kept out of the maximum.
    if (std::isfinite(value)) {
        s.max = std::max(s.max, value);
    }
}

// Completes data_ before rendering, as the page is built from it alone. The returned string is the
// commit's, which the recorder lists as an error unless it is empty.
std::string ReportBuilder::finish(const RunResult& result, std::span<const CallRecord> calls,
                                  std::span<const StreamRecord> streams,
                                  const std::vector<std::string>& summary) {
    data_.sim_time = result.sim_time;
    data_.events = result.events;
    data_.calls = calls;
    data_.streams = streams;
    data_.partial = result.interrupted;
    data_.summary = summary;
    data_.summary.insert(data_.summary.begin(),
                         format("simulated time %.6f s, ", result.sim_time) +
                             std::to_string(result.events) + " events");
    if (result.ended_by_model) {
        data_.summary.push_back(format("a model ended the simulation at t=%.6f", result.sim_time));
        data_.ended_by_model = true;
        for (const EndLine& line : result.end_lines) {
            data_.end_lines.push_back(format("t=%.6f ", line.time) + line.node + ": " + line.text);
        }
    }
    out_.write(render_report(data_));
    return out_.commit();
}

}  // namespace kv::report
