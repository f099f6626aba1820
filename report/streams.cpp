// Per-stream voice measurement: assigning packets to streams, counts, delays, RFC 3550 jitter,
// and the per-call and per-run figures with their E-model ratings.
#include "report/streams.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cmath>
#include <map>

#include "kernel/csv.h"
#include "report/emodel.h"
#include "report/megaco_scan.h"

namespace kv::report {

namespace {

// Sequence numbers above this are not tracked for duplicates (a gateway sends one packet per
// tick, so real streams stay far below it).
constexpr std::int64_t kMaxTrackedSequence = std::int64_t{1} << 26;

// Each step, an addition, an xor with a right shift or a multiplication by an odd constant, can be
// undone modulo 2^64, so two different inputs never give the same 64-bit result.
std::uint64_t mix64(std::uint64_t z) {
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// The rating of one direction from its figures.
void rate(double delay_mean_ms, double interval_ms, double jitter_ms, double loss_percent,
          const VoiceOptions& options, double& r, double& mos) {
    // A NaN mean means that no packet of this direction arrived. The delay then counts as 0 and
    // the loss percentage alone pulls the rating down, instead of NaN spreading into R and MOS.
    const double network = std::isnan(delay_mean_ms) ? 0.0 : delay_mean_ms;
    // A jitter buffer option of 0 or more is used as given. A negative one sizes the buffer from
    // the measurement, as twice the jitter: 3 ms of jitter gives a 6 ms buffer.
    const double buffer = options.jitter_buffer_ms >= 0.0
                              ? options.jitter_buffer_ms
                              : (std::isnan(jitter_ms) ? 0.0 : 2.0 * jitter_ms);
    const double interval = std::isnan(interval_ms) ? 0.0 : interval_ms;
    r = emodel::r_factor(emodel::mouth_to_ear_ms(network, interval, buffer), loss_percent);
    mos = emodel::mos_of_r(r);
}

// The order is that of the cells built in streams_csv, so a column must be added or moved in both
// places at once.
constexpr std::string_view kStreamColumns[] = {
    "call",          "from",          "to",           "src_ip",        "dst_ip",
    "ssrc",          "start",         "end",          "packets_sent",  "packets_received",
    "lost",          "duplicated",    "reordered",    "delay_min_ms",  "delay_mean_ms",
    "delay_p50_ms",  "delay_p95_ms",  "delay_p99_ms", "delay_max_ms",  "jitter_ms",
    "jitter_max_ms", "r_factor",      "mos",          "loss_pct",      "seq_first",
    "seq_last",      "packet_interval_ms", "jitter_mean_ms", "lost_rfc3550",
    "seq_last_arrived",
};

// The address is held with its first octet in the top byte: 0x0A000001 gives 10.0.0.1.
std::string dotted(std::uint32_t ip) {
    return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xff) + "." +
           std::to_string((ip >> 8) & 0xff) + "." + std::to_string(ip & 0xff);
}

}  // namespace

// counts_ is a dense window over the bucket numbers: index 0 stands for bucket first_, and the
// window grows at either end on demand. With buckets 10 to 12 held, adding bucket 7 puts three
// zeros in front and sets first_ to 7.
void DelayHistogram::add_to_bucket(std::uint32_t bucket, std::uint64_t n) {
    if (counts_.empty()) {
        first_ = bucket;
        counts_.assign(1, 0);
    } else if (bucket < first_) {
        // The gap is computed from the old first_, so the insertion must come before first_ is
        // lowered.
        counts_.insert(counts_.begin(), first_ - bucket, 0);
        first_ = bucket;
    } else if (bucket - first_ >= counts_.size()) {
        // Here bucket is at least first_, so the unsigned subtraction cannot wrap.
        counts_.resize(bucket - first_ + 1, 0);
    }
    counts_[bucket - first_] += n;
    count_ += n;
}

// Bucket numbers are absolute, so histograms whose windows start at different places add up
// without loss: the merged percentiles are those of one histogram fed with both sets of samples.
void DelayHistogram::merge(const DelayHistogram& other) {
    for (std::size_t i = 0; i < other.counts_.size(); ++i) {
        if (other.counts_[i] != 0) {
            add_to_bucket(other.first_ + static_cast<std::uint32_t>(i), other.counts_[i]);
        }
    }
}

double DelayHistogram::percentile(double p) const {
    if (count_ == 0) {
        return StreamRecord::kNone;
    }
    // Nearest rank: the result is taken from the bucket holding the sample with this rank in
    // ascending order. With 10 samples, p = 95 gives 9.5, rounded up to rank 10, and p = 50 gives
    // rank 5.
    auto rank = static_cast<std::uint64_t>(std::ceil(p / 100.0 * static_cast<double>(count_)));
    // p = 0 would ask for rank 0, which no sample has. The upper bound makes sure that the loop
    // below stops inside counts_, whose entries add up to count_.
    rank = std::clamp<std::uint64_t>(rank, 1, count_);
    std::uint64_t seen = 0;
    std::size_t i = 0;
    for (; i < counts_.size(); ++i) {
        seen += counts_[i];
        if (seen >= rank) {
            break;
        }
    }
    // Back from window index to absolute bucket number. Bucket 0 is reported as exactly 0, not as
    // the middle of its range.
    const std::uint64_t b = first_ + i;
    if (b == 0) {
        return 0.0;
    }
    // A bucket number is the top 22 bits of a double: sign, exponent and the first 10 bits of the
    // fraction. Each power of two is thus split into 1024 buckets, and a middle is within about
    // 0.05 % of any normal value in its bucket. Bucket 1047552 starts at 1.0 and ends at
    // 1.0009765625, so it reports 1.00048828125.
    const double low = std::bit_cast<double>(b << 42);
    // Adding 1 may carry from the fraction into the exponent, which is still right: the last
    // bucket below 2.0 ends at exactly 2.0.
    const double high = std::bit_cast<double>((b + 1) << 42);
    return (low + high) / 2.0;
}

// NaN and infinity, the marks of a figure that was not measured, become an empty cell, so that a
// reader of the table does not take them for numbers.
std::string figure_cell(double value, int decimals) {
    if (!std::isfinite(value)) {
        return {};
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

std::span<const std::string_view> stream_columns() {
    return kStreamColumns;
}

// Writes a header and one row per stream, in the order given. A stream's call is an index into
// call_contexts and its nodes are indices into names; an index out of range, such as -1 for a
// stream without a call, leaves the cell empty.
std::string streams_csv(std::span<const StreamRecord> streams, std::span<const std::string> names,
                        std::span<const std::string> call_contexts) {
    std::string out;
    for (std::size_t i = 0; i < std::size(kStreamColumns); ++i) {
        out += i == 0 ? "" : ",";
        out += kStreamColumns[i];
    }
    out += '\n';
    const auto name = [&](int node) {
        return node >= 0 && static_cast<std::size_t>(node) < names.size() ? names[node]
                                                                           : std::string();
    };
    for (const StreamRecord& r : streams) {
        // Without an arrival there is no first or last sequence number, so those cells stay empty
        // rather than show a number that no packet had.
        const bool got = r.packets_received > 0;
        const std::string cells[] = {
            r.call >= 0 && static_cast<std::size_t>(r.call) < call_contexts.size()
                ? call_contexts[r.call]
                : std::string(),
            name(r.from),
            name(r.to),
            r.src_ip != 0 ? dotted(r.src_ip) : std::string(),
            r.dst_ip != 0 ? dotted(r.dst_ip) : std::string(),
            std::to_string(r.ssrc),
            figure_cell(r.start, 9),
            figure_cell(r.end, 9),
            std::to_string(r.packets_received + r.lost),
            std::to_string(r.packets_received),
            std::to_string(r.lost),
            std::to_string(r.duplicated),
            std::to_string(r.reordered),
            figure_cell(r.delay_min_ms, 6),
            figure_cell(r.delay_mean_ms, 6),
            figure_cell(r.delay_p50_ms, 6),
            figure_cell(r.delay_p95_ms, 6),
            figure_cell(r.delay_p99_ms, 6),
            figure_cell(r.delay_max_ms, 6),
            figure_cell(r.jitter_ms, 6),
            figure_cell(r.jitter_max_ms, 6),
            figure_cell(r.r_factor, 3),
            figure_cell(r.mos, 4),
            figure_cell(r.loss_percent(), 4),
            got ? std::to_string(r.seq_first) : std::string(),
            got ? std::to_string(r.seq_last) : std::string(),
            figure_cell(r.packet_interval_ms, 3),
            figure_cell(r.jitter_mean_ms, 6),
            got ? std::to_string(r.lost_rfc3550()) : std::string(),
            got ? std::to_string(r.seq_last_arrived) : std::string(),
        };
        // This catches a missing or extra cell, but not two cells swapped: the order has to be
        // checked by eye.
        static_assert(std::size(cells) == std::size(kStreamColumns));
        bool first = true;
        for (const std::string& cell : cells) {
            out += first ? "" : ",";
            first = false;
            append_csv_field(out, cell);
        }
        out += '\n';
    }
    return out;
}

namespace {
constexpr std::string_view kVoiceFigures[] = {
    "voice_streams",     "voice_calls_rated", "mos_mean",      "mos_min",
    "mos_worst_call",    "loss_mean_pct",     "delay_mean_ms", "delay_p95_ms",
    "jitter_ms",         "mos_threshold",     "calls_below_mos_threshold",
};
}  // namespace

std::span<const std::string_view> voice_figure_names() {
    return kVoiceFigures;
}

// Pairs each value with the name at the same index of kVoiceFigures. The assertion compares only
// the lengths, so both lists must be changed together.
std::vector<std::pair<std::string_view, double>> voice_figures(const RunVoiceSummary& s) {
    const double values[] = {
        static_cast<double>(s.streams), static_cast<double>(s.calls_rated),
        s.mos_mean,                      s.mos_min,
        s.mos_worst_call,                s.loss_mean_percent,
        s.delay_mean_ms,                 s.delay_p95_ms,
        s.jitter_ms,                     s.mos_threshold,
        static_cast<double>(s.calls_below_threshold),
    };
    static_assert(std::size(values) == std::size(kVoiceFigures));
    std::vector<std::pair<std::string_view, double>> out;
    for (std::size_t i = 0; i < std::size(values); ++i) {
        out.emplace_back(kVoiceFigures[i], values[i]);
    }
    return out;
}

std::vector<std::string> voice_figure_cells(
    std::span<const std::pair<std::string, double>> figures) {
    std::vector<std::string> cells;
    // Cells follow the order of kVoiceFigures whatever the order of the input. A name missing from
    // figures gives an empty cell, and of several entries with the same name the last one counts.
    for (const std::string_view name : kVoiceFigures) {
        std::string cell;
        for (const auto& [n, v] : figures) {
            if (n == name) {
                // Counts come out as integers, the rest with enough digits to compare runs.
                cell = std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15
                           ? std::to_string(static_cast<long long>(v))
                           : figure_cell(v, 6);
            }
        }
        cells.push_back(std::move(cell));
    }
    return cells;
}

// Parts without a measurement are left out. If every packet was lost, the line still has the mean
// loss but no delay.
std::string voice_summary_line(const RunVoiceSummary& s) {
    std::string line = "voice: " + std::to_string(s.streams) +
                       (s.streams == 1 ? " stream in " : " streams in ") +
                       std::to_string(s.calls_rated) +
                       (s.calls_rated == 1 ? " rated call" : " rated calls");
    if (s.calls_rated > 0) {
        line += ", MOS mean " + figure_cell(s.mos_mean, 2) + ", worst call " + s.worst_call +
                " at " + figure_cell(s.mos_worst_call, 2) + ", " +
                std::to_string(s.calls_below_threshold) + " below " +
                figure_cell(s.mos_threshold, 2);
    }
    if (std::isfinite(s.loss_mean_percent)) {
        line += "; mean loss " + figure_cell(s.loss_mean_percent, 2) + " %";
    }
    if (std::isfinite(s.delay_p95_ms)) {
        line += ", p95 delay " + figure_cell(s.delay_p95_ms, 3) + " ms";
    }
    return line;
}

std::uint32_t rtp_timestamp_of_wide_units(double units) {
    if (!std::isfinite(units)) {
        return 0;
    }
    // The value is reduced modulo 2^32 before the cast, since converting a double outside the
    // range of the integer type is undefined. 4294967297 gives 1. fmod keeps the sign of its
    // operand, so -1 stays -1 here and the next line lifts it to 4294967295.
    const double m = std::fmod(std::round(units), 4294967296.0);
    return static_cast<std::uint32_t>(m < 0 ? m + 4294967296.0 : m);
}

// Depends only on the two addresses and the ordinal, so the same run gives the same identifiers.
// The source fills the upper half of the key, so the two directions of a conversation have
// different keys. A hash of 0 is replaced by 1, so the result is never 0.
std::uint32_t stream_ssrc(std::uint32_t src_ip, std::uint32_t dst_ip, std::size_t ordinal) {
    const std::uint64_t key = (static_cast<std::uint64_t>(src_ip) << 32) | dst_ip;
    const auto h = static_cast<std::uint32_t>(mix64(mix64(key) ^ ordinal));
    return h != 0 ? h : 1;
}

// Both tables are indexed by receiving node. pair_of can extend pairs_of_receiver_ later, but
// latest_ keeps this size, which is why its users check the index first.
VoiceMeter::VoiceMeter(std::vector<std::uint32_t> ip_of_node) : ip_of_node_(std::move(ip_of_node)) {
    pairs_of_receiver_.resize(ip_of_node_.size());
    latest_.resize(ip_of_node_.size());
}

// Finds the pair among the senders already seen by this receiver, or creates it. to must be a real
// node index, not -1, since it selects the table entry.
VoiceMeter::Pair& VoiceMeter::pair_of(int from, int to) {
    const auto receiver = static_cast<std::size_t>(to);
    if (receiver >= pairs_of_receiver_.size()) {
        pairs_of_receiver_.resize(receiver + 1);
    }
    for (const std::size_t i : pairs_of_receiver_[receiver]) {
        if (pairs_[i].from == from) {
            return pairs_[i];
        }
    }
    // The index is taken before the pair is appended, so it is the position the new pair gets.
    pairs_of_receiver_[receiver].push_back(pairs_.size());
    Pair& pair = pairs_.emplace_back();
    pair.from = from;
    pair.to = to;
    return pair;
}

// position is the place in pair.streams, which stays sorted by send time. The index returned is
// the place in streams_, which is only appended to, so it stays valid for the life of the meter.
std::size_t VoiceMeter::open(Pair& pair, std::size_t position, std::int64_t seq, double send_time) {
    Stream s;
    StreamRecord& r = s.record;
    r.from = pair.from;
    r.to = pair.to;
    const auto ip = [this](int node) {
        return static_cast<std::size_t>(node) < ip_of_node_.size() ? ip_of_node_[node] : 0u;
    };
    r.src_ip = ip(pair.from);
    r.dst_ip = ip(pair.to);
    // The ordinal is the number of streams the pair had before this one, so it follows the order
    // of opening. A stream opened late but placed before others by send time still gets the next
    // ordinal, and the identifiers already given do not change.
    r.ssrc = stream_ssrc(r.src_ip, r.dst_ip, pair.streams.size());
    r.start = send_time;
    s.min_ts = s.max_ts = send_time;
    s.min_seq = s.max_seq = seq;
    const std::size_t index = streams_.size();
    streams_.push_back(std::move(s));
    // The pair's latest stream may change: its receiver looks it up again.
    if (static_cast<std::size_t>(pair.to) < latest_.size() && latest_[pair.to].from == pair.from) {
        // No sender is -1, so the next arrival takes the slower path and stores the latest stream
        // afresh. This matters when on_loss opens a stream, because on_loss does not touch latest_
        // itself: a later arrival could otherwise be added to the older stream.
        latest_[pair.to].from = -1;
    }
    pair.streams.insert(pair.streams.begin() + static_cast<std::ptrdiff_t>(position), index);
    return index;
}

// Within a stream send times and sequence numbers grow together; a packet joins the stream whose
// span of send times holds it, or extends a neighbour whose sequence numbers it continues, or
// opens a stream of its own.
std::size_t VoiceMeter::classify(Pair& pair, std::int64_t seq, double send_time) {
    std::vector<std::size_t>& v = pair.streams;
    if (v.empty()) {
        return open(pair, 0, seq, send_time);
    }
    // After the scan, j is the number of streams that began at or before send_time. It runs from
    // the back because new packets mostly belong near the end.
    std::size_t j = v.size();
    while (j > 0 && streams_[v[j - 1]].min_ts > send_time) {
        --j;
    }
    std::size_t chosen;
    // The packet was sent before every known stream. A number below the first stream's lowest
    // extends that stream backwards; any other number cannot belong to it, as numbers grow with
    // send time.
    if (j == 0) {
        if (seq >= streams_[v[0]].min_seq) {
            return open(pair, 0, seq, send_time);
        }
        chosen = v[0];
    } else if (send_time <= streams_[v[j - 1]].max_ts || seq > streams_[v[j - 1]].max_seq) {
        chosen = v[j - 1];
    } else if (j < v.size() && seq < streams_[v[j]].min_seq) {
        // The packet lies in the gap between two streams and does not continue the earlier one.
        // Say one stream has numbers 0 to 50 and ends at 2 s, and the next starts at 5 s with
        // number 3. Number 2 sent at 4.98 s joins the later stream, whereas number 60 would have
        // extended the earlier one.
        chosen = v[j];
    } else {
        // The numbers fit neither neighbour, as when a sender starts again from 0 after a pause.
        // Inserting at j keeps the pair's streams sorted by send time.
        return open(pair, j, seq, send_time);
    }
    // Lost packets widen these spans too, because on_loss also comes through here. The stream's
    // start is therefore its earliest known send, whether or not that packet arrived.
    Stream& s = streams_[chosen];
    s.min_ts = std::min(s.min_ts, send_time);
    s.max_ts = std::max(s.max_ts, send_time);
    s.min_seq = std::min(s.min_seq, seq);
    s.max_seq = std::max(s.max_seq, seq);
    s.record.start = std::min(s.record.start, send_time);
    return chosen;
}

std::size_t VoiceMeter::on_arrival(int from, int to, std::int64_t seq, double send_time,
                                   double arrival_time) {
    // Null for a receiver beyond the nodes given to the constructor; such packets are still
    // measured, only without the shortcut.
    Latest* latest = static_cast<std::size_t>(to) < latest_.size() ? &latest_[to] : nullptr;
    std::size_t index;
    // The common case first: the next packet of the pair's latest stream.
    if (latest != nullptr && latest->from == from && send_time > streams_[latest->stream].max_ts &&
        seq > streams_[latest->stream].max_seq) {
        index = latest->stream;
        // Only the upper ends move: a packet later and higher than both maxima cannot lower the
        // minima.
        streams_[index].max_ts = send_time;
        streams_[index].max_seq = seq;
    } else {
        Pair* found = nullptr;
        if (static_cast<std::size_t>(to) < pairs_of_receiver_.size()) {
            for (const std::size_t i : pairs_of_receiver_[to]) {
                if (pairs_[i].from == from) {
                    found = &pairs_[i];
                    break;
                }
            }
        }
        Pair& pair = found != nullptr ? *found : pair_of(from, to);
        // The same test against the pair's newest stream, for when packets from several senders
        // alternate at one receiver. The comparisons are strict, so a second copy of the newest
        // packet goes to classify, which finds it inside the stream's span.
        if (!pair.streams.empty() && send_time > streams_[pair.streams.back()].max_ts &&
            seq > streams_[pair.streams.back()].max_seq) {
            index = pair.streams.back();
            streams_[index].max_ts = send_time;
            streams_[index].max_seq = seq;
        } else {
            index = classify(pair, seq, send_time);
        }
        if (latest != nullptr) {
            *latest = Latest{from, pair.streams.back()};
        }
    }
    Stream& s = streams_[index];
    bool duplicate = false;
    // One bit per sequence number: number 130 is bit 2 of word 2. Numbers outside the tracked
    // range are never taken for duplicates and count as received each time.
    if (seq >= 0 && seq < kMaxTrackedSequence) {
        const auto word = static_cast<std::size_t>(seq >> 6);
        if (word >= s.seen.size()) {
            // At least doubling the size keeps the cost of growth small when the numbers rise one
            // by one.
            s.seen.resize(std::max(word + 1, s.seen.size() * 2), 0);
        }
        const std::uint64_t bit = std::uint64_t{1} << (seq & 63);
        duplicate = (s.seen[word] & bit) != 0;
        s.seen[word] |= bit;
    }
    // A second copy does not count as received and leaves the delay figures alone. It is still an
    // arrival, so the last number arrived, the reordering count, the last arrival time and the
    // jitter below include it.
    if (duplicate) {
        ++s.duplicated;
    } else {
        const double delay_ms = (arrival_time - send_time) * 1000.0;
        if (s.received == 0) {
            s.delay_min = s.delay_max = delay_ms;
            s.seq_first = s.seq_last = s.seq_first_arrived = seq;
        } else {
            s.delay_min = std::min(s.delay_min, delay_ms);
            s.delay_max = std::max(s.delay_max, delay_ms);
            s.seq_first = std::min(s.seq_first, seq);
            s.seq_last = std::max(s.seq_last, seq);
        }
        ++s.received;
        s.delay_sum += delay_ms;
        s.delays.add(delay_ms);
    }
    s.seq_last_arrived = seq;
    // Reordered means sent before a packet that has already arrived. Sends at 1.00, 1.02 and 1.04
    // s that arrive as 1.00, 1.04, 1.02 count one. max_ts would not do here, since it already
    // includes this packet and also lost ones.
    if (send_time < s.max_arrived_ts) {
        ++s.reordered;
    }
    s.max_arrived_ts = std::max(s.max_arrived_ts, send_time);
    s.last_arrival = std::max(s.last_arrival, arrival_time);
    // The estimate depends on the packet before, so packets must be passed in the order in which
    // they arrive.
    s.jitter.add(rtp_timestamp(send_time), arrival_time);
    return index;
}

// A loss is assigned by the same rules as an arrival and may open a stream, so a stream whose
// packets were all lost still gets a record.
std::size_t VoiceMeter::on_loss(int from, int to, std::int64_t seq, double send_time) {
    const std::size_t index = classify(pair_of(from, to), seq, send_time);
    StreamRecord& r = streams_[index].record;
    ++r.lost;
    // The last lost send stands as the stream's end only provisionally: finish() replaces it with
    // the last arrival if there was one.
    r.end = std::isnan(r.end) ? send_time : std::max(r.end, send_time);
    return index;
}

// Works on copies of the records and changes nothing in the meter. The steps build on each other:
// stream figures first, then the assignment to calls, then the two directions of each call, and
// last the run summary.
VoiceResults VoiceMeter::finish(std::span<const CallParties> calls,
                                std::span<const double> packet_interval_ms,
                                const VoiceOptions& options) const {
    VoiceResults out;
    out.streams.reserve(streams_.size());
    const auto interval_of = [&](int node) {
        return static_cast<std::size_t>(node) < packet_interval_ms.size()
                   ? packet_interval_ms[node]
                   : StreamRecord::kNone;
    };
    DelayHistogram all_delays;
    for (const Stream& s : streams_) {
        StreamRecord r = s.record;
        r.packets_received = s.received;
        r.duplicated = s.duplicated;
        r.reordered = s.reordered;
        r.packets_sent = r.packets_received + r.lost;
        if (s.received + s.duplicated > 0) {
            r.end = s.last_arrival;  // the last send of a lost packet counts only without arrivals
        }
        if (r.packets_received > 0) {
            r.delay_min_ms = s.delay_min;
            r.delay_max_ms = s.delay_max;
            r.seq_first = s.seq_first;
            r.seq_last = s.seq_last;
            r.seq_first_arrived = s.seq_first_arrived;
            r.seq_last_arrived = s.seq_last_arrived;
            r.delay_mean_ms = s.delay_sum / static_cast<double>(r.packets_received);
            // A bucket's middle can lie outside the samples: the true extremes bound it.
            r.delay_p50_ms = std::clamp(s.delays.percentile(50.0), r.delay_min_ms, r.delay_max_ms);
            r.delay_p95_ms = std::clamp(s.delays.percentile(95.0), r.delay_min_ms, r.delay_max_ms);
            r.delay_p99_ms = std::clamp(s.delays.percentile(99.0), r.delay_min_ms, r.delay_max_ms);
            r.jitter_ms = s.jitter.jitter_ms();
            r.jitter_max_ms = s.jitter.max_jitter_ms();
            r.jitter_mean_ms = s.jitter.mean_jitter_ms();
            all_delays.merge(s.delays);
        }
        // The packet interval is a property of the sender, so it is looked up by from.
        r.packet_interval_ms = interval_of(r.from);
        if (r.packets_sent > 0) {
            rate(r.delay_mean_ms, r.packet_interval_ms, r.jitter_ms, r.loss_percent(), options,
                 r.r_factor, r.mos);
        }
        out.streams.push_back(std::move(r));
    }

    // Streams to calls: the latest call of the same two parties that began at or before the
    // stream's first send (else the earliest call of those parties).
    std::map<std::pair<int, int>, std::vector<std::size_t>> calls_of_parties;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const CallParties& c = calls[i];
        // A call with an unknown party cannot be matched to streams. The key puts the smaller node
        // first, so a call from 7 to 3 and the streams of both its directions all meet at (3, 7).
        if (c.caller >= 0 && c.callee >= 0) {
            calls_of_parties[{std::min(c.caller, c.callee), std::max(c.caller, c.callee)}]
                .push_back(i);
        }
    }
    for (StreamRecord& r : out.streams) {
        const auto it = calls_of_parties.find({std::min(r.from, r.to), std::max(r.from, r.to)});
        if (it == calls_of_parties.end()) {
            continue;
        }
        // The first call is the fallback for a stream that began before all of them, which makes
        // it the earliest only if calls are in order of start. With calls at 10 s and 50 s, a
        // stream starting at 49.9 s goes to the first, one at 50.2 s to the second and one at 5 s
        // to the first.
        std::size_t chosen = it->second.front();
        for (const std::size_t i : it->second) {
            if (calls[i].start <= r.start && calls[i].start >= calls[chosen].start) {
                chosen = i;
            }
        }
        r.call = static_cast<int>(chosen);
    }

    out.calls.resize(calls.size());
    // Sums and extremes over all streams of one direction of a call. The infinities let the first
    // stream with arrivals set every extreme.
    struct Gather {
        double delay_sum = 0.0;
        double last_start = -std::numeric_limits<double>::infinity();
        double delay_min = std::numeric_limits<double>::infinity();
        double delay_max = -std::numeric_limits<double>::infinity();
        DelayHistogram delays;
    };
    std::vector<std::array<Gather, 2>> gather(calls.size());
    for (std::size_t k = 0; k < out.streams.size(); ++k) {
        const StreamRecord& r = out.streams[k];
        if (r.call < 0) {
            continue;
        }
        const bool forward = r.from == calls[r.call].caller;
        DirectionVoice& d = forward ? out.calls[r.call].caller_to_callee
                                    : out.calls[r.call].callee_to_caller;
        Gather& g = gather[r.call][forward ? 0 : 1];
        d.packets_sent += r.packets_sent;
        d.packets_received += r.packets_received;
        d.lost += r.lost;
        if (r.packets_received > 0) {
            // streams_[k] is the source of out.streams[k], so out.streams must not be sorted or
            // filtered before the last loop that uses both.
            g.delay_sum += streams_[k].delay_sum;
            g.delays.merge(streams_[k].delays);
            g.delay_min = std::min(g.delay_min, r.delay_min_ms);
            g.delay_max = std::max(g.delay_max, r.delay_max_ms);
            // Jitter is not averaged over streams: the direction takes the value of its
            // latest-starting stream with arrivals, while the maximum covers all of them.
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
        for (int side = 0; side < 2; ++side) {
            DirectionVoice& d = side == 0 ? cv.caller_to_callee : cv.callee_to_caller;
            Gather& g = gather[i][side];
            if (!d.measured()) {
                continue;
            }
            // Losses are pooled by packet, so a long stream weighs more than a short one. Streams
            // with 1 of 10 and 0 of 90 lost give 1 %, not the 5 % a mean of the two would give.
            d.loss_percent =
                100.0 * static_cast<double>(d.lost) / static_cast<double>(d.packets_sent);
            if (d.packets_received > 0) {
                d.delay_mean_ms = g.delay_sum / static_cast<double>(d.packets_received);
                d.delay_p95_ms = std::clamp(g.delays.percentile(95.0), g.delay_min, g.delay_max);
            }
            const int sender = side == 0 ? calls[i].caller : calls[i].callee;
            rate(d.delay_mean_ms, interval_of(sender), d.jitter_ms, d.loss_percent, options,
                 d.r_factor, d.mos);
            // The call is rated by its worse direction. One good direction does not hide a bad
            // one.
            if (std::isnan(cv.r_factor) || d.r_factor < cv.r_factor) {
                cv.r_factor = d.r_factor;
            }
        }
        cv.mos = emodel::mos_of_r(cv.r_factor);
    }

    RunVoiceSummary& sum = out.summary;
    sum.mos_threshold = options.mos_threshold;
    sum.streams = out.streams.size();
    double mos_total = 0.0;
    for (std::size_t i = 0; i < out.calls.size(); ++i) {
        const CallVoice& cv = out.calls[i];
        if (std::isnan(cv.mos)) {
            continue;
        }
        ++sum.calls_rated;
        mos_total += cv.mos;
        // On a tie the call listed first stays the worst one.
        if (std::isnan(sum.mos_worst_call) || cv.mos < sum.mos_worst_call) {
            sum.mos_worst_call = cv.mos;
            sum.worst_call = calls[i].context;
        }
        // A call exactly at the threshold is not counted as below it.
        if (cv.mos < options.mos_threshold) {
            ++sum.calls_below_threshold;
        }
    }
    if (sum.calls_rated > 0) {
        sum.mos_mean = mos_total / static_cast<double>(sum.calls_rated);
    }
    double loss_total = 0.0;
    std::size_t loss_streams = 0;
    for (const StreamRecord& r : out.streams) {
        // The minimum over single streams, including those that belong to no call. It can
        // therefore differ from the worst call, whose figures are pooled per direction.
        if (!std::isnan(r.mos) && (std::isnan(sum.mos_min) || r.mos < sum.mos_min)) {
            sum.mos_min = r.mos;
        }
        if (r.packets_sent > 0) {
            // Here each stream weighs the same whatever its length, unlike the pooled loss of a
            // call.
            loss_total += r.loss_percent();
            ++loss_streams;
        }
    }
    if (loss_streams > 0) {
        sum.loss_mean_percent = loss_total / static_cast<double>(loss_streams);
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
        // The mean delay is weighted by packet, the mean jitter by stream.
        sum.delay_mean_ms = delay_total / static_cast<double>(received);
        sum.jitter_ms = jitter_total / static_cast<double>(jitter_streams);
    }
    if (all_delays.count() > 0) {
        // Taken from the merged histogram of the whole run, since percentiles of single streams
        // cannot be averaged into one of the run. A non-empty histogram means that some stream had
        // arrivals, so run_min and run_max are finite and in order, as clamp requires.
        sum.delay_p95_ms = std::clamp(all_delays.percentile(95.0), run_min, run_max);
    }
    return out;
}

}  // namespace kv::report
