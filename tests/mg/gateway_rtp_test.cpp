// The voice stream: what a voice packet carries, and the loss, delay and jitter accounting.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gateway_fixture.h"
#include "tests/support/sent_fields.h"

namespace {

using mgtest::Gateway;
using mgtest::kSep;

TEST(GatewayVoice, SendsOnePacketPerTickToTheFarEnd) {
    Gateway gw;
    gw.tick();
    // The first tick sends the registration request. Taking the sent packets here empties the
    // record, so the count of two below covers voice alone.
    gw.sent();
    gw.set_call(MEGACO_SendRecvModeKey);
    gw.tick();
    gw.tick();
    const std::vector<kv::SentPacket> sent = gw.sent();
    ASSERT_EQ(sent.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const kv::SentPacket& p = sent[i];
        EXPECT_EQ(p.inner_format, "rtp_pkt_fmt");
        EXPECT_EQ(kvtest::int_field(p, "dest_address"), 167772162);  // 10.0.0.2
        EXPECT_EQ(kvtest::inner_int_field(p, "version"), 1);
        EXPECT_EQ(kvtest::inner_int_field(p, "sequence_number"), i + 1);
        EXPECT_EQ(kvtest::inner_int_field(p, "payload"), 8);
        // The clock advances one second per tick and the registration took the first, so the two
        // voice packets are stamped 2.0 and 3.0, while their sequence numbers still start at 1.
        EXPECT_EQ(p.inner_field("time_stamp"), 2.0 + i);
        EXPECT_EQ(p.inner_field("source_identifier"), 2222.0);
        EXPECT_EQ(p.inner_text("payload_data"), "10.0.0.1");
    }
    EXPECT_EQ(gw.stats().PktSentNum, 2);
    EXPECT_EQ(gw.stats().ByteSentNum, 8);
    const std::vector<kv::StatWrite>& writes = gw.driver.stat_writes(gw.proc);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1].statistic, "RTP Traffic Packet Tx");
    EXPECT_EQ(writes[1].value, 2.0);
    EXPECT_EQ(writes[1].time, 3.0);
}

// The payload buffer is kept from packet to packet and rewritten only when the gateway's own
// address differs from what it holds: each packet must still carry the address of its tick,
// whether it grew, shrank, stayed or is a prefix of the last one.
TEST(GatewayVoice, EachPayloadCarriesTheOwnAddressOfItsTick) {
    Gateway gw;
    gw.tick();
    gw.sent();
    gw.set_call(MEGACO_SendRecvModeKey);
    // The steps are: first payload, unchanged, one digit longer, shorter again, a bare prefix,
    // same length with another last digit, empty, and refilled from empty.
    const char* addresses[] = {"10.0.0.1", "10.0.0.1", "10.0.0.12", "10.0.0.1", "10.0.0",
                               "10.0.0.9", "", "10.0.0.1"};
    for (const char* address : addresses) {
        std::strcpy(gw.sv().MG_IPAddress, address);
        gw.tick();
        const std::vector<kv::SentPacket> sent = gw.sent();
        ASSERT_EQ(sent.size(), 1u) << address;
        EXPECT_EQ(sent[0].inner_text("payload_data"), address);
        // The expected counts run 8, 8, 9, 8, 6, 8, 0, 8, so an empty address still yields a
        // packet, with a payload of no bytes.
        EXPECT_EQ(gw.stats().ByteSentNum, static_cast<int>(std::strlen(address))) << address;
    }
}

