// The one-way delays of a stream, kept as counts per bucket so that memory stays bounded.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv::report {

// One-way delays in milliseconds as counts per bucket, each bucket 1/1024 of its power of two
// wide (a resolution better than 0.1 % of the value), so that memory stays bounded however long
// the run: a stream whose delays stay within one octave needs at most 1024 counters. Delays below
// kFloorMs (about 1 us, zero included) share the lowest bucket and delays above kCeilingMs (about
// 4.7 hours) the highest, so that whatever the delays a histogram holds at most kMaxBuckets
// counters (34 octaves of 1024: 272 KiB).
class DelayHistogram {
public:
    static constexpr double kFloorMs = 1.0 / 1024.0;       // 2^-10 ms
    static constexpr double kCeilingMs = 16777216.0;       // 2^24 ms
    static constexpr std::size_t kMaxBuckets = 34 * 1024 + 1;

    void add(double ms) {
        const std::uint32_t b = bucket_of(ms);
        // The common case inline: a bucket already within the counters.
        if (b - first_ < counts_.size()) {
            ++counts_[b - first_];
            return;
        }
        add_to_bucket(b, 1);
    }
    void merge(const DelayHistogram& other);
    std::uint64_t count() const;
    // Nearest rank: the middle of the bucket that holds the smallest sample with at least p
    // percent of the samples at or below it; NaN when empty.
    double percentile(double p) const;
    // The samples above ms: those of every bucket above the one that holds ms (exact but for the
    // samples within that bucket, which count as not above: the histogram's resolution).
    std::uint64_t count_above(double ms) const;
    std::size_t buckets() const { return counts_.size(); }

    // For a caller that keeps where the counters are and counts into them itself (the voice
    // meter, per arrival): the bucket of a delay, and the counters from first_bucket() on, valid
    // until the next add() or merge().
    static std::uint32_t bucket_of(double ms) {
        // For positive doubles the bit pattern grows with the value: its top 22 bits (exponent
        // and the first 10 bits of the mantissa) number the buckets in order.
        const double v = !(ms >= kFloorMs) ? kFloorMs : ms > kCeilingMs ? kCeilingMs : ms;
        return static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(v) >> 42);
    }
    std::uint32_t first_bucket() const { return first_; }
    std::uint64_t* counters() { return counts_.data(); }

private:
    static double middle_of(std::uint32_t bucket);
    void add_to_bucket(std::uint32_t bucket, std::uint64_t n);
    std::uint32_t first_ = 0;  // bucket of counts_[0]
    std::vector<std::uint64_t> counts_;
};

}  // namespace kv::report
