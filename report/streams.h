// Voice measured from outside the models: one record per stream (one direction of voice between
// two gateways within one call) with its counts, one-way delays and RFC 3550 jitter, and the
// per-call figures built from them.
//
// Every figure comes from the kernel's exact times and the voice packets' own fields, never from
// the gateways' statistics: a packet's send time is its time_stamp field (the simulated time at
// which the gateway sent it), its arrival time the time of its delivery to the receiving gateway,
// its one-way delay the difference. A packet that a link loses, or that a node sends on an output
// stream without a link, is lost; a packet still in flight when the run stops is not counted.
//
// Streams. A gateway restarts its sequence numbers at 1 whenever a command resets its voice (a
// new call, a hold, a switch in call waiting); within one stream sequence numbers and send times
// grow together. A packet of a sender-receiver pair therefore belongs to the stream whose send
// times and sequence numbers it fits (VoiceMeter); a packet sent after a stream's last one but
// with a sequence number not above it starts a new stream. Each stream gets its own SSRC in the
// capture (stream_ssrc), so that capture tools see the same streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "report/delay_histogram.h"
#include "report/rtp_clock.h"

namespace kv::report {

// One stream's figures. Delays are one-way network delays in milliseconds; times in simulated
// seconds. Fields without a value (no packet received) are NaN.
struct StreamRecord {
    static constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
    int call = -1;  // index of its call in the call table, -1 when no call matches
    int controller = -1;  // node index of that call's controller, -1 when unknown
    int from = -1;  // sending and receiving node indices
    int to = -1;
    std::uint32_t src_ip = 0;
    std::uint32_t dst_ip = 0;
    std::uint32_t ssrc = 0;   // as in the capture
    double start = kNone;     // send time of its first packet (received or lost)
    double end = kNone;       // its last arrival (NaN when nothing arrived)
    std::uint64_t packets_sent = 0;      // received (once each) + lost
    std::uint64_t packets_received = 0;  // distinct packets that arrived
    std::uint64_t lost = 0;              // never arrived
    std::uint64_t duplicated = 0;        // arrivals of a packet already received
    std::uint64_t reordered = 0;         // arrivals after a packet sent later
    std::int64_t seq_first = 0;          // lowest and highest sequence number received
    std::int64_t seq_last = 0;
    std::int64_t seq_first_arrived = 0;  // sequence numbers of the first and the last arrival
    std::int64_t seq_last_arrived = 0;
    // Loss as RFC 3550 counts it at the receiver: the packets expected from the first arrival's
    // sequence number to the highest one, less every arrival. It misses losses before the first
    // arrival and after the last, and goes negative with duplicates; `lost` is what never arrived.
    std::int64_t lost_rfc3550() const {
        if (packets_received == 0) {
            return 0;
        }
        return (seq_last - seq_first_arrived + 1) -
               static_cast<std::int64_t>(packets_received + duplicated);
    }
    double delay_min_ms = kNone;
    double delay_mean_ms = kNone;
    double delay_p50_ms = kNone;
    double delay_p95_ms = kNone;
    double delay_p99_ms = kNone;
    double delay_max_ms = kNone;
    double jitter_ms = kNone;      // RFC 3550 estimate after the last packet
    double jitter_max_ms = kNone;  // its largest value over the stream
    double jitter_mean_ms = kNone;  // its mean over the stream's arrivals
    double packet_interval_ms = kNone;  // the sender's tick: one packet per tick
    double voice_per_packet_ms = kNone;  // the voice one packet carries
    // "rated", or "not rated: " and why (r_factor and mos then NaN).
    std::string rating;
    double r_factor = kNone;            // E-model rating of this direction
    double mos = kNone;
    double jitter_buffer_ms = kNone;    // the fixed buffer's nominal delay B
    std::uint64_t late_discarded = 0;   // arrived after their playout time
    double mouth_to_ear_ms = kNone;     // the d that entered R
    double discard_percent() const {
        return packets_sent > 0 ? 100.0 * static_cast<double>(late_discarded) /
                                      static_cast<double>(packets_sent)
                                : kNone;
    }
    bool rated() const { return rating == "rated"; }

