// The event list: an array-backed 4-ary heap of small value records (half the depth of a binary
// heap, and the four children of a node share a cache line or two).
//
// Invariant: events run in (time, insertion sequence) order, so events scheduled for the same
// time run first-in first-out. The sequence number grows by one per schedule and is never reused.
// Times are finite and >= 0 (the kernel validates every delay); such doubles order like their
// bit patterns, so the pair compares as one 128-bit unsigned key.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

struct Packet;

namespace kv::detail {

struct Event {
    double time;
    std::uint64_t seq;
    std::uint32_t proc;
    std::int16_t type;    // interrupt type (OPC_INTRPT_*) or a kernel-internal kind
    std::int16_t stream;  // input stream of an arrival, -1 otherwise
    union {
        Packet* pk;       // arrival: the packet
        std::uint64_t k;  // regular interrupt: its ordinal; script send: its index
    };
};

class EventList {
public:
    bool empty() const { return heap_.empty(); }
    std::size_t size() const { return heap_.size(); }
    const Event& top() const { return heap_.front(); }
    std::uint64_t scheduled() const { return next_seq_; }
    void reserve(std::size_t n) { heap_.reserve(n); }

    // Stamps the event with the next sequence number and inserts it.
    void push(const Event& event) {
        Event e = event;
        e.seq = next_seq_++;
        if (!(e.time > 0.0)) {
            e.time = 0.0;  // -0.0 would order after every positive time
        }
        const Key k = key(e);
        std::size_t i = heap_.size();
        heap_.push_back(e);
        while (i > 0) {
            const std::size_t parent = (i - 1) / kArity;
            if (!(k < key(heap_[parent]))) {
                break;
            }
            heap_[i] = heap_[parent];
            i = parent;
        }
        heap_[i] = e;
    }

    Event pop() {
        const Event result = heap_.front();
        const Event last = heap_.back();
        heap_.pop_back();
        const std::size_t n = heap_.size();
        if (n > 0) {
            const Key last_key = key(last);
            std::size_t i = 0;
            for (;;) {
                const std::size_t first = kArity * i + 1;
                if (first >= n) {
                    break;
                }
                // The least of up to four children, chosen without branches.
                std::size_t child = first;
                Key best = key(heap_[first]);
                const std::size_t end = first + kArity < n ? first + kArity : n;
                for (std::size_t c = first + 1; c < end; ++c) {
                    const Key k = key(heap_[c]);
                    const bool less = k < best;
                    best = less ? k : best;
                    child = less ? c : child;
                }
                if (!(best < last_key)) {
                    break;
                }
                heap_[i] = heap_[child];
                i = child;
            }
            heap_[i] = last;
        }
        return result;
    }

    // Visits every pending event (teardown: the packets they carry).
    template <class F>
    void for_each(F&& f) const {
        for (const Event& e : heap_) {
            f(e);
        }
    }

private:
    static constexpr std::size_t kArity = 4;

#if defined(__SIZEOF_INT128__)
    using Key = unsigned __int128;
    static Key key(const Event& e) {
        return (static_cast<Key>(std::bit_cast<std::uint64_t>(e.time)) << 64) | e.seq;
    }
#else
    // Targets without a 128-bit integer (32-bit ones): the same order, compared in two steps.
    struct Key {
        std::uint64_t time_bits;
        std::uint64_t seq;
        friend bool operator<(const Key& a, const Key& b) {
            return a.time_bits < b.time_bits || (a.time_bits == b.time_bits && a.seq < b.seq);
        }
    };
    static Key key(const Event& e) { return Key{std::bit_cast<std::uint64_t>(e.time), e.seq}; }
#endif

    std::vector<Event> heap_;
    std::uint64_t next_seq_ = 0;
};

}  // namespace kv::detail
