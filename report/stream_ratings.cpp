// The ratings: each stream's jitter buffer, late discards, mouth-to-ear delay and E-model
// rating, or why it is not rated; the streams' calls, the calls' ratings, and the run's figures.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <tuple>

#include "report/emodel.h"
#include "report/streams.h"

namespace kv::report {

namespace {

// A number with at most three decimals and no trailing zeros ("1000", "20", "0.02").
std::string short_number(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    std::string s = buf;
    if (const auto dot = s.find('.'); dot != std::string::npos) {
        // The zeros are stripped only up to the point, so "1000.000" becomes "1000." and keeps its
        // own zeros; the point then goes too. "0.020" becomes "0.02".
        s.erase(s.find_last_not_of('0') + 1);
        if (s.back() == '.') {
            s.pop_back();
        }
    }
    return s;
}

}  // namespace

// Decides whether the packets carry enough voice to fill the time between them. The 1 % margin
// absorbs rounding: with 20 ms of voice, an interval of 20.1 ms is rated and one of 30 ms is not.
// If either figure is unknown the stream counts as rated. The exact text "rated" is compared again
// when the directions of a call are combined, so both places must change together.
std::string rating_of(double interval_ms, double voice_ms) {
    if (std::isfinite(interval_ms) && std::isfinite(voice_ms) && interval_ms > voice_ms * 1.01) {
        return "not rated: a packet every " + short_number(interval_ms) + " ms carries " +
               short_number(voice_ms) + " ms of voice";
    }
    return "rated";
}

// The controller is appended only when there are several and this one is known, since the same
// context name may then occur under more than one of them.
std::string call_key(std::string_view context, std::string_view controller, bool several) {
    std::string key(context);
    if (several && !controller.empty()) {
        key += " (";
        key += controller;
        key += ')';
    }
    return key;
}

// Works in passes that build on each other: rate each stream, attach streams to calls, pool the
// streams per call direction, rate the calls, then average over the run. out.streams keeps the
// order of streams_, and out.calls that of calls; later passes use one index for both, so nothing
// may be sorted or dropped in between. The meter itself is not changed.
VoiceResults VoiceMeter::finish(std::span<const CallParties> calls,
                                std::span<const double> packet_interval_ms,
                                const VoiceOptions& options) const {
    VoiceResults out;
    out.streams.reserve(streams_.size());
    // A negative node turns into a huge index when converted, so this one comparison covers both
    // ends of the span and yields kNone.
    const auto interval_of = [&](int node) {
        return static_cast<std::size_t>(node) < packet_interval_ms.size()
                   ? packet_interval_ms[node]
                   : StreamRecord::kNone;
    };
    // The late count kept in the stream is used only if the buffer asked for is exactly the one
    // the meter was set to, with neither negative. Otherwise late packets are counted from the
    // delay histogram.
    const bool fixed = options.jitter_buffer_ms >= 0.0 && fixed_buffer_ms_ >= 0.0 &&
                       options.jitter_buffer_ms == fixed_buffer_ms_;
    DelayHistogram all_delays;
    for (const Stream& s : streams_) {
        StreamRecord r = s.record;
        r.packets_received = s.received;
        r.duplicated = s.duplicated;
        r.reordered = s.reordered;
        // Sent is derived, not observed: 95 received and 5 lost make 100. Duplicates are left out,
        // so they cannot hide a loss.
        r.packets_sent = r.packets_received + r.lost;
        if (s.received + s.duplicated > 0) {
            r.end = s.last_arrival;
        }
        r.packet_interval_ms = interval_of(r.from);
        // Without a given voice length a packet is taken to carry its whole interval, so rating_of
        // compares two equal numbers and the stream is rated.
        r.voice_per_packet_ms = std::isfinite(options.voice_per_packet_ms)
                                    ? options.voice_per_packet_ms
                                    : r.packet_interval_ms;
        // An unknown length counts as zero here, because NaN would spread into the mouth-to-ear
        // delay and from there into the rating.
        const double packetisation =
            std::isfinite(r.voice_per_packet_ms) ? r.voice_per_packet_ms : 0.0;
        if (r.packets_received > 0) {
            r.delay_min_ms = s.delay_min;
            r.delay_max_ms = s.delay_max;
            std::tie(r.seq_first, r.seq_last) = s.received_span();
            r.seq_first_arrived = s.seq_first_arrived;
            r.seq_last_arrived = s.seq_last_arrived;
            r.delay_mean_ms = s.delay_sum / static_cast<double>(r.packets_received);
            // A bucket's middle can lie outside the samples: the true extremes bound it.
            r.delay_p50_ms = std::clamp(s.delays.percentile(50.0), r.delay_min_ms, r.delay_max_ms);
            r.delay_p95_ms = std::clamp(s.delays.percentile(95.0), r.delay_min_ms, r.delay_max_ms);
            r.delay_p99_ms = std::clamp(s.delays.percentile(99.0), r.delay_min_ms, r.delay_max_ms);
            r.jitter_ms = s.jitter_ms();
            r.jitter_max_ms = s.jitter_max_ms();
            r.jitter_mean_ms = s.jitter_mean_ms();
            // The run's 95th percentile needs the pooled distribution; it cannot be worked out
            // from the percentiles of the streams.
            all_delays.merge(s.delays);
            // The fixed buffer: every packet plays at the first arrival + its send-time offset
            // + B, so each played packet's mouth-to-ear delay is the first arrival's network
            // delay + B + the voice it carries; later arrivals are discarded.
            r.jitter_buffer_ms =
                options.jitter_buffer_ms >= 0.0 ? options.jitter_buffer_ms : 2.0 * r.jitter_ms;
            // Lateness is measured against the first packet's delay. With a first delay of 30 ms
            // and a buffer of 40 ms, packets delayed by more than 70 ms plus the tolerance are
            // discarded.
            r.late_discarded =
                fixed ? s.late
                      : s.delays.count_above(s.first_delay + r.jitter_buffer_ms + kLateToleranceMs);
            // Continuing that case with 20 ms of voice per packet: 30 + 40 + 20 = 90 ms for every
            // packet that is played.
            r.mouth_to_ear_ms = s.first_delay + r.jitter_buffer_ms + packetisation;
        } else if (r.packets_sent > 0) {
            // Nothing arrived: no network delay, buffer or playout to add; rated on its loss.
            r.mouth_to_ear_ms = 0.0;
        }
        // A stream with neither arrivals nor losses gets no verdict here; it would also divide by
        // zero below.
        if (r.packets_sent > 0) {
            r.rating = rating_of(r.packet_interval_ms, r.voice_per_packet_ms);
            if (r.rated()) {
                // The listener misses lost and late packets alike. Late ones are among the
                // received, so the two counts do not overlap: 3 lost and 2 late of 100 sent give 5
                // %.
                const double ppl = 100.0 * static_cast<double>(r.lost + r.late_discarded) /
                                   static_cast<double>(r.packets_sent);
                r.r_factor = emodel::r_factor(r.mouth_to_ear_ms, ppl);
                r.mos = emodel::mos_of_r(r.r_factor);
            }
        }
        out.streams.push_back(std::move(r));
    }

    // Streams to calls: the latest call of the same two parties that began at or before the
    // stream's first send (else the earliest call of those parties).
    std::map<std::pair<int, int>, std::vector<std::size_t>> calls_of_parties;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const CallParties& c = calls[i];
        // The pair is stored smaller node first, so caller 7 and callee 3 share the key {3, 7}
        // with streams running either way. A call with an unknown party cannot be matched and is
        // skipped.
        if (c.caller >= 0 && c.callee >= 0) {
            calls_of_parties[{std::min(c.caller, c.callee), std::max(c.caller, c.callee)}]
                .push_back(i);
        }
    }
    for (StreamRecord& r : out.streams) {
        const auto it = calls_of_parties.find({std::min(r.from, r.to), std::max(r.from, r.to)});
        // Such a stream keeps the call index from its record; with a negative one it is skipped in
        // the per-call pass but still counts in the run's figures.
        if (it == calls_of_parties.end()) {
            continue;
        }
        // The front is the fallback, which is the earliest call only while the calls are listed in
        // order of start.
        std::size_t chosen = it->second.front();
        for (const std::size_t i : it->second) {
            // For calls starting at 10, 50 and 90 s, a stream starting at 60 s moves from the
            // first to the second and rejects the third. One starting at 5 s passes no test and
            // stays with the first. On equal starts the later entry wins.
            if (calls[i].start <= r.start && calls[i].start >= calls[chosen].start) {
                chosen = i;
            }
        }
        r.call = static_cast<int>(chosen);
        r.controller = calls[chosen].controller;
    }