    double loss_percent() const {
        return packets_sent > 0 ? 100.0 * static_cast<double>(lost) /
                                      static_cast<double>(packets_sent)
                                : kNone;
    }
};

// One direction of a call: its streams taken together (a call with a hold has several).
struct DirectionVoice {
    std::uint64_t packets_sent = 0;
    std::uint64_t packets_received = 0;
    std::uint64_t lost = 0;
    double loss_percent = StreamRecord::kNone;
    double delay_mean_ms = StreamRecord::kNone;
    double delay_p95_ms = StreamRecord::kNone;
    double jitter_ms = StreamRecord::kNone;      // of its last stream
    double jitter_max_ms = StreamRecord::kNone;  // over all its streams
    std::uint64_t late_discarded = 0;
    double mouth_to_ear_ms = StreamRecord::kNone;  // its streams' d, weighted by arrivals
    std::string rating;  // as its streams' ("rated", "not rated: ..."); empty without voice
    double r_factor = StreamRecord::kNone;
    double mos = StreamRecord::kNone;
    bool measured() const { return packets_sent > 0; }
};

// A call's voice: both directions and the rating of the worse one (NaN when no voice flowed or
// a direction is not rated; `rating` then says why, and is empty without voice).
struct CallVoice {
    DirectionVoice caller_to_callee;
    DirectionVoice callee_to_caller;
    std::string rating;
    double r_factor = StreamRecord::kNone;
    double mos = StreamRecord::kNone;
};

// A run's voice in a few figures, for the run record and the sweep's summary.
struct RunVoiceSummary {
    std::size_t calls_rated = 0;   // calls with voice, rated
    std::size_t streams = 0;
    std::size_t calls_not_rated = 0;    // calls with voice, left out of the MOS figures
    std::size_t streams_not_rated = 0;  // likewise streams
    std::string not_rated_reason;       // the first not-rated stream's reason
    double voice_per_packet_ms = StreamRecord::kNone;
    double mos_mean = StreamRecord::kNone;        // mean over rated calls
    double mos_min = StreamRecord::kNone;         // lowest of any stream
    double mos_worst_call = StreamRecord::kNone;  // lowest of any call
    std::string worst_call;                       // that call's key (call_key)
    double loss_mean_percent = StreamRecord::kNone;  // mean over streams
    double delay_mean_ms = StreamRecord::kNone;      // over every received packet of the run
    double delay_p95_ms = StreamRecord::kNone;       // over every received packet of the run
    double jitter_ms = StreamRecord::kNone;          // mean of the streams' final jitter
    double mos_threshold = 3.6;                      // "unacceptable" below this MOS
    std::size_t calls_below_threshold = 0;
    double discard_mean_percent = StreamRecord::kNone;  // late discards, mean over rated streams
    // Mean MOS over rated streams: each direction as its listener hears it, the figure the
    // E-model gives for a loss and a delay (a call's MOS is its worse direction's, which lies
    // below that whenever the directions' losses differ).
    double mos_stream_mean = StreamRecord::kNone;
};

// The calls as the call table knows them, for assigning streams to calls.
struct CallParties {
    int caller = -1;  // node indices
    int callee = -1;
    double start = 0.0;  // when the call began (its dialling); a later call of the same two
                         // parties takes the streams that start after it
    std::string context;
    int controller = -1;  // node index of the controller that named the context
    std::string key;      // how outputs name the call (call_key)
};

struct VoiceOptions {
    // The fixed jitter buffer's nominal delay; < 0: twice each stream's final jitter. With a
    // value given, late packets are counted exactly as they arrive (VoiceMeter's constructor);
    // with the default, from the stream's delay histogram at its resolution.
    double jitter_buffer_ms = -1.0;
    double mos_threshold = 3.6;      // a call below this MOS counts as unacceptable
    // The voice one packet carries (its payload's duration at the codec's rate); NaN: one
    // packet interval.
    double voice_per_packet_ms = std::numeric_limits<double>::quiet_NaN();
};

// The voice in a packet of payload_bits at G.711's 64 kbit/s, in ms.
inline double g711_voice_ms(double payload_bits) {
    return payload_bits / 64.0;
}

// A stream whose packets come further apart than the voice they carry (by more than 1 %) is not
// a voice call: "not rated: a packet every 1000 ms carries 20 ms of voice". "rated" otherwise
// (an unknown interval or voice counts as one packet of voice per interval).
std::string rating_of(double packet_interval_ms, double voice_per_packet_ms);

struct VoiceResults {
    std::vector<StreamRecord> streams;  // in the order they were first seen
    std::vector<CallVoice> calls;       // one per call, in call-table order
    RunVoiceSummary summary;
};

// Assigns voice packets to streams and measures each stream as its packets come; at the end
// assigns streams to calls and rates them.
class VoiceMeter {
public:
    // ip_of_node: each node's address (0 when it has none), for the records and the SSRC.
    // jitter_buffer_ms >= 0: the fixed buffer's delay, known before the run, so that late
    // packets are counted exactly as they arrive.
    explicit VoiceMeter(std::vector<std::uint32_t> ip_of_node, double jitter_buffer_ms = -1.0);

