// Voice measurement without a run: the RFC 3550 jitter estimator on hand-computed sequences,
// stream assignment with loss, duplicate and reorder counting on a table of arrival orders, the
// delay percentiles, the E-model against G.107's check values and formulas, the fixed jitter
// buffer's late discards, and which streams are rated.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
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

TEST(EModel, G107sCheckValuesAtTheDefaultParameters) {
    namespace em = kv::report::emodel;
    // Without loss, R at these mouth-to-ear delays, within 0.01 R.
    const std::pair<double, double> points[] = {
        {0.0, 93.206},   {25.0, 92.389},  {100.0, 90.664}, {200.0, 85.805},
        {300.0, 72.666}, {400.0, 62.247}, {600.0, 49.484}, {1002.28, 39.044},
    };
    for (const auto& [d, r] : points) {
        EXPECT_NEAR(em::r_factor(d, 0.0), r, 0.01) << d << " ms";
    }
    EXPECT_NEAR(em::basic_minus_simultaneous(1000.0), 93.355, 0.001);
    // Ie_eff = 95 Ppl / (Ppl + 25.1) for G.711 with concealment under random loss.
    const std::pair<double, double> losses[] = {
        {0.0, 0.0}, {1.0, 95.0 / 26.1}, {5.0, 475.0 / 30.1}, {100.0, 9500.0 / 125.1},
    };
    for (const auto& [ppl, ie] : losses) {
        EXPECT_NEAR(em::effective_equipment_impairment(ppl), ie, 1e-9) << ppl << " %";
    }
    EXPECT_NEAR(em::effective_equipment_impairment(1.0, 0.0, 4.3, 1.0), 95.0 / 5.3, 1e-9);
}

// G.107's formulas written out at the default parameters, apart from the code under test: R at
// mouth-to-ear delay d (T = Ta = d, Tr = 2 d) and loss ppl.
double g107_directly(double d, double ppl) {
    const auto lg = [](double x) { return std::log10(x); };
    const auto p10 = [](double x) { return std::pow(10.0, x / 10.0); };
    const double slr = 8, rlr = 2, stmr = 15, lstr = 18, ds = 3, telr = 65, wepl = 110, qdu = 1;
    const double nc = -70, nfor = -64, ps = 35, pr = 35;
    const double T = d, Ta = d, Tr = 2 * d, olr = slr + rlr;
    const double nfo = nfor + rlr;
    const double pre = pr + 10 * lg(1 + p10(10 - lstr));
    const double nor = rlr - 121 + pre + 0.008 * (pre - 35) * (pre - 35);
    const double nos = ps - slr - ds - 100 + 0.004 * std::pow(ps - olr - ds - 14, 2);
    const double no = 10 * lg(p10(nc) + p10(nos) + p10(nor) + p10(nfo));
    const double ro = 15 - 1.5 * (slr + no);
    const double xolr = olr + 0.2 * (64 + no - rlr);
    const double iolr = 20 * (std::pow(1 + std::pow(xolr / 8, 8), 0.125) - xolr / 8);
    const double stmro = -10 * lg(p10(-stmr) + std::exp(-T / 4) * p10(-telr));
    const double ist = 12 * std::pow(1 + std::pow((stmro - 13) / 6, 8), 1.0 / 8) -
                       28 * std::pow(1 + std::pow((stmro + 1) / 19.4, 35), 1.0 / 35) -
                       13 * std::pow(1 + std::pow((stmro - 3) / 33, 13), 1.0 / 13) + 29;
    const double q = 37 - 15 * lg(qdu);
    const double g = 1.07 + 0.258 * q + 0.0602 * q * q;
    const double iq = 15 * lg(1 + std::pow(10, (ro - 100) / 15 + 46 / 8.4 - g / 9) +
                              std::pow(10, 46.0 / 30 - g / 40));
    const double roe = -1.5 * (no - rlr);
    const double terv = telr - 40 * lg((1 + T / 10) / (1 + T / 150)) + 6 * std::exp(-0.3 * T * T);
    const double re = 80 + 2.5 * (terv - 14);
    const double idte =
        ((roe - re) / 2 + std::sqrt(std::pow(roe - re, 2) / 4 + 100) - 1) * (1 - std::exp(-T));
    const double rle = 10.5 * (wepl + 7) * std::pow(Tr + 1, -0.25);
    const double idle = (ro - rle) / 2 + std::sqrt(std::pow(ro - rle, 2) / 4 + 169);
    double idd = 0;
    if (Ta > 100) {
        const double x = lg(Ta / 100) / lg(2);
        idd = 25 * (std::pow(1 + std::pow(x, 6), 1.0 / 6) -
                    3 * std::pow(1 + std::pow(x / 3, 6), 1.0 / 6) + 2);
    }
    const double ie_eff = 95 * ppl / (ppl + 25.1);
    return ro - (iolr + ist + iq) - (idte + idle + idd) - ie_eff;
}