    out.calls.resize(calls.size());
    // Working sums for one direction of one call, kept apart because the means and the percentile
    // can be formed only after all its streams are in. The infinities let the first stream with
    // arrivals set every extreme.
    struct Gather {
        double delay_sum = 0.0;
        double last_start = -std::numeric_limits<double>::infinity();
        double delay_min = std::numeric_limits<double>::infinity();
        double delay_max = -std::numeric_limits<double>::infinity();
        double mouth_to_ear_sum = 0.0;  // weighted by arrivals
        DelayHistogram delays;
    };
    std::vector<std::array<Gather, 2>> gather(calls.size());
    for (std::size_t k = 0; k < out.streams.size(); ++k) {
        const StreamRecord& r = out.streams[k];
        if (r.call < 0) {
            continue;
        }
        // Streams were matched on the unordered pair, so one that does not come from the caller
        // comes from the callee. Slot 0 of gather is caller to callee, slot 1 the way back.
        const bool forward = r.from == calls[r.call].caller;
        DirectionVoice& d = forward ? out.calls[r.call].caller_to_callee
                                    : out.calls[r.call].callee_to_caller;
        Gather& g = gather[r.call][forward ? 0 : 1];
        d.packets_sent += r.packets_sent;
        d.packets_received += r.packets_received;
        d.lost += r.lost;
        d.late_discarded += r.late_discarded;
        // The first stream with packets sets the verdict and an unrated one overrides it; a rated
        // stream never restores it. One unrated stream therefore leaves the whole direction
        // unrated.
        if (r.packets_sent > 0 && (d.rating.empty() || !r.rated())) {
            d.rating = r.rating;
        }
        if (r.packets_received > 0) {
            g.delay_sum += streams_[k].delay_sum;
            g.delays.merge(streams_[k].delays);
            g.delay_min = std::min(g.delay_min, r.delay_min_ms);
            g.delay_max = std::max(g.delay_max, r.delay_max_ms);
            // Weighting by arrivals makes the later mean one per packet: 300 packets at 90 ms and
            // 100 at 130 ms give 40000 / 400 = 100 ms.
            g.mouth_to_ear_sum += r.mouth_to_ear_ms * static_cast<double>(r.packets_received);
            // Jitter is not averaged over a direction: the stream that started last supplies it,
            // and on a tie the later one in the list.
            if (r.start >= g.last_start) {
                g.last_start = r.start;
                d.jitter_ms = r.jitter_ms;
            }
            d.jitter_max_ms =
                std::isnan(d.jitter_max_ms) ? r.jitter_max_ms : std::max(d.jitter_max_ms,
                                                                         r.jitter_max_ms);
        }
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
        CallVoice& cv = out.calls[i];
        bool any = false;
        for (int side = 0; side < 2; ++side) {
            DirectionVoice& d = side == 0 ? cv.caller_to_callee : cv.callee_to_caller;
            Gather& g = gather[i][side];
            if (!d.measured()) {
                continue;
            }
            any = true;
            d.loss_percent =
                100.0 * static_cast<double>(d.lost) / static_cast<double>(d.packets_sent);
            // As for a single stream, a direction in which nothing arrived is rated on its loss
            // alone, with no delay.
            d.mouth_to_ear_ms = 0.0;
            if (d.packets_received > 0) {
                d.delay_mean_ms = g.delay_sum / static_cast<double>(d.packets_received);
                // The merged histogram has the same coarse buckets, so the result is held within
                // the true extremes of these streams.
                d.delay_p95_ms = std::clamp(g.delays.percentile(95.0), g.delay_min, g.delay_max);
                d.mouth_to_ear_ms = g.mouth_to_ear_sum / static_cast<double>(d.packets_received);
            }
            // The rating is computed afresh from the pooled counts and the mean delay, not
            // averaged from the ratings of the streams.
            if (d.rating == "rated") {
                const double ppl = 100.0 * static_cast<double>(d.lost + d.late_discarded) /
                                   static_cast<double>(d.packets_sent);
                d.r_factor = emodel::r_factor(d.mouth_to_ear_ms, ppl);
                d.mos = emodel::mos_of_r(d.r_factor);
                // The call takes the worse direction: R of 85 and 70 gives 70. If the first side
                // was unrated its reason is already in cv.rating, so this test keeps a rated
                // second side from replacing it.
                if (cv.rating.empty() || cv.rating == "rated") {
                    cv.rating = "rated";
                    if (std::isnan(cv.r_factor) || d.r_factor < cv.r_factor) {
                        cv.r_factor = d.r_factor;
                    }
                }
            } else {
                // One direction without a rating leaves the call without one.
                cv.rating = d.rating;
                // Clears an R that the first side may already have set.
                cv.r_factor = StreamRecord::kNone;
            }
        }
        if (any) {
            // The summary recognises an unrated call by a NaN MOS, so it relies on mos_of_r
            // passing on the missing R.
            cv.mos = emodel::mos_of_r(cv.r_factor);
        }
    }

