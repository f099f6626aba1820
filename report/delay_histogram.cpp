// The delay histogram: buckets of 1/1024 of an octave between a floor and a ceiling, merged,
// read by percentile and by the count above a threshold.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "report/delay_histogram.h"

namespace kv::report {

// Keeps delay counts in one contiguous run of counters, where counts_[i] belongs to bucket first_
// + i. The run grows at either end through add_to_bucket, which merge also uses, while percentile
// and count_above walk it from opposite ends. A bucket number is the top 22 bits of a double, so
// shifting it back by 42 gives the bucket's lower edge and the next number gives its upper edge.
double DelayHistogram::middle_of(std::uint32_t bucket) {
    const double low = std::bit_cast<double>(static_cast<std::uint64_t>(bucket) << 42);
    const double high = std::bit_cast<double>((static_cast<std::uint64_t>(bucket) + 1) << 42);
    return (low + high) / 2.0;
}

void DelayHistogram::add_to_bucket(std::uint32_t bucket, std::uint64_t n) {
    if (counts_.empty()) {
        first_ = bucket;
        counts_.assign(1, 0);
    } else if (bucket < first_) {
        // With counters for buckets 100 to 102, bucket 98 inserts two zeros in front and first_
        // becomes 98; the old counts keep their buckets.
        counts_.insert(counts_.begin(), first_ - bucket, 0);
        first_ = bucket;
    } else if (bucket - first_ >= counts_.size()) {
        counts_.resize(bucket - first_ + 1, 0);
    }
    counts_[bucket - first_] += n;
}

std::uint64_t DelayHistogram::count() const {
    std::uint64_t n = 0;
    for (const std::uint64_t c : counts_) {
        n += c;
    }
    return n;
}

void DelayHistogram::merge(const DelayHistogram& other) {
    for (std::size_t i = 0; i < other.counts_.size(); ++i) {
        if (other.counts_[i] != 0) {
            add_to_bucket(other.first_ + static_cast<std::uint32_t>(i), other.counts_[i]);
        }
    }
}

double DelayHistogram::percentile(double p) const {
    const std::uint64_t total = count();
    if (total == 0) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    // For 5 samples and p = 50, 2.5 rounds up to rank 3. The clamp lifts p = 0 to rank 1 and caps
    // the rank at the total, so the loop below stops inside the counters.
    auto rank = static_cast<std::uint64_t>(std::ceil(p / 100.0 * static_cast<double>(total)));
    rank = std::clamp<std::uint64_t>(rank, 1, total);
    std::uint64_t seen = 0;
    std::size_t i = 0;
    for (; i < counts_.size(); ++i) {
        seen += counts_[i];
        if (seen >= rank) {
            break;
        }
    }
    return middle_of(first_ + static_cast<std::uint32_t>(i));
}

std::uint64_t DelayHistogram::count_above(double ms) const {
    // Buckets above the one that holds ms; that bucket itself counts as on time.
    const std::uint32_t edge = bucket_of(ms);
    std::uint64_t n = 0;
    // i stays one past the counter it reads, so the unsigned index can't wrap below zero.
    for (std::size_t i = counts_.size(); i > 0; --i) {
        if (first_ + static_cast<std::uint32_t>(i - 1) <= edge) {
            break;
        }
        n += counts_[i - 1];
    }
    return n;
}

}  // namespace kv::report