    // A packet this much later than its playout time is late: below it the difference is the
    // rounding of the kernel's times, not a packet that missed its turn.
    static constexpr double kLateToleranceMs = 1e-6;

    // A voice packet delivered to `to`, sent by `from` (node indices, valid). Returns its
    // stream's index.
    std::size_t on_arrival(int from, int to, std::int64_t seq, double send_time,
                           double arrival_time);
    // A voice packet from `from` to `to` that never arrives. Returns its stream's index.
    std::size_t on_loss(int from, int to, std::int64_t seq, double send_time);

    std::size_t streams() const { return streams_.size(); }
    std::uint32_t ssrc(std::size_t stream) const { return streams_[stream].record.ssrc; }

    // packet_interval_ms: each node's tick in milliseconds (the sender's packetisation interval).
    VoiceResults finish(std::span<const CallParties> calls,
                        std::span<const double> packet_interval_ms,
                        const VoiceOptions& options) const;

private:
    // What each arrival reads comes first, in 128 bytes from the record's start (two cache
    // lines, which the processor fetches together: the streams of a large network do not all
    // stay in the caches); what it only writes, or touches rarely, after.
    struct alignas(128) Stream {
        double max_ts = 0.0;  // send times and sequence numbers seen, received or lost
        std::int64_t max_seq = 0;
        double max_arrived_ts = -std::numeric_limits<double>::infinity();
        double last_arrival = 0.0;  // of the latest arrival (the kernel delivers in time order)
        double delay_sum = 0.0;
        double delay_min = 0.0;
        double delay_max = 0.0;
        double first_delay = 0.0;  // of the first arrival: the playout times' anchor

        std::uint64_t received = 0;
        // The word of `seen` that the latest arrivals fall in, kept here (seen's copy of it is
        // stale until another word is taken).
        std::uint64_t recent_bits = 0;
        // RFC 3550 jitter as JitterEstimator keeps it (RTP units), with the last arrival above.
        double jitter = 0.0;
        double jitter_max = 0.0;
        double jitter_sum = 0.0;
        std::uint64_t* counts = nullptr;  // delays' counters from counts_first on (its storage)
        std::uint32_t counts_first = 0;
        std::uint32_t counts_size = 0;
        std::uint32_t last_rtp_ts = 0;
        std::int32_t recent_word = -1;

