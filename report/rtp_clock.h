// The RTP clock of the voice measurement: the 8 kHz timestamp of a send time, and the RFC 3550
// interarrival jitter estimate kept packet by packet.
#pragma once

#include <cstdint>

namespace kv::report {

// The RTP clock of G.711: timestamp units per second.
constexpr double kRtpClockRate = 8000.0;

// The RTP timestamp of units that are negative, from 9e15 on or not finite (0), modulo 2^32.
std::uint32_t rtp_timestamp_of_wide_units(double units);

// The RTP timestamp of a send time: time_stamp seconds in 8 kHz units, rounded half away from
// zero, modulo 2^32 (what the capture's RTP header carries). Inline: every voice packet needs it.
inline std::uint32_t rtp_timestamp(double send_time) {
    const double units = send_time * kRtpClockRate;
    if (units >= 0.0 && units < 9.0e15) {
        // Below 2^53 the whole part converts exactly and units - whole is the exact fraction, so
        // this rounds as llround does; the low 32 bits are the value modulo 2^32.
        const auto whole = static_cast<std::uint64_t>(units);
        const bool up = units - static_cast<double>(whole) >= 0.5;
        return static_cast<std::uint32_t>(whole + (up ? 1u : 0u));
    }
    return rtp_timestamp_of_wide_units(units);
}

// RFC 3550 interarrival jitter, packet by packet in arrival order: with D the difference of two
// consecutive packets' transit times (arrival in RTP units minus RTP timestamp),
// J += (|D| - J) / 16, starting at 0 with the first packet.
class JitterEstimator {
public:
    void add(std::uint32_t rtp_ts, double arrival_seconds) {
        const double arrival = arrival_seconds * kRtpClockRate;
        if (started_) {
            // The timestamp difference modulo 2^32, as a signed number: a reordered packet has a
            // smaller timestamp than the one before it.
            const auto sent = static_cast<double>(static_cast<std::int32_t>(rtp_ts - last_ts_));
            const double d = (arrival - last_arrival_) - sent;
            j_ += ((d < 0.0 ? -d : d) - j_) / 16.0;
            max_ = max_ < j_ ? j_ : max_;
        }
        ++packets_;
        sum_ += j_;
        started_ = true;
        last_ts_ = rtp_ts;
        last_arrival_ = arrival;
    }
    double jitter_ms() const { return j_ / (kRtpClockRate / 1000.0); }      // after the last packet
    double max_jitter_ms() const { return max_ / (kRtpClockRate / 1000.0); }  // over the stream
    // The mean of the estimate after each packet but the first (what capture tools call the mean
    // jitter).
    double mean_jitter_ms() const {
        return packets_ > 1 ? sum_ / static_cast<double>(packets_ - 1) / (kRtpClockRate / 1000.0)
                            : 0.0;
    }

private:
    std::uint64_t packets_ = 0;
    double sum_ = 0.0;
    double last_arrival_ = 0.0;  // RTP units
    double j_ = 0.0;
    double max_ = 0.0;
    std::uint32_t last_ts_ = 0;
    bool started_ = false;
};

}  // namespace kv::report
