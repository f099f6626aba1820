// Per-stream voice measurement: assigning packets to streams (and their SSRCs), counts, delays,
// RFC 3550 jitter and late packets of a fixed jitter buffer.
#include "report/streams.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <map>
#include <type_traits>


namespace kv::report {

namespace {

// Sorts voice packets into streams and does the less frequent steps of measuring them. An arrival
// that does not continue its receiver's latest stream comes through find_stream, a loss through
// on_loss; classify then joins, extends or opens a stream where no shortcut fits. Streams are
// referred to by their index in streams_, because records move when that vector grows, and each
// pair lists its indices by send time. latest_ remembers one stream per receiver and must be reset
// when a new stream may replace it.
std::uint64_t mix64(std::uint64_t z) {
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

}  // namespace

// The source fills the key's high half, so the two directions of a call have different keys. The
// ordinal enters between two mixing rounds, and a result of 0 becomes 1.
std::uint32_t stream_ssrc(std::uint32_t src_ip, std::uint32_t dst_ip, std::size_t ordinal) {
    const std::uint64_t key = (static_cast<std::uint64_t>(src_ip) << 32) | dst_ip;
    const auto h = static_cast<std::uint32_t>(mix64(mix64(key) ^ ordinal));
    return h != 0 ? h : 1;
}

VoiceMeter::VoiceMeter(std::vector<std::uint32_t> ip_of_node, double jitter_buffer_ms)
    : ip_of_node_(std::move(ip_of_node)), fixed_buffer_ms_(jitter_buffer_ms) {
    // A stream keeps a pointer into its histogram's storage: moving it keeps that storage, and
    // the vector of streams must move (not copy) its records when it grows.
    static_assert(std::is_nothrow_move_constructible_v<Stream>);
    // A negative delay leaves the limit at infinity, so no arrival counts as late while running. A
    // delay of 40 gives a limit of 40.000001 ms.
    if (fixed_buffer_ms_ >= 0.0) {
        late_after_ms_ = fixed_buffer_ms_ + kLateToleranceMs;
    }
    pairs_of_receiver_.resize(ip_of_node_.size());
    latest_.resize(ip_of_node_.size());
}

// The reference holds only until another pair is added, since pairs_ may then reallocate.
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
    // The size before emplace_back is the index the new pair will get.
    pairs_of_receiver_[receiver].push_back(pairs_.size());
    Pair& pair = pairs_.emplace_back();
    pair.from = from;
    pair.to = to;
    return pair;
}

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
    // The ordinal is the number of streams the pair already has, not the position: a stream
    // inserted before others leaves their SSRCs unchanged.
    r.ssrc = stream_ssrc(r.src_ip, r.dst_ip, pair.streams.size());
    r.start = send_time;
    s.min_ts = s.max_ts = send_time;
    s.min_seq = s.max_seq = seq;
    const std::size_t index = streams_.size();
    streams_.push_back(std::move(s));
    // The pair's latest stream may change: its receiver looks it up again.
    if (static_cast<std::size_t>(pair.to) < latest_.size() && latest_[pair.to].from == pair.from) {
        // No sender is -1, so the next arrival goes to find_stream, which fills the entry again. A
        // loss can open a stream too, and on_loss does not refresh the entry itself.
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
    // Scans from the newest stream back. Afterwards j is the number of streams that begin at or
    // before send_time, and also the place where a new one would go.
    std::size_t j = v.size();
    while (j > 0 && streams_[v[j - 1]].min_ts > send_time) {
        --j;
    }
    std::size_t chosen;
    if (j == 0) {
        // Sent before every known stream: it can only extend the first one backwards, which needs
        // a lower sequence number.
        if (seq >= streams_[v[0]].min_seq) {
            return open(pair, 0, seq, send_time);
        }
        chosen = v[0];
    } else if (send_time <= streams_[v[j - 1]].max_ts || seq > streams_[v[j - 1]].max_seq) {
        chosen = v[j - 1];
    } else if (j < v.size() && seq < streams_[v[j]].min_seq) {
        chosen = v[j];
    } else {
        // Example: one stream spans 10 to 20 s with numbers 1 to 500, the next starts at 30 s with
        // 1. A packet sent at 25 s with number 501 extends the first; with number 1 it fits
        // neither and opens a stream between them.
        return open(pair, j, seq, send_time);
    }
    Stream& s = streams_[chosen];
    s.min_ts = std::min(s.min_ts, send_time);
    s.max_ts = std::max(s.max_ts, send_time);
    s.min_seq = std::min(s.min_seq, seq);
    s.max_seq = std::max(s.max_seq, seq);
    s.record.start = std::min(s.record.start, send_time);
    return chosen;
}

std::size_t VoiceMeter::find_stream(int from, int to, std::int64_t seq, double send_time) {
    Latest* latest = static_cast<std::size_t>(to) < latest_.size() ? &latest_[to] : nullptr;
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
    std::size_t index;
    // The test on_arrival makes, now on this pair's own latest stream: it succeeds when several
    // senders take turns at one receiver. The minima need no update, as both values grow.
    if (!pair.streams.empty() && send_time > streams_[pair.streams.back()].max_ts &&
        seq > streams_[pair.streams.back()].max_seq) {
        index = pair.streams.back();
        streams_[index].max_ts = send_time;
        streams_[index].max_seq = seq;
    } else {
        index = classify(pair, seq, send_time);
    }
    // Stores the pair's latest stream, not the one just chosen, so a straggler of an older stream
    // does not displace it.
    if (latest != nullptr) {
        *latest = Latest{from, pair.streams.back()};
    }
    return index;
}

void VoiceMeter::take_word(Stream& s, std::int32_t word) {
    // The recent word goes back to the bitmap, this one comes out of it.
    if (s.recent_word >= 0) {
        s.seen[static_cast<std::size_t>(s.recent_word)] = s.recent_bits;
    }
    const auto w = static_cast<std::size_t>(word);
    // Growing to at least double keeps resizes few: with 4 words, word 4 makes 8 and word 20 makes
    // 21. New words are 0, nothing received.
    if (w >= s.seen.size()) {
        s.seen.resize(std::max(w + 1, s.seen.size() * 2), 0);
    }
    s.recent_word = word;
    s.recent_bits = s.seen[w];
}

void VoiceMeter::keep_untracked(Stream& s, std::int64_t seq) {
    s.untracked_min = std::min(s.untracked_min, seq);
    s.untracked_max = std::max(s.untracked_max, seq);
}

// Runs when the bucket lies outside the counters on_arrival can reach directly, as for a stream's
// first delay. Adding a sample may move or widen the storage, so the pointer and range are read
// again afterwards.
void VoiceMeter::count_delay(Stream& s, double delay_ms) {
    s.delays.add(delay_ms);
    s.counts = s.delays.counters();
    s.counts_first = s.delays.first_bucket();
    s.counts_size = static_cast<std::uint32_t>(s.delays.buckets());
}

// Searches from each end for the first word with a bit set, taking recent_bits for the word whose
// copy in seen may be stale. If only bit 3 of word 2 is set, both ends are 2 * 64 + 3 = 131. With
// nothing received, low stays above high.
std::pair<std::int64_t, std::int64_t> VoiceMeter::Stream::received_span() const {
    std::int64_t low = untracked_min;
    std::int64_t high = untracked_max;
    for (std::size_t w = 0; w < seen.size(); ++w) {
        const std::uint64_t bits =
            static_cast<std::int64_t>(w) == recent_word ? recent_bits : seen[w];
        if (bits != 0) {
            low = std::min(low, static_cast<std::int64_t>(w * 64 + std::countr_zero(bits)));
            break;
        }
    }
    for (std::size_t w = seen.size(); w > 0; --w) {
        const std::uint64_t bits =
            static_cast<std::int64_t>(w - 1) == recent_word ? recent_bits : seen[w - 1];
        if (bits != 0) {
            high = std::max(high,
                            static_cast<std::int64_t>((w - 1) * 64 + 63 - std::countl_zero(bits)));
            break;
        }
    }
    return {low, high};
}

std::size_t VoiceMeter::on_loss(int from, int to, std::int64_t seq, double send_time) {
    // A lost packet widens the span like an arrival and may open a stream, so a stream can exist
    // with no packet received.
    const std::size_t index = classify(pair_of(from, to), seq, send_time);
    ++streams_[index].record.lost;
    return index;
}

}  // namespace kv::report