TEST(GatewayVoice, EachPacketGoesToTheFarEndAddressOfItsTick) {
    Gateway gw;
    gw.tick();
    gw.sent();
    gw.set_call(MEGACO_SendRecvModeKey);
    // A changed address, one that only grows by a digit, the same again, and one that does not
    // convert (sent to address 0).
    const struct {
        const char* remote;
        int dest;
    } cases[] = {{"10.0.0.2", 167772162}, {"10.0.0.7", 167772167}, {"10.0.0.71", 167772231},
                 {"10.0.0.71", 167772231}, {"10.0.0.2", 167772162}, {"", 0}};
    for (const auto& c : cases) {
        std::strcpy(gw.tr().MediaDescriptor.RemoteDesc.RemoteIPAddress, c.remote);
        gw.tick();
        const std::vector<kv::SentPacket> sent = gw.sent();
        ASSERT_EQ(sent.size(), 1u) << c.remote;
        EXPECT_EQ(kvtest::int_field(sent[0], "dest_address"), c.dest) << c.remote;
    }
}

TEST(GatewayVoice, DelayAndJitterAreTruncatedRunningMeans) {
    Gateway gw;
    gw.set_call(MEGACO_SendRecvModeKey);
    // Send times chosen so that the differences come out at (not just under) whole milliseconds.
    gw.now = 1.0;
    gw.receive_voice(1, 1.0 - 0.010);
    EXPECT_EQ(gw.stats().PktDelayNum, 10);
    EXPECT_EQ(gw.stats().PktJitterNum, 10);  // the mean delay before it was 0
    gw.now = 2.0;
    gw.receive_voice(2, 2.0 - 0.012);
    // The second delay is 12 ms, so the mean is (10 * 1 + 12) / 2 = 11. Jitter takes the distance
    // to the mean before this packet, |12 - 10| = 2, giving (10 * 1 + 2) / 2 = 6; the new mean
    // would give 5.
    EXPECT_EQ(gw.stats().PktDelayNum, 11);
    EXPECT_EQ(gw.stats().PktJitterNum, 6);
    gw.now = 3.0;
    gw.receive_voice(3, 3.0 - 0.0109);  // 10.9 ms counts as 10
    // Delay becomes 32 / 3 = 10 and jitter 13 / 3 = 4, both cut by integer division. The means are
    // built from the already truncated earlier means, so the order of arrivals matters.
    EXPECT_EQ(gw.stats().PktDelayNum, (11 * 2 + 10) / 3);
    EXPECT_EQ(gw.stats().PktJitterNum, (6 * 2 + 1) / 3);
    EXPECT_EQ(gw.stats().PktRecvNum, 3);
    EXPECT_EQ(gw.stats().ByteRecvNum, 8);
    EXPECT_EQ(gw.stats().PktLossNum, 0);

    const std::vector<kv::StatWrite>& writes = gw.driver.stat_writes(gw.proc);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[2].statistic, "RTP Traffic Packet Rx");
    EXPECT_EQ(writes[2].value, 3.0);
}

TEST(GatewayVoice, EverySequenceGapOrRepeatCountsOneLoss) {
    Gateway gw;
    gw.set_call(MEGACO_RecvOnlyModeKey);
    // Each pair is a sequence number and the total losses after it. The jump from 4 to 9 skips
    // four numbers yet adds one loss, and the repeated 3 adds one as well.
    const std::vector<std::pair<int, int>> arrivals = {{1, 0}, {3, 1}, {3, 2}, {4, 2}, {9, 3}};
    for (const auto& [sequence, losses] : arrivals) {
        gw.receive_voice(sequence, gw.now);
        EXPECT_EQ(gw.stats().PktLossNum, losses) << "after sequence " << sequence;
    }
    // The last arrival becomes the new reference even after a gap, so one gap is not counted again
    // when the numbering goes on from there.
    EXPECT_EQ(gw.sv().RTP_RxPrevSequence, 9);
}

