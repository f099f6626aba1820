// The gateway's tick: registration, dialling, voice sending and the user's hook actions; its own
// ServiceChange and Notify transactions and the verification of their replies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway_fixture.h"
#include "tests/support/sent_fields.h"

namespace {

using mgtest::Gateway;

// The expected end lines of a case in which the gateway must not end the simulation.
const std::vector<std::string> kNoLines;

// The gateway's one-line errors come as a fixed heading followed by the line itself; the id
// verification failures add a third line and are spelled out where they are tested.
std::vector<std::string> model_error(const std::string& line) {
    return {"Error in MG process model:", line};
}

// A Notify request from its ObservedEvents line to its end.
std::string observed(const std::string& text) {
    const auto begin = text.find("ObservedEvents");
    // Without the test for npos, substr would throw std::out_of_range. An empty string makes the
    // comparison fail with readable output instead.
    return begin == std::string::npos ? std::string() : text.substr(begin);
}

TEST(GatewayTransactions, FirstTickRegistersAndTheReplyAdvancesTheId) {
    kv::AttrMap attributes = mgtest::gateway_attributes();
    // The attribute sets the first transaction id, so 41 must show up in the request and 42 after
    // the matching reply.
    attributes["MG Transaction ID"] = std::int64_t{41};
    Gateway gw(attributes);
    gw.tick();
    const std::vector<kv::SentPacket> sent = gw.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].stream, 0);
    EXPECT_EQ(kvtest::int_field(sent[0], "dest_address"), 167772163);  // 10.0.0.3
    EXPECT_EQ(sent[0].text,
              "MEGACO/1 [10.0.0.1]:2944\n"
              "Transaction = 41 {\n"
              "Context = - {\n"
              "ServiceChange = ROOT {\n"
              "Service {\n"
              "Method=Restart,\n"
              "ServiceChangeAddress=2944,\n"
              "Profile=IPPhone/1\n"
              "}\n}\n}\n}\n");
    EXPECT_EQ(gw.sv().MG_Status, MG_RegisteringState);

    // The id moves on when the reply is accepted, not when the request is sent. The status goes
    // from registering to registered in the same step.
    gw.receive(mgtest::servicechange_reply("41"));
    EXPECT_EQ(gw.sv().MG_Status, MG_RegisterState);
    EXPECT_EQ(gw.sv().MG_TransactionId, 42);
    gw.tick();
    EXPECT_TRUE(gw.sent().empty());  // registration happens once
    EXPECT_TRUE(gw.driver.end_lines().empty());
}

