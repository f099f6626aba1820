// Voice measurement without a run: the RFC 3550 jitter estimator on hand-computed sequences,
// stream assignment with loss, duplicate and reorder counting on a table of arrival orders, the
// delay percentiles, and the E-model at known points.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <string>
#include <vector>

#include "report/emodel.h"
#include "report/streams.h"

namespace {

using kv::report::JitterEstimator;
using kv::report::VoiceMeter;

// A packet every 20 ms: send time of sequence number n (1, 2, ...).
double sent_at(int n) {
    return 1.0 + 0.02 * (n - 1);
}

TEST(Jitter, FollowsTheRfc3550EstimatorOnHandComputedSequences) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> packets;  // (send s, arrival s) in arrival order
        double final_ms;
        double max_ms;
    };
    // Alternating transit 5 ms and 7 ms: |D| = 2 ms = 16 units each time, so J goes 1, 1.9375,
    // 2.81640625 units (/8 for ms).
    // Reordered: sends at 0, 20, 40 ms arriving at 10, 55, 50 ms; in arrival order D is
    // (50-10)-(40-0) = 0, then (55-50)-(20-40) = 25 ms = 200 units: J = 200/16 = 12.5 units.
    const Case cases[] = {
        {"constant delay", {{0.00, 0.005}, {0.02, 0.025}, {0.04, 0.045}, {0.06, 0.065}}, 0.0, 0.0},
        {"alternating delay",
         {{0.00, 0.005}, {0.02, 0.027}, {0.04, 0.045}, {0.06, 0.067}},
         2.81640625 / 8.0,
         2.81640625 / 8.0},
        {"reordered", {{0.00, 0.010}, {0.04, 0.050}, {0.02, 0.055}}, 12.5 / 8.0, 12.5 / 8.0},
        {"one late packet",
         {{0.00, 0.005}, {0.02, 0.041}, {0.04, 0.045}},
         // D = +16 ms (128 units): J = 8; then D = -16 ms: J = 8 + (128 - 8)/16 = 15.5 units.
         15.5 / 8.0,
         15.5 / 8.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JitterEstimator j;
        for (const auto& [send, arrival] : c.packets) {
            j.add(kv::report::rtp_timestamp(send), arrival);
        }
        EXPECT_NEAR(j.jitter_ms(), c.final_ms, 1e-9);
        EXPECT_NEAR(j.max_jitter_ms(), c.max_ms, 1e-9);
    }
}

TEST(Jitter, DecaysAfterASpikeWhileItsMaximumStays) {
    JitterEstimator j;
    j.add(kv::report::rtp_timestamp(0.00), 0.005);
    j.add(kv::report::rtp_timestamp(0.02), 0.045);  // 20 ms late: J = 160/16 = 10 units
    for (int n = 2; n < 40; ++n) {
        // From here on each transit equals the one before: |D| = 0, J shrinks by 15/16 a packet.
        j.add(kv::report::rtp_timestamp(0.02 * n), 0.02 * n + 0.025);
    }
    EXPECT_NEAR(j.max_jitter_ms(), 10.0 / 8.0, 1e-9);
    EXPECT_LT(j.jitter_ms(), 0.1 * j.max_jitter_ms());
}

TEST(Jitter, TimestampsWrapModulo2To32) {
    // 2^32 units of the 8 kHz clock are 536870.912 s: a stream across that point keeps its
    // estimate.
    const double wrap = 4294967296.0 / 8000.0;
    JitterEstimator j;
    for (int n = 0; n < 4; ++n) {
        const double send = wrap - 0.04 + 0.02 * n;
        j.add(kv::report::rtp_timestamp(send), send + 0.005);
    }
    EXPECT_NEAR(j.max_jitter_ms(), 0.0, 1e-6);
}