// mean x count exceeds the int range long before a call is unusually long.
TEST(GatewayVoice, MeansOfALongCallDoNotOverflow) {
    Gateway gw;
    gw.set_call(MEGACO_SendRecvModeKey);
    // With these values mean x count is 100000 * 100000 = 10^10, far above 2147483647, so the
    // products need a type wider than int.
    gw.stats().PktRecvNum = 100000;
    gw.stats().PktDelayNum = 100000;
    gw.stats().PktJitterNum = 50000;
    gw.now = 200.0;
    gw.receive_voice(1, 100.0);  // a delay of 100000 ms
    EXPECT_EQ(gw.stats().PktRecvNum, 100001);
    EXPECT_EQ(gw.stats().PktDelayNum, 100000);
    // The new delay equals the mean, so the deviation is 0 and the jitter is 50000 * 100000 /
    // 100001 = 49999.5, truncated to 49999.
    EXPECT_EQ(gw.stats().PktJitterNum, 49999);
}

TEST(GatewayVoice, ModeDecidesSendingAndAccounting) {
    // Sending and accounting are separate expectations because the receive-only mode counts
    // arriving voice without producing any.
    struct Case {
        int mode;
        bool sends;
        bool accounts;
    };
    const std::vector<Case> cases = {
        {MEGACO_SendOnlyModeKey, false, false},   {MEGACO_RecvOnlyModeKey, false, true},
        {MEGACO_SendRecvModeKey, true, true},     {MEGACO_InactiveModeKey, false, false},
        {MEGACO_LoopBackModeKey, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(StreamModeString[c.mode]);
        // A new gateway for each mode starts the counters and the statistic writes at zero, so the
        // expected values do not depend on the order of the table.
        Gateway gw;
        gw.tick();
        gw.sent();
        gw.set_call(c.mode);
        gw.tick();
        gw.receive_voice(1, gw.now - 0.01);
        EXPECT_EQ(gw.sent().size(), c.sends ? 1u : 0u);
        EXPECT_EQ(gw.stats().PktRecvNum, c.accounts ? 1 : 0);
        EXPECT_EQ(gw.stats().PktDelayNum, c.accounts ? 10 : 0);
        // A sent packet and an accounted one write one statistic each, so SendReceive gives 2,
        // ReceiveOnly 1 and the other modes 0.
        EXPECT_EQ(gw.driver.stat_writes(gw.proc).size(), (c.sends ? 1u : 0u) + (c.accounts ? 1u : 0u));
    }
}

TEST(GatewayVoice, VoiceDebugLinesNameSequenceAndPeer) {
    Gateway gw(mgtest::gateway_attributes(), 0, 1);
    gw.set_call(MEGACO_SendRecvModeKey);
    // Setting the status past registration keeps the ServiceChange request out of this tick. After
    // set_call alone the first tick would still send it.
    gw.sv().MG_Status = MG_ConnectState;
    testing::internal::CaptureStdout();
    gw.tick();
    gw.receive_voice(4, gw.now - 0.01);
    // The comparison is character for character: the send block has two spaces after "Seq:" and
    // the receive block one. Each block closes with its own separator, hence two in a row where
    // they meet.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string(kSep) + " MG (10.0.0.1) - Send Packet\n" + kSep +
                  "  Seq:  1\n  Dest: 10.0.0.2\n" + kSep + kSep +
                  " MG (10.0.0.1) - Receive Packet\n" + kSep + "  Seq: 4\n  Src: 10.0.0.2\n" + kSep);
}

TEST(GatewayVoice, SendReceiveWithoutAFarEndStillSendsWithAddressZero) {
    Gateway gw;
    // The mode is set directly rather than through set_call, so no far-end address is filled in
    // and the conversion has an empty text to work on.
    gw.tr().MediaDescriptor.LocalControlDesc.StreamModeKey = MEGACO_SendRecvModeKey;
    gw.sv().MG_Status = MG_ConnectState;
    gw.tick();
    const std::vector<kv::SentPacket> sent = gw.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(kvtest::int_field(sent[0], "dest_address"), 0);
    // A failed conversion both reports the end of the simulation and lets the packet go out. The
    // voice path uses the same error text as the messages to the controller.
    EXPECT_EQ(gw.driver.end_lines(),
              (std::vector<std::string>{"Error in MG process model:",
                                        "IP String to 32-bit IP Address Failed in MG_SendTransactionMsg"}));
}

}  // namespace
