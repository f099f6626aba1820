// The event list: events grouped into first-in first-out buckets of one time each, the buckets
// ordered by a 4-ary heap.
//
// Invariant: events run in (time, insertion sequence) order, so events scheduled for the same
// time run first-in first-out. The sequence number grows by one per schedule and is never reused.
// Times are finite and >= 0 (the kernel validates every delay); such doubles order like their
// bit patterns, so a bucket's (time, first sequence) pair compares as one 128-bit unsigned key
// (in two 64-bit steps on targets without a 128-bit integer).
//
// Why buckets: nodes that tick at a common interval, and the packets they send over links of
// equal rate and delay, make hundreds of events share each time. Appending to a bucket and
// taking from its front cost a few instructions; only a new time costs a heap operation.
// How equal times stay in order: a push goes to the newest bucket of its time, found through a
// small two-way table indexed by the time's bits. A new bucket is opened only when neither way
// of its time's set holds an open bucket of that time, and it then takes one of the ways; so a
// way that holds an open bucket of a time holds the newest bucket of it, and when neither does
// (other times took the ways), the push opens a newer bucket for the time. Before the table, a
// push looks at the times of the last two slow pushes (last_), each with the newest bucket of
// its time: ticks and the arrivals they cause alternate between two or three times, so most
// pushes find their bucket there without a hash. Every event of an
// older bucket was scheduled before the first event of a newer bucket of the same time, so
// ordering buckets by (time, first sequence) orders all events by (time, sequence).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct Packet;

namespace kv::detail {

// 24 bytes: the insertion sequence lives in the bucket's heap key (events of a bucket are in
// sequence order by position), not in each event.
struct Event {
    double time;
    std::uint32_t proc;
    std::int16_t type;    // interrupt type (OPC_INTRPT_*) or a kernel-internal kind
    std::int16_t stream;  // input stream of an arrival, -1 otherwise
    union {
        Packet* pk;       // arrival: the packet
        std::uint64_t k;  // regular interrupt: its ordinal; self interrupt: its code
    };
};

class EventList {
public:
    EventList() = default;
    // It points into its own bucket table (top_).
    EventList(const EventList&) = delete;
    EventList& operator=(const EventList&) = delete;

    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    // The next event; the list must not be empty.
    const Event& top() const {
        const Bucket& b = *top_;
        return b.items[b.head];
    }
    // The next event (top()) and those after it in its bucket, in the order they run: a cheap look
    // ahead that never searches other buckets. Empty when the list is; valid until the next push
    // or pop.
    std::span<const Event> following() const {
        if (heap_.empty()) {
            return {};
        }
        const Bucket& b = buckets_[heap_.front().bucket];
        return {b.items.get() + b.head, b.size - b.head};
    }
    std::uint64_t scheduled() const { return next_seq_; }
    void reserve(std::size_t n) { heap_.reserve(n); }

    // Gives the event the next sequence number and inserts it. The common case (the time of one
    // of the last two pushes, whose bucket has room) makes no call and no hash; push_slow does
    // the rest. The event is read and written field by field, never copied as a block: a caller
    // has just stored its fields one by one, and a wider load of them (a vector copy) would wait
    // for those stores to retire instead of taking their values on the way.
    [[gnu::always_inline]] void push(const Event& event) {
        const std::uint64_t seq = next_seq_++;
        // -0.0 would order after every positive time
        const double time = event.time > 0.0 ? event.time : 0.0;
        const std::uint32_t proc = event.proc;
        const std::int16_t type = event.type;
        const std::int16_t stream = event.stream;
        const std::uint64_t payload = event.k;
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(time);
        for (const Last& l : last_) {
            if (l.bits == bits) {
                Bucket& b = buckets_[l.bucket];
                if (b.size == b.capacity) {
                    break;
                }
                store(b.items[b.size++], time, proc, type, stream, payload);
                ++count_;
                return;
            }
        }
        push_slow(bits, proc, type, stream, payload, seq);
    }