TEST(Jitter, TimestampsRoundHalfAwayFromZeroModulo2To32) {
    // Send times whose 8 kHz units sit at or next to a half, at the top of the exact range and
    // beyond it: the timestamp is the units rounded as llround rounds them, modulo 2^32.
    const double below_half = std::nextafter(0.5, 0.0);
    const double units[] = {0.0,    below_half, 0.5,   1.5,        2.5,
                            1e6 + 0.5, std::nextafter(1e6 + 0.5, 0.0), 4503599627370495.5,
                            4503599627370496.0, 8999999999999999.0, 9.0e15, 1.2e16};
    for (const double u : units) {
        // A send time at about these units, and its neighbours: each exactly as rounded.
        for (double send = std::nextafter(u / 8000.0, 0.0), n = 0; n < 3;
             send = std::nextafter(send, 1e300), ++n) {
            const double exact = send * 8000.0;
            const auto expected =
                static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::llround(exact)));
            EXPECT_EQ(kv::report::rtp_timestamp(send), expected) << std::setprecision(17) << exact;
        }
    }
    EXPECT_EQ(kv::report::rtp_timestamp(std::numeric_limits<double>::infinity()), 0u);
}

// One arrival or loss of a gateway-to-gateway packet (from node 1 to node 2).
struct Event {
    int seq;
    double send;
    double arrival;  // NaN: lost
};

struct CountCase {
    const char* name;
    std::vector<Event> events;
    std::size_t streams;
    // Of the first stream:
    std::uint64_t sent, received, lost, duplicated, reordered;
};

constexpr double kLost = std::numeric_limits<double>::quiet_NaN();

Event at(int seq, double delay = 0.005) {
    return {seq, sent_at(seq), sent_at(seq) + delay};
}
Event lost(int seq) {
    return {seq, sent_at(seq), kLost};
}
// A packet of a later stream whose sequence numbers restarted at 1, `offset` seconds later.
Event later(int seq, double offset, double delay = 0.005) {
    return {seq, sent_at(seq) + offset, sent_at(seq) + offset + delay};
}

TEST(StreamCounts, LossDuplicatesAndReorderingOnATableOfArrivalOrders) {
    const CountCase cases[] = {
        {"in order", {at(1), at(2), at(3), at(4), at(5)}, 1, 5, 5, 0, 0, 0},
        {"one lost on a link", {at(1), at(2), lost(3), at(4), at(5)}, 1, 5, 4, 1, 0, 0},
        {"first and last lost", {lost(1), at(2), at(3), lost(4)}, 1, 4, 2, 2, 0, 0},
        {"a duplicate", {at(1), at(2), at(2), at(3)}, 1, 3, 3, 0, 1, 0},
        {"two swapped", {at(1), at(3), at(2, 0.030), at(4)}, 1, 4, 4, 0, 0, 1},
        {"one overtaken by three", {at(1), at(3), at(4), at(5), at(2, 0.1)}, 1, 5, 5, 0, 0, 1},
        {"restart: a new stream", {at(1), at(2), at(3), later(1, 10.0), later(2, 10.0)}, 2, 3, 3,
         0, 0, 0},
        {"the old stream's last packet after the new stream's first",
         {at(1), at(2), later(1, 10.0), at(3, 10.5), later(2, 10.0)}, 2, 3, 3, 0, 0, 0},
        {"the new stream's first packet after its second",
         {at(1), at(2), at(3), later(2, 10.0), later(1, 10.0, 0.03)}, 2, 3, 3, 0, 0, 0},
        {"a restart whose first packet is lost",
         {at(1), at(2), at(3), {1, sent_at(1) + 10.0, kLost}, later(2, 10.0)}, 2, 3, 3, 0, 0, 0},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceMeter meter({0, 0x0a000002, 0x0a000003});
        for (const Event& e : c.events) {
            if (std::isnan(e.arrival)) {
                meter.on_loss(1, 2, e.seq, e.send);
            } else {
                meter.on_arrival(1, 2, e.seq, e.send, e.arrival);
            }
        }
        const auto results = meter.finish({}, std::vector<double>(3, 20.0), {});
        ASSERT_EQ(results.streams.size(), c.streams);
        const kv::report::StreamRecord& s = results.streams.front();
        EXPECT_EQ(s.packets_sent, c.sent);
        EXPECT_EQ(s.packets_received, c.received);
        EXPECT_EQ(s.lost, c.lost);
        EXPECT_EQ(s.duplicated, c.duplicated);
        EXPECT_EQ(s.reordered, c.reordered);
        if (c.streams == 2) {
            const kv::report::StreamRecord& second = results.streams.back();
            EXPECT_EQ(second.packets_sent, 2u);
            EXPECT_EQ(second.packets_received + second.lost, 2u);
            EXPECT_NE(second.ssrc, s.ssrc);
            EXPECT_GE(second.start, 10.0);
        }
    }
}