        std::int64_t seq_last_arrived = 0;
        std::uint64_t duplicated = 0;
        std::uint64_t reordered = 0;
        std::uint64_t late = 0;  // past their playout time (a buffer fixed before the run)
        std::int64_t seq_first_arrived = 0;
        // Received sequence numbers outside the bitmap's range (the bitmap has the others).
        std::int64_t untracked_min = std::numeric_limits<std::int64_t>::max();
        std::int64_t untracked_max = std::numeric_limits<std::int64_t>::min();
        double min_ts = 0.0;
        std::int64_t min_seq = 0;
        std::vector<std::uint64_t> seen;  // one bit per sequence number received
        DelayHistogram delays;            // one sample per distinct arrival
        StreamRecord record;              // identity and losses while running

        // Lowest and highest sequence number received (received > 0).
        std::pair<std::int64_t, std::int64_t> received_span() const;
        double jitter_ms() const { return jitter / (kRtpClockRate / 1000.0); }
        double jitter_max_ms() const { return jitter_max / (kRtpClockRate / 1000.0); }
        double jitter_mean_ms() const {
            const std::uint64_t packets = received + duplicated;
            return packets > 1 ? jitter_sum / static_cast<double>(packets - 1) /
                                     (kRtpClockRate / 1000.0)
                               : 0.0;
        }
    };
    struct Pair {
        int from = -1;
        int to = -1;
        std::vector<std::size_t> streams;  // by send time
    };
    Pair& pair_of(int from, int to);
    std::size_t classify(Pair& pair, std::int64_t seq, double send_time);
    // The stream of an arrival that does not continue its receiver's latest stream.
    std::size_t find_stream(int from, int to, std::int64_t seq, double send_time);
    // The rare steps of an arrival, out of line.
    static void take_word(Stream& s, std::int32_t word);
    static void keep_untracked(Stream& s, std::int64_t seq);
    static void count_delay(Stream& s, double delay_ms);
    // Sequence numbers from this on are not tracked for duplicates (a gateway sends one packet
    // per tick, so real streams stay far below it).
    static constexpr std::int64_t kMaxTrackedSequence = std::int64_t{1} << 26;
    std::size_t open(Pair& pair, std::size_t position, std::int64_t seq, double send_time);