TEST(EModel, RatingEqualsADirectEvaluationOfG107AtFiveDelaysAndThreeLosses) {
    for (const double d : {10.0, 80.0, 177.3, 450.0, 2000.0}) {
        for (const double ppl : {0.0, 2.5, 30.0}) {
            SCOPED_TRACE(std::to_string(d) + " ms, " + std::to_string(ppl) + " %");
            EXPECT_NEAR(kv::report::emodel::r_factor(d, ppl), g107_directly(d, ppl), 1e-9);
        }
    }
}

TEST(EModel, MosStaysWithinOneAndFourAndAHalf) {
    namespace em = kv::report::emodel;
    // The polynomial dips below 1 for 0 < R < about 6.5 (0.9893 at R = 3.1): clamped to 1.
    for (double r = -50.0; r <= 150.0; r += 0.25) {
        SCOPED_TRACE(r);
        EXPECT_GE(em::mos_of_r(r), 1.0);
        EXPECT_LE(em::mos_of_r(r), 4.5);
    }
    EXPECT_EQ(em::mos_of_r(3.1), 1.0);
    const std::pair<double, double> ratings[] = {
        {-5.0, 1.0}, {50.0, 2.575}, {80.0, 4.024}, {93.2, 4.4092}, {120.0, 4.5},
    };
    for (const auto& [r, mos] : ratings) {
        EXPECT_NEAR(em::mos_of_r(r), mos, 1e-4) << "R " << r;
    }
    EXPECT_TRUE(std::isnan(em::mos_of_r(std::nan(""))));
}

// 20 ms packets from node 1 to node 2 with these network delays (ms), in sending order.
VoiceMeter stream_with_delays(std::initializer_list<double> delays, double buffer_ms = -1.0) {
    VoiceMeter meter({0, 1, 2}, buffer_ms);
    int n = 0;
    for (const double delay : delays) {
        ++n;
        meter.on_arrival(1, 2, n, sent_at(n), sent_at(n) + delay / 1000.0);
    }
    return meter;
}

TEST(JitterBuffer, PacketsLaterThanTheirPlayoutTimeAreDiscarded) {
    // The first arrival has 10 ms of delay; with B = 30 ms packet n plays at 10 + 30 ms past its
    // send time: those with more than 40 ms of delay (45, 41, 70) are late. Arrival order
    // differs from sending order for the 45 ms packet, which the 41 ms one overtakes.
    const std::initializer_list<double> delays = {10.0, 15.0, 45.0, 21.0, 39.5, 70.0, 20.0, 41.0};
    kv::report::VoiceOptions options;
    options.jitter_buffer_ms = 30.0;
    options.voice_per_packet_ms = 20.0;
    // Counted as packets arrive (the buffer known before the run) and from the histogram.
    for (const double known_before : {30.0, -1.0}) {
        SCOPED_TRACE(known_before);
        const auto s = stream_with_delays(delays, known_before)
                           .finish({}, std::vector<double>(3, 20.0), options)
                           .streams.front();
        EXPECT_EQ(s.late_discarded, 3u);
        EXPECT_NEAR(s.discard_percent(), 37.5, 1e-9);
        EXPECT_NEAR(s.jitter_buffer_ms, 30.0, 1e-12);
        // d = the first arrival's 10 ms + B + 20 ms of packetisation; Ppl counts the discards.
        EXPECT_NEAR(s.mouth_to_ear_ms, 60.0, 1e-9);
        EXPECT_EQ(s.rating, "rated");
        EXPECT_NEAR(s.r_factor, kv::report::emodel::r_factor(60.0, 37.5), 1e-9);
    }
    // No buffer: everything later than the first packet's delay is late, equal delays are not.
    options.jitter_buffer_ms = 0.0;
    const auto none = stream_with_delays({5.0, 5.0, 5.0, 6.0, 4.0}, 0.0)
                          .finish({}, std::vector<double>(3, 20.0), options)
                          .streams.front();
    EXPECT_EQ(none.late_discarded, 1u);
    // The default buffer is twice the final jitter: a constant delay needs none and loses none.
    options.jitter_buffer_ms = -1.0;
    const auto steady = stream_with_delays({7.0, 7.0, 7.0, 7.0})
                            .finish({}, std::vector<double>(3, 20.0), options)
                            .streams.front();
    EXPECT_EQ(steady.late_discarded, 0u);
    EXPECT_NEAR(steady.jitter_buffer_ms, 0.0, 1e-9);
    EXPECT_NEAR(steady.mouth_to_ear_ms, 27.0, 1e-6);
}