TEST(StreamCounts, EachDirectionAndEachPairIsAStreamOfItsOwn) {
    VoiceMeter meter({0, 1, 2, 3});
    meter.on_arrival(1, 2, 1, 1.0, 1.005);
    meter.on_arrival(2, 1, 1, 1.0, 1.005);
    meter.on_arrival(3, 2, 1, 1.0, 1.005);
    meter.on_arrival(1, 2, 2, 1.02, 1.025);
    const auto results = meter.finish({}, {}, {});
    ASSERT_EQ(results.streams.size(), 3u);
    EXPECT_EQ(results.streams[0].packets_received, 2u);
    EXPECT_NE(results.streams[0].ssrc, results.streams[1].ssrc);
    EXPECT_NE(results.streams[0].ssrc, results.streams[2].ssrc);
}

TEST(StreamDelays, PercentilesByNearestRankWithinATenthOfAPercent) {
    // 100 packets with delays 1, 2, ..., 100 ms: p50 is 50 ms, p95 95 ms, p99 99 ms.
    VoiceMeter meter({0, 1, 2});
    for (int n = 1; n <= 100; ++n) {
        meter.on_arrival(1, 2, n, sent_at(n), sent_at(n) + n / 1000.0);
    }
    const auto s = meter.finish({}, {}, {}).streams.front();
    EXPECT_NEAR(s.delay_min_ms, 1.0, 1e-9);
    EXPECT_NEAR(s.delay_max_ms, 100.0, 1e-9);
    EXPECT_NEAR(s.delay_mean_ms, 50.5, 1e-9);
    EXPECT_NEAR(s.delay_p50_ms, 50.0, 0.05);
    EXPECT_NEAR(s.delay_p95_ms, 95.0, 0.095);
    EXPECT_NEAR(s.delay_p99_ms, 99.0, 0.099);
}

TEST(StreamDelays, AConstantDelayGivesItselfAtEveryPercentile) {
    VoiceMeter meter({0, 1, 2});
    for (int n = 1; n <= 50; ++n) {
        meter.on_arrival(1, 2, n, sent_at(n), sent_at(n) + 0.0022802);
    }
    const auto s = meter.finish({}, {}, {}).streams.front();
    for (const double v : {s.delay_p50_ms, s.delay_p95_ms, s.delay_p99_ms, s.delay_max_ms}) {
        EXPECT_NEAR(v, s.delay_min_ms, 1e-9);
    }
}

TEST(EModel, KnownPointsOfTheG107Formulas) {
    namespace em = kv::report::emodel;
    EXPECT_NEAR(em::r_factor(0.0, 0.0), 93.2, 1e-12);
    EXPECT_NEAR(em::mos_of_r(93.2), 4.41, 0.005);
    // Id = 0.024 d + 0.11 (d - 177.3) above 177.3 ms, worked out by hand.
    const std::pair<double, double> delays[] = {
        {0.0, 0.0},    {100.0, 2.4},    {150.0, 3.6},
        {177.3, 4.2552}, {200.0, 7.297}, {400.0, 34.097},
    };
    for (const auto& [d, id] : delays) {
        EXPECT_NEAR(em::delay_impairment(d), id, 1e-9) << d << " ms";
    }
    // Ie_eff = 95 Ppl / (Ppl + 25.1) for G.711 with concealment under random loss.
    const std::pair<double, double> losses[] = {
        {0.0, 0.0}, {1.0, 95.0 / 26.1}, {2.0, 190.0 / 27.1},
        {5.0, 475.0 / 30.1}, {10.0, 950.0 / 35.1}, {100.0, 9500.0 / 125.1},
    };
    for (const auto& [ppl, ie] : losses) {
        EXPECT_NEAR(em::effective_equipment_impairment(ppl), ie, 1e-9) << ppl << " %";
    }
    EXPECT_NEAR(em::effective_equipment_impairment(1.0, 0.0, 4.3, 1.0), 95.0 / 5.3, 1e-9);
    // R to MOS: both ends clamp; R = 50 and 80 by hand.
    const std::pair<double, double> ratings[] = {
        {-5.0, 1.0}, {0.0, 1.0}, {50.0, 2.575}, {80.0, 4.024}, {100.0, 4.5}, {120.0, 4.5},
    };
    for (const auto& [r, mos] : ratings) {
        EXPECT_NEAR(em::mos_of_r(r), mos, 1e-9) << "R " << r;
    }
    // A combined point: 150 ms mouth to ear and 2 % loss.
    EXPECT_NEAR(em::r_factor(150.0, 2.0), 93.2 - 3.6 - 190.0 / 27.1, 1e-9);
}