TEST(GatewayTransactions, ReplyIdIsVerifiedAsANumber) {
    struct Case {
        std::string reply;
        int id_after;
        std::vector<std::string> lines;
    };
    const std::string sc_failure = "MG Transaction ID Verification Failed in MG_ReceiveServiceChange";
    const std::string nf_failure = "MG Transaction ID Verification Failed in MG_ReceiveNotify";
    // "012" is accepted against 12 because the ids are compared as numbers, not as text. An id one
    // too high or one too low is refused, and the current id then stays at 12.
    const std::vector<Case> cases = {
        {mgtest::servicechange_reply("012"), 13, kNoLines},
        {mgtest::notify_reply("12"), 13, kNoLines},
        {mgtest::servicechange_reply("13"), 12,
         {"Error in MG process model:", sc_failure, "Tx Transaction Id: 12, Rx Transaction Id: 13"}},
        {mgtest::notify_reply("11"), 12,
         {"Error in MG process model:", nf_failure, "Tx Transaction Id: 12, Rx Transaction Id: 11"}},
        // Ids that cannot be read fail the verification with an empty id text.
        {"Reply = 1234567890 { ServiceChange", 12,
         {"Error in MG process model:", sc_failure, "Tx Transaction Id: 12, Rx Transaction Id: "}},
        {"Reply ={ Notify", 12,
         {"Error in MG process model:", nf_failure, "Tx Transaction Id: 12, Rx Transaction Id: "}},
        {"Notify without anchors", 12,
         {"Error in MG process model:", nf_failure, "Tx Transaction Id: 12, Rx Transaction Id: "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        kv::AttrMap attributes = mgtest::gateway_attributes();
        attributes["MG Transaction ID"] = std::int64_t{12};
        Gateway gw(attributes);
        // No request has been sent at this point. The verification looks at the current
        // transaction id alone, so a reply with the right number is accepted even so.
        gw.receive(c.reply);
        EXPECT_EQ(gw.sv().MG_TransactionId, c.id_after);
        EXPECT_EQ(gw.driver.end_lines(), c.lines);
        EXPECT_TRUE(gw.sent().empty());
    }
}

TEST(GatewayTransactions, SecondReplyToTheSameIdFailsVerification) {
    Gateway gw;
    // Arming both events first is needed: an action whose event is not armed ends the simulation
    // instead of sending a Notify. The reply to this Modify is then dropped from the record.
    gw.receive(mgtest::modify_events("7", "key/kd, key/kf"));
    gw.sent();
    gw.sv().USER_OffHookTime = 1;
    gw.sv().USER_FlashHook1Time = 1;
    gw.tick();  // ServiceChange, then off-hook and flash-hook 1, all with id 1
    const std::vector<std::string> sent = gw.sent_texts();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_NE(sent[1].find("Transaction = 1 {"), std::string::npos);
    EXPECT_NE(sent[2].find("Transaction = 1 {"), std::string::npos);
    // The first reply matches id 1 and raises it to 2. The second, identical one is then compared
    // with 2 and fails, although two Notify requests went out under id 1.
    gw.receive(mgtest::notify_reply("1"));
    gw.receive(mgtest::notify_reply("1"));
    EXPECT_EQ(gw.sv().MG_TransactionId, 2);
    EXPECT_EQ(gw.driver.end_lines(),
              (std::vector<std::string>{"Error in MG process model:",
                                        "MG Transaction ID Verification Failed in MG_ReceiveNotify",
                                        "Tx Transaction Id: 2, Rx Transaction Id: 1"}));
}

TEST(GatewayTick, ActionsOfOneTickActInFixedOrderAndCarryTheWallClock) {
    Gateway gw;
    // A fixed wall clock makes the time in the events predictable: 11:34:12 is 11 * 36000 + 34 *
    // 600 + 12 * 10 = 416520 tenths of a second.
    gw.driver.pin_wall_clock(mgtest::local_instant(2010, 12, 10, 11, 34, 12));
    gw.receive(mgtest::modify_events("7", "key/kd, key/ku, key/kf"));
    gw.sent();
    gw.sv().USER_OffHookTime = 2;
    gw.sv().USER_FlashHook1Time = 2;
    gw.sv().USER_FlashHook2Time = 2;
    gw.sv().USER_OnHookTime = 2;
    // The first tick is at time 1 and sends the registration alone. All four actions are due at
    // time 2, so the second tick has to put them in order itself: off-hook, the two flash-hooks,
    // on-hook.
    gw.tick();
    gw.sent();
    gw.tick();
    const std::vector<std::string> sent = gw.sent_texts();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0],
              "MEGACO/1 [10.0.0.1]:2944\n"
              "Transaction = 1 {\n"
              "Context = - {\n"
              "Notify = ui {\n"
              "ObservedEvents = 7 {\n"
              "20101210T416520:key/kd\n"
              "}\n}\n}\n}\n");
    EXPECT_EQ(observed(sent[1]), "ObservedEvents = 7 {\n20101210T416520:key/kf\n}\n}\n}\n}\n");
    EXPECT_EQ(observed(sent[2]), "ObservedEvents = 7 {\n20101210T416520:key/kf\n}\n}\n}\n}\n");
    EXPECT_EQ(observed(sent[3]), "ObservedEvents = 7 {\n20101210T416520:key/ku\n}\n}\n}\n}\n");
    EXPECT_TRUE(gw.driver.end_lines().empty());
}

TEST(GatewayTick, DetectionTimeCountsTenthsOfSecondsSinceLocalMidnight) {
    Gateway gw;
    // MG_GetTime is called directly here instead of from a running process, so the test has to
    // make the gateway's process current first.
    gw.driver.make_current(gw.proc);
    // The longest result is 8 date digits, the T and 6 digits of tenths, which is 15 characters
    // plus the terminator.
    char detected_time[20];
    gw.driver.pin_wall_clock(mgtest::local_instant(2010, 12, 15, 9, 5, 7));
    MG_GetTime(detected_time);
    // 9 * 36000 + 5 * 600 + 7 * 10 = 327070.
    EXPECT_STREQ(detected_time, "20101215T327070");
    gw.driver.pin_wall_clock(mgtest::local_instant(2011, 1, 2, 0, 0, 5));
    MG_GetTime(detected_time);
    // The count is written without leading zeros, so five seconds past midnight gives just 50 and
    // the text length varies with the time of day.
    EXPECT_STREQ(detected_time, "20110102T50");
}