TEST(Rating, PacketsFurtherApartThanTheirVoiceAreNotRated) {
    // Node 1 ticks every second, node 2 every 20 ms; both send 20 ms of voice per packet.
    VoiceMeter meter({0, 1, 2});
    for (int n = 1; n <= 50; ++n) {
        meter.on_arrival(1, 2, n, 1.0 * n, 1.0 * n + 0.003);
        meter.on_arrival(2, 1, n, sent_at(n), sent_at(n) + 0.003);
    }
    kv::report::VoiceOptions options;
    options.voice_per_packet_ms = 20.0;
    const std::vector<kv::report::CallParties> calls = {{1, 2, 0.0, "1", -1, "1"}};
    const auto results = meter.finish(calls, std::vector<double>{0.0, 1000.0, 20.0}, options);
    ASSERT_EQ(results.streams.size(), 2u);
    const auto& slow = results.streams[0];
    const auto& voice = results.streams[1];
    EXPECT_EQ(slow.rating, "not rated: a packet every 1000 ms carries 20 ms of voice");
    EXPECT_TRUE(std::isnan(slow.r_factor) && std::isnan(slow.mos));
    EXPECT_EQ(voice.rating, "rated");
    EXPECT_NEAR(voice.r_factor, kv::report::emodel::r_factor(23.0, 0.0), 1e-6);
    // The call has a direction without a rating: it is not rated, and out of the means.
    EXPECT_EQ(results.calls[0].rating, slow.rating);
    EXPECT_TRUE(std::isnan(results.calls[0].mos));
    EXPECT_EQ(results.summary.calls_rated, 0u);
    EXPECT_EQ(results.summary.calls_not_rated, 1u);
    EXPECT_EQ(results.summary.streams_not_rated, 1u);
    EXPECT_TRUE(std::isnan(results.summary.mos_mean));
    EXPECT_DOUBLE_EQ(results.summary.mos_min, voice.mos);
    EXPECT_EQ(kv::report::voice_summary_line(results.summary),
              "voice: 2 streams in 0 rated calls; 1 call and 1 stream not rated: a packet every "
              "1000 ms carries 20 ms of voice (use an interval of 0.02 s to rate them); mean loss "
              "0.00 %, p95 delay 3.000 ms");
    // The sweep's summary cells say it where a MOS would stand.
    std::vector<std::pair<std::string, double>> figures;
    for (const auto& [name, value] : kv::report::voice_figures(results.summary)) {
        figures.emplace_back(std::string(name), value);
    }
    const auto cells = kv::report::voice_figure_cells(figures);
    const auto names = kv::report::voice_figure_names();
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        if (names[i] == "mos_mean" || names[i] == "mos_worst_call") {
            EXPECT_EQ(cells[i], "not rated");
        }
    }
    // Within 1 % the interval still counts as one packet of voice.
    EXPECT_EQ(kv::report::rating_of(20.2, 20.0), "rated");
    EXPECT_EQ(kv::report::rating_of(20.3, 20.0),
              "not rated: a packet every 20.3 ms carries 20 ms of voice");
}

TEST(Rating, ADirectionThatReceivedNothingIsRatedOnItsLossAlone) {
    VoiceMeter meter({0, 1, 2});
    for (int n = 1; n <= 10; ++n) {
        meter.on_loss(1, 2, n, sent_at(n));
    }
    kv::report::VoiceOptions options;
    options.voice_per_packet_ms = 20.0;
    const auto s = meter.finish({}, std::vector<double>(3, 20.0), options).streams.front();
    EXPECT_NEAR(s.mouth_to_ear_ms, 0.0, 0.0);
    EXPECT_NEAR(s.r_factor, kv::report::emodel::r_factor(0.0, 100.0), 1e-12);
    EXPECT_NEAR(s.r_factor, 93.206 - 9500.0 / 125.1, 0.01);
    EXPECT_TRUE(std::isnan(s.end));  // nothing arrived
    EXPECT_TRUE(std::isnan(s.jitter_buffer_ms));
}

TEST(StreamDelays, TheHistogramStaysBoundedWhateverTheDelays) {
    using kv::report::DelayHistogram;
    // Zero and vanishing delays share the lowest bucket.
    DelayHistogram tiny;
    for (const double ms : {0.0, 1e-11, 2e-11, 3e-14, 0.0}) {
        tiny.add(ms);
    }
    EXPECT_EQ(tiny.buckets(), 1u);
    EXPECT_EQ(tiny.count(), 5u);
    // The widest spread: a zero, a day and everything between.
    DelayHistogram wide;
    for (const double ms : {0.0, 1e-300, 1e-3, 1.0, 1e3, 1e6, 8.64e7, 1e300,
                            std::numeric_limits<double>::infinity()}) {
        wide.add(ms);
    }
    EXPECT_LE(wide.buckets(), DelayHistogram::kMaxBuckets);
    EXPECT_EQ(wide.count(), 9u);
    EXPECT_NEAR(wide.percentile(50.0), 1e3, 1.0);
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
    const std::vector<kv::report::CallParties> calls = {{1, 2, 0.0, "1", -1, "1"},
                                                        {2, 1, 50.0, "2", -1, "2"}};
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