TEST(EModel, StreamsAreRatedFromMeanDelayPacketIntervalJitterBufferAndLoss) {
    // 100 packets, 4 lost, a constant 30 ms network delay, 20 ms packets: with a 40 ms jitter
    // buffer d = 30 + 20 + 40 = 90 ms; loss 4 %.
    VoiceMeter meter({0, 1, 2});
    for (int n = 1; n <= 100; ++n) {
        if (n % 25 == 0) {
            meter.on_loss(1, 2, n, sent_at(n));
        } else {
            meter.on_arrival(1, 2, n, sent_at(n), sent_at(n) + 0.030);
        }
    }
    kv::report::VoiceOptions options;
    options.jitter_buffer_ms = 40.0;
    const auto s = meter.finish({}, std::vector<double>(3, 20.0), options).streams.front();
    const double expected = 93.2 - 0.024 * 90.0 - 95.0 * 4.0 / (4.0 + 25.1);
    EXPECT_NEAR(s.r_factor, expected, 1e-6);
    EXPECT_NEAR(s.mos, kv::report::emodel::mos_of_r(expected), 1e-9);
}

TEST(CallVoice, TheWorseDirectionRatesTheCallAndStreamsGoToTheLatestCallOfTheirParties) {
    VoiceMeter meter({0, 1, 2});
    // Call 0 from t = 0 and call 1 from t = 50 between nodes 1 and 2; node 2 -> 1 loses 10 %
    // in the second call.
    for (int n = 1; n <= 100; ++n) {
        meter.on_arrival(1, 2, n, 1.0 + 0.02 * n, 1.005 + 0.02 * n);
        meter.on_arrival(2, 1, n, 1.0 + 0.02 * n, 1.005 + 0.02 * n);
        meter.on_arrival(1, 2, n, 60.0 + 0.02 * n, 60.005 + 0.02 * n);
        if (n % 10 == 0) {
            meter.on_loss(2, 1, n, 60.0 + 0.02 * n);
        } else {
            meter.on_arrival(2, 1, n, 60.0 + 0.02 * n, 60.005 + 0.02 * n);
        }
    }
    const std::vector<kv::report::CallParties> calls = {{1, 2, 0.0, "1"}, {2, 1, 50.0, "2"}};
    const auto results = meter.finish(calls, std::vector<double>(3, 20.0), {});
    ASSERT_EQ(results.streams.size(), 4u);
    for (const auto& s : results.streams) {
        EXPECT_EQ(s.call, s.start < 50.0 ? 0 : 1);
    }
    const kv::report::CallVoice& second = results.calls[1];
    // The caller of the second call is node 2, so its lossy direction is caller to callee.
    EXPECT_NEAR(second.caller_to_callee.loss_percent, 10.0, 1e-9);
    EXPECT_NEAR(second.callee_to_caller.loss_percent, 0.0, 1e-9);
    EXPECT_DOUBLE_EQ(second.r_factor, second.caller_to_callee.r_factor);
    EXPECT_LT(second.mos, results.calls[0].mos);
    EXPECT_EQ(results.summary.worst_call, "2");
    EXPECT_EQ(results.summary.calls_rated, 2u);
    EXPECT_DOUBLE_EQ(results.summary.mos_worst_call, second.mos);
    EXPECT_NEAR(results.summary.loss_mean_percent, 2.5, 1e-9);
}

}  // namespace