    std::vector<std::uint32_t> ip_of_node_;
    double fixed_buffer_ms_ = -1.0;
    double late_after_ms_ = std::numeric_limits<double>::infinity();  // B + kLateToleranceMs
    std::vector<Stream> streams_;
    std::vector<Pair> pairs_;
    std::vector<std::vector<std::size_t>> pairs_of_receiver_;  // receiver -> indices in pairs_
    // Per receiver: the sender of its last arrival and that pair's latest stream (the one its
    // next packet most likely continues), so that the common arrival finds its record at once.
    struct Latest {
        int from = -1;  // -1: none
        std::size_t stream = 0;
    };
    std::vector<Latest> latest_;
};

// Inline: the runner calls it for every voice packet delivered to a gateway.
inline std::size_t VoiceMeter::on_arrival(int from, int to, std::int64_t seq, double send_time,
                                          double arrival_time) {
    std::size_t index;
    // The common case first: the next packet of the pair's latest stream.
    const Latest* latest = static_cast<std::size_t>(to) < latest_.size() ? &latest_[to] : nullptr;
    if (latest != nullptr && latest->from == from && send_time > streams_[latest->stream].max_ts &&
        seq > streams_[latest->stream].max_seq) {
        index = latest->stream;
        streams_[index].max_ts = send_time;
        streams_[index].max_seq = seq;
    } else {
        index = find_stream(from, to, seq, send_time);
    }
    Stream& s = streams_[index];
    bool duplicate = false;
    if (seq >= 0 && seq < kMaxTrackedSequence) {
        const auto word = static_cast<std::int32_t>(seq >> 6);
        if (word != s.recent_word) {
            take_word(s, word);
        }
        const std::uint64_t bit = std::uint64_t{1} << (seq & 63);
        duplicate = (s.recent_bits & bit) != 0;
        s.recent_bits |= bit;
    } else {
        keep_untracked(s, seq);  // not checked for duplicates
    }
    const std::uint32_t rtp_ts = rtp_timestamp(send_time);
    // (received first: duplicated lies beyond the two lines an arrival reads)
    const bool started = s.received > 0 || s.duplicated > 0;
    if (duplicate) {
        ++s.duplicated;
    } else {
        const double delay_ms = (arrival_time - send_time) * 1000.0;
        if (s.received == 0) {
            s.delay_min = s.delay_max = s.first_delay = delay_ms;
            s.seq_first_arrived = seq;
        } else {
            // Its playout time is the first arrival + its send-time offset + B: it is late when
            // its delay exceeds the first arrival's by more than B.
            if (delay_ms - s.first_delay > late_after_ms_) {
                ++s.late;
            }
            s.delay_min = s.delay_min < delay_ms ? s.delay_min : delay_ms;
            s.delay_max = s.delay_max > delay_ms ? s.delay_max : delay_ms;
        }
        ++s.received;
        s.delay_sum += delay_ms;
        const std::uint32_t b = DelayHistogram::bucket_of(delay_ms);
        if (b - s.counts_first < s.counts_size) {
            ++s.counts[b - s.counts_first];
        } else {
            count_delay(s, delay_ms);
        }
    }
    s.seq_last_arrived = seq;
    if (send_time < s.max_arrived_ts) {
        ++s.reordered;
    } else {
        s.max_arrived_ts = send_time;
    }
    // RFC 3550 jitter, computed as JitterEstimator::add does.
    const double arrival = arrival_time * kRtpClockRate;
    if (started) {
        const auto sent = static_cast<double>(static_cast<std::int32_t>(rtp_ts - s.last_rtp_ts));
        const double d = (arrival - s.last_arrival * kRtpClockRate) - sent;
        s.jitter += ((d < 0.0 ? -d : d) - s.jitter) / 16.0;
        s.jitter_max = s.jitter_max < s.jitter ? s.jitter : s.jitter_max;
    }
    s.jitter_sum += s.jitter;
    s.last_rtp_ts = rtp_ts;
    s.last_arrival = arrival_time;
    return index;
}

// A figure as a CSV cell: fixed with the given decimals, empty for NaN.
std::string figure_cell(double value, int decimals);

// The columns of the stream table, in order; new columns are only ever added at the end.
std::span<const std::string_view> stream_columns();
// The stream table as CSV: the header line, then one line per stream; node names by index (the
// controller column by StreamRecord::controller), the call column by the call's context
// (call_contexts.at(StreamRecord::call)).
std::string streams_csv(std::span<const StreamRecord> streams, std::span<const std::string> names,
                        std::span<const std::string> call_contexts);
// The run's voice figures by name, for the run record and the sweep's summary (NaN: none). The
// names and their order are fixed; new ones are only ever added at the end.
std::vector<std::pair<std::string_view, double>> voice_figures(const RunVoiceSummary& summary);
// Just the names, in the same order.
std::span<const std::string_view> voice_figure_names();
// One CSV cell per name of voice_figure_names(), from figures read back by name (a record
// written before a figure existed leaves its cell empty, and so does NaN).
std::vector<std::string> voice_figure_cells(
    std::span<const std::pair<std::string, double>> figures);

// "voice: 4 streams in 2 rated calls, MOS mean 4.32, worst call 2 at 4.10, 0 below 3.60; ..."
std::string voice_summary_line(const RunVoiceSummary& summary);

// How outputs name a call: its context, and with several controllers in the run its context and
// controller ("1 (mgc-2)").
std::string call_key(std::string_view context, std::string_view controller, bool several);

// The stream's SSRC: a deterministic mix of the two addresses and the stream's number among the
// streams of its pair, never 0.
std::uint32_t stream_ssrc(std::uint32_t src_ip, std::uint32_t dst_ip, std::size_t ordinal);

}  // namespace kv::report