    RunVoiceSummary& sum = out.summary;
    sum.mos_threshold = options.mos_threshold;
    sum.streams = out.streams.size();
    sum.voice_per_packet_ms = options.voice_per_packet_ms;
    double mos_total = 0.0;
    for (std::size_t i = 0; i < out.calls.size(); ++i) {
        const CallVoice& cv = out.calls[i];
        // An empty rating means no voice was measured for the call; it counts neither as rated nor
        // as unrated.
        if (cv.rating.empty()) {
            continue;
        }
        if (std::isnan(cv.mos)) {
            ++sum.calls_not_rated;
            continue;
        }
        ++sum.calls_rated;
        mos_total += cv.mos;
        // The strict comparison keeps the first of several equally bad calls.
        if (std::isnan(sum.mos_worst_call) || cv.mos < sum.mos_worst_call) {
            sum.mos_worst_call = cv.mos;
            sum.worst_call = calls[i].key.empty() ? calls[i].context : calls[i].key;
        }
        // A call exactly at the threshold is not below it.
        if (cv.mos < options.mos_threshold) {
            ++sum.calls_below_threshold;
        }
    }
    if (sum.calls_rated > 0) {
        sum.mos_mean = mos_total / static_cast<double>(sum.calls_rated);
    }
    // Loss and discard are averaged per stream, each with equal weight: 10 % in a stream of 100
    // packets and 0 % in one of 900 give 5 %, not 1 %.
    double loss_total = 0.0;
    std::size_t loss_streams = 0;
    double discard_total = 0.0;
    std::size_t rated_streams = 0;
    double stream_mos_total = 0.0;
    std::size_t stream_mos_count = 0;
    for (const StreamRecord& r : out.streams) {
        if (!std::isnan(r.mos)) {
            stream_mos_total += r.mos;
            ++stream_mos_count;
        }
        if (r.packets_sent > 0 && !r.rated()) {
            // The count is tested before it is raised, so only the first unrated stream supplies
            // the reason shown for the run.
            if (sum.streams_not_rated++ == 0) {
                sum.not_rated_reason = r.rating;
            }
        }
        if (!std::isnan(r.mos) && (std::isnan(sum.mos_min) || r.mos < sum.mos_min)) {
            sum.mos_min = r.mos;
        }
        if (r.packets_sent > 0) {
            loss_total += r.loss_percent();
            ++loss_streams;
            // Late discards are averaged over rated streams only, so the divisor differs from that
            // of the loss.
            if (r.rated()) {
                discard_total += r.discard_percent();
                ++rated_streams;
            }
        }
    }
    if (loss_streams > 0) {
        sum.loss_mean_percent = loss_total / static_cast<double>(loss_streams);
    }
    if (rated_streams > 0) {
        sum.discard_mean_percent = discard_total / static_cast<double>(rated_streams);
    }
    if (stream_mos_count > 0) {
        sum.mos_stream_mean = stream_mos_total / static_cast<double>(stream_mos_count);
    }
    double run_min = std::numeric_limits<double>::infinity();
    double run_max = -std::numeric_limits<double>::infinity();
    double delay_total = 0.0;
    std::uint64_t received = 0;
    double jitter_total = 0.0;
    std::size_t jitter_streams = 0;
    for (std::size_t k = 0; k < out.streams.size(); ++k) {
        const StreamRecord& r = out.streams[k];
        if (r.packets_received > 0) {
            run_min = std::min(run_min, r.delay_min_ms);
            run_max = std::max(run_max, r.delay_max_ms);
            delay_total += streams_[k].delay_sum;
            received += r.packets_received;
            jitter_total += r.jitter_ms;
            ++jitter_streams;
        }
    }
    if (received > 0) {
        // The delay is a mean per packet, while the jitter on the next line is a mean per stream,
        // where a short stream weighs as much as a long one.
        sum.delay_mean_ms = delay_total / static_cast<double>(received);
        sum.jitter_ms = jitter_total / static_cast<double>(jitter_streams);
    }
    if (all_delays.count() > 0) {
        sum.delay_p95_ms = std::clamp(all_delays.percentile(95.0), run_min, run_max);
    }
    return out;
}