TEST(GatewayTick, ActionWhoseEventIsNotArmedEndsTheSimulation) {
    // Pointers to members let one loop set a different action time in each round and pair it with
    // the line expected for it.
    const std::vector<std::pair<double MG_StateBlock::*, std::string>> cases = {
        {&MG_StateBlock::USER_OffHookTime, "Invalid user-initiated operation - Off-Hook"},
        {&MG_StateBlock::USER_FlashHook1Time, "Invalid user-initiated operation - Flash-Hook 1"},
        {&MG_StateBlock::USER_FlashHook2Time, "Invalid user-initiated operation - Flash-Hook 2"},
        {&MG_StateBlock::USER_OnHookTime, "Invalid user-initiated operation - On-Hook"},
    };
    for (const auto& [time, line] : cases) {
        Gateway gw;
        gw.sv().*time = 1;  // the first tick, before the controller armed anything
        gw.tick();
        EXPECT_EQ(gw.driver.end_lines(), model_error(line));
        EXPECT_EQ(gw.sent().size(), 1u);  // the ServiceChange request only
    }
}

TEST(GatewayTick, DialledAddressIsReportedOncePerDialTone) {
    Gateway gw;
    gw.tick();
    gw.sent();
    // The request both arms dd/ce and applies dial tone; the next tick then reports the dialled
    // address under request id 8.
    gw.receive(mgtest::modify_events("8", "key/ku, dd/ce", "cg/dt"));
    gw.sent();
    gw.tick();
    std::vector<std::string> sent = gw.sent_texts();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("ObservedEvents = 8 {\n"), std::string::npos);
    EXPECT_NE(sent[0].find(":dd/ce\n{ds=\"10.0.0.2\"}\n}\n}\n}\n}\n"), std::string::npos);
    // Dial tone has not been applied again since the report, so a further tick stays silent.
    gw.tick();
    EXPECT_TRUE(gw.sent().empty());

    // Dial tone applied again: the address is reported again.
    gw.receive(mgtest::modify_events("9", "key/ku, dd/ce", "cg/dt"));
    gw.sent();
    gw.tick();
    sent = gw.sent_texts();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("ObservedEvents = 9 {\n"), std::string::npos);
}

TEST(GatewayTick, NoVoiceIsSentWhileATonePlays) {
    Gateway gw;
    gw.tick();
    gw.sent();
    gw.set_call(MEGACO_SendRecvModeKey);
    // The signal entry is set directly, without a Modify from the controller. Either of the two
    // tones set to 1 is enough to hold the voice back.
    gw.signals()[MEGACO_CgRt] = 1;
    gw.tick();
    EXPECT_TRUE(gw.sent().empty());
    gw.signals()[MEGACO_CgRt] = 0;
    gw.signals()[MEGACO_CgDt] = 1;
    gw.tick();
    EXPECT_TRUE(gw.sent().empty());
    gw.signals()[MEGACO_CgDt] = 0;
    gw.tick();
    const std::vector<kv::SentPacket> sent = gw.sent();
    // One packet, not three: the voice of the two ticks with a tone is dropped rather than kept
    // for later.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].inner_format, "rtp_pkt_fmt");
}

// The voice counters grow once per tick and are int: the tick past the largest int ends the run.
TEST(GatewayTick, TickCountIsBoundedByTheVoiceCounters) {
    Gateway gw;
    gw.set_call(MEGACO_SendRecvModeKey);
    // One below the largest int, 2147483647: the next tick still fits and the one after it does
    // not.
    gw.sv().MG_SimTime = 2147483646.0;
    gw.tick();
    EXPECT_EQ(gw.sent().size(), 2u);  // ServiceChange and one voice packet
    EXPECT_TRUE(gw.driver.end_lines().empty());
    gw.tick();
    // The tick past the limit stops before any sending, so neither a request nor a voice packet
    // leaves with it.
    EXPECT_TRUE(gw.sent().empty());
    EXPECT_EQ(gw.driver.end_lines(), model_error("Simulation is too long!"));
}

TEST(GatewayTransport, UnconvertibleControllerAddressStillSendsWithAddressZero) {
    kv::AttrMap attributes = mgtest::gateway_attributes();
    // A host name is not a dotted address, so the conversion fails. As with voice, the request
    // still goes out, to address 0, and the failure is reported as the end of the simulation.
    attributes["MGC IP Address"] = std::string("mgc-host");
    Gateway gw(attributes);
    gw.tick();
    const std::vector<kv::SentPacket> sent = gw.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(kvtest::int_field(sent[0], "dest_address"), 0);
    EXPECT_EQ(gw.driver.end_lines(),
              model_error("IP String to 32-bit IP Address Failed in MG_SendTransactionMsg"));
}

}  // namespace