    // Takes the next event; the list must not be empty.
    [[gnu::always_inline]] Event pop() {
        const std::uint32_t index = top_index_;
        Bucket& b = *top_;
        const Event result = b.items[b.head++];
        --count_;
        if (b.head == b.size) {
            close_bucket(index);
        }
        return result;
    }

    // Visits every pending event (teardown: the packets they carry).
    template <class F>
    void for_each(F&& f) const {
        for (const Bucket& b : buckets_) {
            if (b.live) {
                for (std::size_t i = b.head; i < b.size; ++i) {
                    f(b.items[i]);
                }
            }
        }
    }

private:
    static constexpr std::size_t kArity = 4;
    static constexpr std::size_t kRecentSets = 64;

#if defined(__SIZEOF_INT128__)
    using Key = unsigned __int128;
    static Key make_key(std::uint64_t time_bits, std::uint64_t seq) {
        return (static_cast<Key>(time_bits) << 64) | seq;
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
    static Key make_key(std::uint64_t time_bits, std::uint64_t seq) { return Key{time_bits, seq}; }
#endif

    // Events [head, size) of items are pending; the storage is kept when the bucket is reused.
    struct Bucket {
        std::uint64_t time_bits = 0;
        std::unique_ptr<Event[]> items;
        std::size_t capacity = 0;
        std::size_t size = 0;
        std::size_t head = 0;  // next event to take
        bool live = false;
    };

    struct HeapEntry {
        Key key;  // (time bits, sequence of the bucket's first event)
        std::uint32_t bucket;
    };

    static constexpr std::uint32_t kNone = 0xffffffffu;

    // Two ways per set, so that the two or three times in use at once do not evict each other.
    struct RecentSet {
        std::array<std::uint32_t, 2> way{kNone, kNone};
        std::uint8_t next = 0;
    };

    // Nearby times differ in a few middle bits of their patterns: mix every bit into the index.
    static std::size_t recent_set(std::uint64_t bits) {
        bits ^= bits >> 33;
        bits *= 0xff51afd7ed558ccdULL;
        bits ^= bits >> 33;
        return static_cast<std::size_t>(bits & (kRecentSets - 1));
    }

    bool holds_open(std::uint32_t index) const {
        return index < buckets_.size() && buckets_[index].live;
    }
    bool holds(std::uint32_t index, std::uint64_t bits) const {
        return holds_open(index) && buckets_[index].time_bits == bits;
    }

    static void store(Event& d, double time, std::uint32_t proc, std::int16_t type,
                      std::int16_t stream, std::uint64_t payload) {
        d.time = time;
        d.proc = proc;
        d.type = type;
        d.stream = stream;
        d.k = payload;
    }

    // The push of an event whose time is not one of the last two pushes' or whose bucket is full.
    // The bucket it goes to is the newest of its time, and becomes the most recent of last_.
    [[gnu::noinline]] void push_slow(std::uint64_t bits, std::uint32_t proc, std::int16_t type,
                                     std::int16_t stream, std::uint64_t payload,
                                     std::uint64_t seq) {
        RecentSet& set = recent_[recent_set(bits)];
        std::uint32_t recent;
        if (holds(set.way[0], bits)) {
            recent = set.way[0];
        } else if (holds(set.way[1], bits)) {
            recent = set.way[1];
        } else {
            // The way that holds no open bucket, else the one not filled last time.
            const int victim = !holds_open(set.way[0]) ? 0 : !holds_open(set.way[1]) ? 1 : set.next;
            recent = open_bucket(bits, seq);
            set.way[victim] = recent;
            set.next = static_cast<std::uint8_t>(1 - victim);
        }
        Bucket& b = buckets_[recent];
        if (b.size == b.capacity) {
            const std::size_t grown = b.capacity < 8 ? 8 : 2 * b.capacity;
            auto items = std::make_unique_for_overwrite<Event[]>(grown);
            std::copy(b.items.get() + b.head, b.items.get() + b.size, items.get() + b.head);
            b.items = std::move(items);
            b.capacity = grown;
        }
        store(b.items[b.size++], std::bit_cast<double>(bits), proc, type, stream, payload);
        ++count_;
        remember(bits, recent);
    }

    // The newest bucket of a time, for the next pushes of that time (the older entry goes).
    void remember(std::uint64_t bits, std::uint32_t bucket) {
        if (last_[0].bits == bits) {
            last_[0].bucket = bucket;
            return;
        }
        last_[1] = last_[0];
        last_[0] = Last{bits, bucket};
    }

    std::uint32_t open_bucket(std::uint64_t bits, std::uint64_t first_seq) {
        std::uint32_t index;
        if (!free_.empty()) {
            index = free_.back();
            free_.pop_back();
        } else {
            index = static_cast<std::uint32_t>(buckets_.size());
            buckets_.emplace_back();
        }
        Bucket& b = buckets_[index];
        b.time_bits = bits;
        b.head = 0;
        b.live = true;
        heap_push(HeapEntry{make_key(bits, first_seq), index});
        return index;
    }

    // Retires the drained bucket at the top of the heap.
    void close_bucket(std::uint32_t index) {
        for (Last& l : last_) {
            if (l.bucket == index) {
                l = Last{};
            }
        }
        Bucket& b = buckets_[index];
        b.size = 0;
        b.head = 0;
        b.live = false;
        free_.push_back(index);
        heap_pop();
    }

    void heap_push(const HeapEntry& entry) {
        std::size_t i = heap_.size();
        heap_.push_back(entry);
        while (i > 0) {
            const std::size_t parent = (i - 1) / kArity;
            if (!(entry.key < heap_[parent].key)) {
                break;
            }
            heap_[i] = heap_[parent];
            i = parent;
        }
        heap_[i] = entry;
        refresh_top();
    }

    void heap_pop() {
        const HeapEntry last = heap_.back();
        heap_.pop_back();
        const std::size_t n = heap_.size();
        if (n == 0) {
            refresh_top();
            return;
        }
        std::size_t i = 0;
        for (;;) {
            const std::size_t first = kArity * i + 1;
            if (first >= n) {
                break;
            }
            // The least of up to four children, chosen without branches.
            std::size_t child = first;
            Key best = heap_[first].key;
            const std::size_t end = first + kArity < n ? first + kArity : n;
            for (std::size_t c = first + 1; c < end; ++c) {
                const Key k = heap_[c].key;
                const bool less = k < best;
                best = less ? k : best;
                child = less ? c : child;
            }
            if (!(best < last.key)) {
                break;
            }
            heap_[i] = heap_[child];
            i = child;
        }
        heap_[i] = last;
        refresh_top();
    }

    // The bucket at the top of the heap, kept at hand so that taking the next event does not
    // first read the heap and then the bucket table (set after every change of the heap, which
    // follows every growth of the bucket table).
    void refresh_top() {
        if (heap_.empty()) {
            top_ = nullptr;
            top_index_ = kNone;
            return;
        }
        top_index_ = heap_.front().bucket;
        top_ = &buckets_[top_index_];
    }

    std::vector<HeapEntry> heap_;
    std::vector<Bucket> buckets_;
    std::vector<std::uint32_t> free_;
    std::array<RecentSet, kRecentSets> recent_{};
    // The times of the last two pushes that took the slow path and their (newest, open) buckets;
    // a closed bucket's entry is emptied. No finite time has the bit pattern kNoTime.
    static constexpr std::uint64_t kNoTime = ~std::uint64_t{0};
    struct Last {
        std::uint64_t bits = kNoTime;
        std::uint32_t bucket = kNone;
    };
    std::array<Last, 2> last_{};
    std::size_t count_ = 0;
    std::uint64_t next_seq_ = 0;
    Bucket* top_ = nullptr;
    std::uint32_t top_index_ = kNone;
};

}  // namespace kv::detail