namespace {
// The names match the values in voice_figures by position, so a new figure must go to the same
// place in both lists.
constexpr std::string_view kVoiceFigures[] = {
    "voice_streams",     "voice_calls_rated", "mos_mean",      "mos_min",
    "mos_worst_call",    "loss_mean_pct",     "delay_mean_ms", "delay_p95_ms",
    "jitter_ms",         "mos_threshold",     "calls_below_mos_threshold",
    "voice_streams_not_rated", "voice_calls_not_rated", "discard_mean_pct",
    "mos_stream_mean",
};
}  // namespace

std::span<const std::string_view> voice_figure_names() {
    return kVoiceFigures;
}

std::vector<std::pair<std::string_view, double>> voice_figures(const RunVoiceSummary& s) {
    const double values[] = {
        static_cast<double>(s.streams), static_cast<double>(s.calls_rated),
        s.mos_mean,                      s.mos_min,
        s.mos_worst_call,                s.loss_mean_percent,
        s.delay_mean_ms,                 s.delay_p95_ms,
        s.jitter_ms,                     s.mos_threshold,
        static_cast<double>(s.calls_below_threshold),
        static_cast<double>(s.streams_not_rated),
        static_cast<double>(s.calls_not_rated),
        s.discard_mean_percent,
        s.mos_stream_mean,
    };
    // Only the lengths are checked; two exchanged values would still compile and land under the
    // wrong names.
    static_assert(std::size(values) == std::size(kVoiceFigures));
    std::vector<std::pair<std::string_view, double>> out;
    for (std::size_t i = 0; i < std::size(values); ++i) {
        out.emplace_back(kVoiceFigures[i], values[i]);
    }
    return out;
}

std::vector<std::string> voice_figure_cells(
    std::span<const std::pair<std::string, double>> figures) {
    // A missing figure yields kNone, and if a name occurs twice the last value wins.
    const auto value_of = [&](std::string_view name) {
        double value = StreamRecord::kNone;
        for (const auto& [n, v] : figures) {
            if (n == name) {
                value = v;
            }
        }
        return value;
    };
    // A run whose voice was all left unrated says so in its MOS cells, rather than leaving them
    // empty as a run without voice does.
    const bool none_rated = value_of("voice_calls_rated") == 0.0 &&
                            value_of("voice_streams_not_rated") > 0.0;
    std::vector<std::string> cells;
    for (const std::string_view name : kVoiceFigures) {
        const double v = value_of(name);
        std::string cell;
        // The threshold is excluded because it is a setting, not a result. The NaN test keeps a
        // MOS that does exist from being overwritten by the text.
        if (none_rated && std::isnan(v) && name.starts_with("mos_") && name != "mos_threshold") {
            cell = "not rated";
        } else if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) {
            // Counts come out as integers, the rest with enough digits to compare runs.
            cell = std::to_string(static_cast<long long>(v));
        } else {
            // Fractions get six decimals. The test above goes by value, not by name, so a mean
            // delay of exactly 20 ms also prints as "20"; its upper bound keeps the integer
            // conversion in range.
            cell = figure_cell(v, 6);
        }
        cells.push_back(std::move(cell));
    }
    return cells;
}

// Builds the line piece by piece and leaves out what the run has no figure for, so a run without
// voice yields just the two zero counts.
std::string voice_summary_line(const RunVoiceSummary& s) {
    std::string line = "voice: " + std::to_string(s.streams) +
                       (s.streams == 1 ? " stream in " : " streams in ") +
                       std::to_string(s.calls_rated) +
                       (s.calls_rated == 1 ? " rated call" : " rated calls");
    // Without a rated call there is neither a mean nor a worst call to name.
    if (s.calls_rated > 0) {
        line += ", MOS mean " + figure_cell(s.mos_mean, 2) + ", worst call " + s.worst_call +
                " at " + figure_cell(s.mos_worst_call, 2) + ", " +
                std::to_string(s.calls_below_threshold) + " below " +
                figure_cell(s.mos_threshold, 2);
    }
    // The reason continues the sentence, as in "1 call and 2 streams not rated: a packet every
    // 1000 ms carries 20 ms of voice". It comes from the first unrated stream, though others may
    // have different intervals.
    if (s.streams_not_rated > 0) {
        line += "; " + std::to_string(s.calls_not_rated) +
                (s.calls_not_rated == 1 ? " call and " : " calls and ") +
                std::to_string(s.streams_not_rated) +
                (s.streams_not_rated == 1 ? " stream " : " streams ") + s.not_rated_reason;
        if (std::isfinite(s.voice_per_packet_ms)) {
            // An interval equal to the voice in a packet passes rating_of; 20 ms is shown as 0.02
            // s.
            line += " (use an interval of " + short_number(s.voice_per_packet_ms / 1000.0) +
                    " s to rate them)";
        }
    }
    if (std::isfinite(s.loss_mean_percent)) {
        line += "; mean loss " + figure_cell(s.loss_mean_percent, 2) + " %";
    }
    // A discard of zero is left out, whereas a loss of zero is still printed.
    if (std::isfinite(s.discard_mean_percent) && s.discard_mean_percent > 0.0) {
        line += ", late discards " + figure_cell(s.discard_mean_percent, 2) + " %";
    }
    if (std::isfinite(s.delay_p95_ms)) {
        line += ", p95 delay " + figure_cell(s.delay_p95_ms, 3) + " ms";
    }
    return line;
}

}  // namespace kv::report
