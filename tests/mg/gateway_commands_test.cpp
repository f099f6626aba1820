// The controller's commands at the gateway: database changes and replies of Add, Subtract,
// Modify, Move, AuditValue and AuditCapabilities.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gateway_fixture.h"

namespace {

using mgtest::Gateway;
using mgtest::kSep;

// Sends well-formed controller commands to a fixture gateway and checks both sides of the result:
// the reply text, mostly character for character, and the state block afterwards. Several tests
// chain commands on one gateway, so that an Add sets up the call which a later Subtract, Move or
// AuditValue works on. Fields that a command should reset are first given non-zero values, as a
// reset could not be seen otherwise. Two tests also capture standard output to pin the order of
// the debug trace.
const std::string kReplyHeader = "MEGACO/1 [10.0.0.1]:2944\n";

// Only the transaction and context ids vary, because the rest describes the gateway's own end. The
// media line says "RTP/AVP 0" even when the request offers codec 8: the reply states the local
// side and does not echo the remote one.
std::string add_reply(const std::string& tid, const std::string& ctx) {
    return kReplyHeader + "Reply = " + tid + " {\nContext = " + ctx +
           " {\nAdd = at/hf,\nAdd = tr {\nMedia {\nLocal {\nv=0\nc=IN IP4 10.0.0.1\n"
           "m=audio 2222 RTP/AVP 0\n}\n}\n}\n}\n}\n";
}

TEST(GatewayAdd, CalledPartyGetsRingingTwoWayMediaAndTheFarEnd) {
    Gateway gw;
    // Both counters start away from zero so that the reset caused by the Remote descriptor shows:
    // 7 and 6 must both become 0.
    gw.sv().RTP_TxSequence = 7;
    gw.sv().RTP_RxPrevSequence = 6;
    EXPECT_EQ(gw.reply_to(mgtest::add_called()), add_reply("6", "2"));

    MG_StateBlock& sv = gw.sv();
    EXPECT_STREQ(sv.MG_Info.ATTermination.ContextId, "2");
    // The signal list is expressed as one flag per signal, with slot 0 standing for no real
    // signal; the debug trace labels it "ERROR". Only the ringing flag may be set after "cg/rt".
    EXPECT_EQ(gw.signals()[0], 0);
    EXPECT_EQ(gw.signals()[MEGACO_CgDt], 0);
    EXPECT_EQ(gw.signals()[MEGACO_CgRt], 1);
    EXPECT_STREQ(gw.tr().ContextId, "2");
    const MEGACO_MediaDescType& media = gw.tr().MediaDescriptor;
    EXPECT_EQ(media.LocalControlDesc.StreamModeKey, MEGACO_SendRecvModeKey);
    // The connected state goes with the SendReceive mode of this request. The caller's Add below
    // sets ReceiveOnly and leaves the status alone.
    EXPECT_EQ(sv.MG_Status, MG_ConnectState);
    EXPECT_STREQ(media.LocalDesc.LocalC, "IN IP4 10.0.0.1");
    EXPECT_STREQ(media.LocalDesc.LocalM, "audio 2222 RTP/AVP 0");
    EXPECT_STREQ(media.LocalDesc.LocalIPAddress, "10.0.0.1");
    EXPECT_EQ(media.LocalDesc.LocalIPPortNum, 2222);
    // The remote lines are stored twice: as the text after "c=" and "m=", and split into an
    // address and a numeric port. Codec 8 here against 0 in the local line shows that the two
    // sides are not mixed up.
    EXPECT_STREQ(media.RemoteDesc.RemoteC, "IN IP4 10.0.0.2");
    EXPECT_STREQ(media.RemoteDesc.RemoteM, "audio 2222 RTP/AVP 8");
    EXPECT_STREQ(media.RemoteDesc.RemoteIPAddress, "10.0.0.2");
    EXPECT_EQ(media.RemoteDesc.RemoteIPPortNum, 2222);
    EXPECT_EQ(sv.RTP_TxSequence, 0);
    EXPECT_EQ(sv.RTP_RxPrevSequence, 0);
    EXPECT_TRUE(gw.driver.end_lines().empty());
}

TEST(GatewayAdd, CallerWithoutSignalListKeepsSignalsAndStatus) {
    Gateway gw;
    // Dial tone is switched on beforehand, because an Add without a signal list must leave running
    // signals as they are, not clear them.
    gw.signals()[MEGACO_CgDt] = 1;
    gw.sv().MG_Status = MG_RegisterState;
    gw.sv().RTP_TxSequence = 7;
    EXPECT_EQ(gw.reply_to(mgtest::add_caller()), add_reply("5", "1"));
    EXPECT_EQ(gw.signals()[MEGACO_CgDt], 1);
    // The mode changes to ReceiveOnly while the status stays at MG_RegisterState. A Modify with
    // the same mode does move the status, to MG_HoldState, so the two commands cannot share that
    // step unchanged.
    EXPECT_EQ(gw.tr().MediaDescriptor.LocalControlDesc.StreamModeKey, MEGACO_RecvOnlyModeKey);
    EXPECT_EQ(gw.sv().MG_Status, MG_RegisterState);
    EXPECT_STREQ(gw.tr().MediaDescriptor.RemoteDesc.RemoteIPAddress, "");
    EXPECT_EQ(gw.sv().RTP_TxSequence, 7);  // no Remote descriptor: the counters stay
}

TEST(GatewayAdd, DialToneClearsTheDialledFlag) {
    Gateway gw;
    // Starts as if digits had already been dialled; a new dial tone has to bring the flag back to
    // 0 so that dialling can begin again.
    gw.sv().MG_DialDone = 1;
    gw.reply_to(mgtest::add_called("cg/dt"));
    EXPECT_EQ(gw.signals()[MEGACO_CgDt], 1);
    EXPECT_EQ(gw.signals()[MEGACO_CgRt], 0);
    EXPECT_EQ(gw.sv().MG_DialDone, 0);
}

TEST(GatewayAdd, DebugOutputShowsEachTerminationsChanges) {
    Gateway gw(mgtest::gateway_attributes(), 1, 0);
    // Capturing starts after the gateway is built, so anything printed during construction stays
    // out of the comparison.
    testing::internal::CaptureStdout();
    gw.receive(mgtest::add_called());
    const std::string changes = std::string(kSep) + " MG (10.0.0.1) changes database:\n" + kSep;
    // One long string pins the sequence as well as the wording: begin, the AT changes, the global
    // and TR changes, the message sent, then the end. The AT part prints a line for each of the
    // three signal slots, set or not. Moving a print or a separator in the handler breaks this
    // test even if the state is right.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string(kSep) + " MG (10.0.0.1): Begin Execution - Receive Add command\n" + kSep +
                  changes +
                  " AT Termination:\n"
                  "  Context Id = 2\n"
                  "  MG (10.0.0.1) receives no signal - ERROR\n"
                  "  MG (10.0.0.1) receives no signal - cg/dt\n"
                  "  MG (10.0.0.1) receives new signal - cg/rt\n" +
                  kSep + changes +
                  " Global Information:\n"
                  "  MG Status = 3\n"
                  " TR Termination:\n"
                  "  Context Id = 2\n"
                  "  Stream Mode = SendReceive\n"
                  "  Local c = IN IP4 10.0.0.1\n"
                  "  Local m = audio 2222 RTP/AVP 0\n"
                  "  Local IP Address  = 10.0.0.1\n"
                  "  Local Port Number = 2222\n"
                  "  Remote c = IN IP4 10.0.0.2\n"
                  "  Remote m = audio 2222 RTP/AVP 8\n"
                  "  Remote IP Address  = 10.0.0.2\n"
                  "  Remote Port Number = 2222\n" +
                  kSep + kSep + " MG (10.0.0.1) sends the following message: \n" + kSep +
                  add_reply("6", "2") + kSep + kSep +
                  " MG (10.0.0.1): Finsih Execution - Receive Add command\n" + kSep);
}

TEST(GatewaySubtract, ReplyReportsTheStatisticsThenClearsTheCall) {
    Gateway gw;
    gw.reply_to(mgtest::add_called());
    // Arms an event on the UI termination, which Subtract does not name, so the check further down
    // can show that it survives.
    gw.events()[MEGACO_KeyKuEvent] = 5;
    gw.sv().MG_DialDone = 1;
    gw.sv().RTP_TxSequence = 10;
    MEGACO_StatisticsDescType& stats = gw.stats();
    // The values follow the field order: packets and bytes sent, packets and bytes received, loss,
    // jitter, delay. The two byte counts of 8 have no row in the reply, which gives 10, 9, 1, 3
    // and 12.
    stats = {10, 8, 9, 8, 1, 3, 12};
    // The statistics must be written into the reply before the termination is cleared; in the
    // other order these rows would all read 0.
    EXPECT_EQ(gw.reply_to(mgtest::subtract()),
              kReplyHeader +
                  "Reply = 9 {\n"
                  "Context = 2 {\n"
                  "Subtract = at/hf,\n"
                  "Subtract = tr {\n"
                  "Statistics {\n"
                  "rtp/ps=10,\n"
                  "rtp/pr=9,\n"
                  "rtp/pl=1,\n"
                  "rtp/jit=3,\n"
                  "rtp/delay=12\n"
                  "}\n}\n}\n}\n");

    // AT and TR are back to their values after init; UI keeps its armed events.
    Gateway fresh;
    // The bytes are compared with a newly built gateway, so clearing a text by ending it at its
    // first character is not enough: what an earlier call left behind the terminator would still
    // differ.
    EXPECT_EQ(std::memcmp(&gw.sv().MG_Info.ATTermination, &fresh.sv().MG_Info.ATTermination,
                          sizeof(MG_ATTermination)),
              0);
    EXPECT_EQ(std::memcmp(&gw.sv().MG_Info.TRTermination, &fresh.sv().MG_Info.TRTermination,
                          sizeof(MG_TRTermination)),
              0);
    EXPECT_EQ(gw.events()[MEGACO_KeyKuEvent], 5);
    EXPECT_EQ(gw.sv().MG_Status, MG_RegisterState);
    EXPECT_EQ(gw.sv().MG_DialDone, 0);
    EXPECT_EQ(gw.sv().RTP_TxSequence, 0);
    EXPECT_TRUE(gw.driver.end_lines().empty());
}

TEST(GatewaySubtract, WrongTerminationsAreReportedAndTheCallIsStillCleared) {
    struct Case {
        std::string first;
        std::string second;
        std::string line3;
    };
    // Each row gets one termination wrong and the other right, so exactly one of the two third
    // lines is expected.
    for (const Case& c : std::vector<Case>{{"at/xx", "tr", "Missing AT Termination!"},
                                           {"at/hf", "rt", "Missing TR Termination"}}) {
        Gateway gw;
        gw.set_call(MEGACO_SendRecvModeKey);
        const std::string reply = gw.reply_to(mgtest::header() +
                                              "Transaction = 9 {\nContext = 2 {\nSubtract = " +
                                              c.first + ",\nSubtract = " + c.second + "\n}}\n");
        // The reply names at/hf and tr even when the request named something else. Unlike a
        // missing anchor or an overlong value, a wrong name is reported but does not stop the
        // command.
        EXPECT_NE(reply.find("Subtract = at/hf,\nSubtract = tr {\n"), std::string::npos);
        EXPECT_EQ(gw.driver.end_lines(),
                  (std::vector<std::string>{"Error in MG process model:",
                                            "MG Termination ID Verification Failed in MG_ReceiveSubtract",
                                            c.line3}));
        // Inactive is the mode after clearing; set_call had put it to SendReceive.
        EXPECT_EQ(gw.tr().MediaDescriptor.LocalControlDesc.StreamModeKey, MEGACO_InactiveModeKey);
    }
}

TEST(GatewayModify, WorkedExampleArmsEventsStopsSignalsAndConnects) {
    Gateway gw(mgtest::gateway_attributes(), 1, 0);
    // Leaves ringing on and the off-list event key/kd armed, so the test can tell replacing the
    // old settings from adding to them.
    gw.signals()[MEGACO_CgRt] = 1;
    gw.events()[MEGACO_KeyKdEvent] = 2;
    gw.sv().RTP_TxSequence = 4;
    testing::internal::CaptureStdout();
    gw.receive(mgtest::modify_worked_example());
    const std::string output = testing::internal::GetCapturedStdout();
    const std::vector<std::string> sent = gw.sent_texts();
    // A single request addresses two contexts, and both are answered in one message: "-" for the
    // ui termination and 3 for at/hf and tr.
    const std::string reply = kReplyHeader +
                              "Reply = 17 {\n"
                              "Context = - {\n"
                              "Modify = ui\n"
                              "},\n"
                              "Context = 3 {\n"
                              "Modify = at/hf,\n"
                              "Modify = tr\n"
                              "}\n"
                              "}\n";
    // Has to stop the test on a mismatch, since the next line reads the first element.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], reply);

    // An armed event's slot holds the request id of its event list and 0 means not armed. With id
    // 4 for key/ku and key/kf, the slots become 0, 4, 4, 0; the earlier 2 for key/kd is gone
    // because the new list replaces the old one.
    EXPECT_EQ(std::vector<int>(gw.events(), gw.events() + 4), (std::vector<int>{0, 4, 4, 0}));
    EXPECT_EQ(std::vector<int>(gw.signals(), gw.signals() + 3), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(gw.tr().MediaDescriptor.LocalControlDesc.StreamModeKey, MEGACO_SendRecvModeKey);
    EXPECT_EQ(gw.sv().MG_Status, MG_ConnectState);
    EXPECT_EQ(gw.sv().RTP_TxSequence, 0);
    EXPECT_STREQ(gw.tr().ContextId, "-");  // Modify moves no termination

    const std::string changes = std::string(kSep) + " MG (10.0.0.1) changes database:\n" + kSep;
    // The UI part lists only the newly armed events, so the dropped key/kd leaves no trace, while
    // the AT part prints all three signal slots. The TR part has no context, local or remote rows,
    // as this request changes only the mode.
    EXPECT_EQ(output,
              std::string(kSep) + " MG (10.0.0.1): Begin Execution - Receive Modify command\n" +
                  kSep + changes +
                  " UI Termination:\n"
                  "  MG (10.0.0.1) receives new event - key/ku\n"
                  "  MG (10.0.0.1) receives new event - key/kf\n" +
                  kSep + changes +
                  " AT Termination:\n"
                  "  MG (10.0.0.1) receives no signal - ERROR\n"
                  "  MG (10.0.0.1) receives no signal - cg/dt\n"
                  "  MG (10.0.0.1) receives no signal - cg/rt\n" +
                  kSep + changes +
                  " Global Information:\n"
                  "  MG Status = 3\n"
                  " TR Termination:\n"
                  "  Stream Mode = SendReceive\n" +
                  kSep + kSep + " MG (10.0.0.1) sends the following message: \n" + kSep + reply +
                  kSep + kSep + " MG (10.0.0.1): Finish Execution - Receive Modify command\n" +
                  kSep);
}

TEST(GatewayModify, BlocksAloneGiveTheirOwnReplyRows) {
    struct Case {
        std::string request;
        std::string rows;  // the reply after its Context row
    };
    // Rows are joined by a comma only when another follows: events alone give "Modify = ui",
    // events with a signal give "Modify = ui," and then at/hf. The last request has an empty Media
    // block and still gets its tr row, so the row depends on the termination being named and not
    // on a change being made.
    const std::vector<Case> cases = {
        {mgtest::modify_events("7", "key/kd"), "Modify = ui\n}\n}\n"},
        {mgtest::modify_events("8", "key/ku, dd/ce", "cg/dt"), "Modify = ui,\nModify = at/hf\n}\n}\n"},
        {mgtest::modify_media("ReceiveOnly", nullptr), "Modify = tr\n}\n}\n"},
        {mgtest::header() + "Transaction = 3 {\nContext = - {\nModify = tr {\nMedia {\n}}}}\n",
         "Modify = tr\n}\n}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        Gateway gw;
        const std::string reply = gw.reply_to(c.request);
        const auto rows = reply.find("Modify");
        // Stops here when no row is found, because substr with npos would throw instead of giving
        // a readable failure.
        ASSERT_NE(rows, std::string::npos) << reply;
        EXPECT_EQ(reply.substr(rows), c.rows);
    }
}

TEST(GatewayModify, MediaBlockSetsModeAndFarEnd) {
    Gateway gw;
    // Request id 7 ends up as the value of the key/kd slot, the first of the four.
    gw.reply_to(mgtest::modify_events("7", "key/kd"));
    EXPECT_EQ(std::vector<int>(gw.events(), gw.events() + 4), (std::vector<int>{7, 0, 0, 0}));

    // The nullptr leaves the far end out, so this step tests the mode on its own; the next Modify
    // does the reverse.
    gw.reply_to(mgtest::modify_media("ReceiveOnly", nullptr));
    EXPECT_EQ(gw.tr().MediaDescriptor.LocalControlDesc.StreamModeKey, MEGACO_RecvOnlyModeKey);
    EXPECT_EQ(gw.sv().MG_Status, MG_HoldState);

    // Set to non-zero again because new remote data has to restart the counter: 3 must become 0
    // although the mode is not touched.
    gw.sv().RTP_TxSequence = 3;
    gw.reply_to(mgtest::modify_media(nullptr, "10.0.0.7"));
    const MEGACO_RemoteDescType& remote = gw.tr().MediaDescriptor.RemoteDesc;
    EXPECT_STREQ(remote.RemoteIPAddress, "10.0.0.7");
    EXPECT_STREQ(remote.RemoteC, "IN IP4 10.0.0.7");
    EXPECT_STREQ(remote.RemoteM, "audio 2222 RTP/AVP 0");
    EXPECT_EQ(gw.sv().RTP_TxSequence, 0);
    EXPECT_EQ(gw.sv().MG_Status, MG_HoldState);  // no "Mode=": the status stays

    // A signal given along with an event list reaches the AT termination in the same command.
    gw.reply_to(mgtest::modify_events("9", "key/kf", "cg/rt"));
    EXPECT_EQ(std::vector<int>(gw.signals(), gw.signals() + 3), (std::vector<int>{0, 0, 1}));
    EXPECT_TRUE(gw.driver.end_lines().empty());
}

TEST(GatewayMove, MovesBothTerminationsAndRestartsTheStatistics) {
    Gateway gw;
    gw.reply_to(mgtest::add_called());
    gw.stats() = {10, 8, 9, 8, 1, 3, 12};
    gw.sv().RTP_TxSequence = 10;
    // The reply carries context 4, the one moved to, and not the context the call was in.
    EXPECT_EQ(gw.reply_to(mgtest::move()),
              kReplyHeader + "Reply = 11 {\nContext = 4 {\nMove = at/hf,\nMove = tr\n}\n}\n");
    EXPECT_EQ(std::vector<int>(gw.signals(), gw.signals() + 3), (std::vector<int>{0, 0, 0}));
    EXPECT_STREQ(gw.sv().MG_Info.ATTermination.ContextId, "4");
    EXPECT_STREQ(gw.tr().ContextId, "4");
    EXPECT_STREQ(gw.tr().MediaDescriptor.RemoteDesc.RemoteIPAddress, "10.0.0.7");
    EXPECT_EQ(gw.tr().MediaDescriptor.RemoteDesc.RemoteIPPortNum, 2222);
    EXPECT_EQ(gw.sv().MG_Status, MG_ConnectState);
    const MEGACO_StatisticsDescType& stats = gw.stats();
    // Gathers the seven counters into one vector, so a single comparison shows all of them when
    // one is not restarted.
    EXPECT_EQ(std::vector<int>({stats.PktSentNum, stats.ByteSentNum, stats.PktRecvNum,
                                stats.ByteRecvNum, stats.PktLossNum, stats.PktJitterNum,
                                stats.PktDelayNum}),
              std::vector<int>(7, 0));
    EXPECT_EQ(gw.sv().RTP_TxSequence, 0);
}

TEST(GatewayAudit, AuditValueOfAnIdleGatewayReportsNothingSetUp) {
    Gateway gw;
    // An idle gateway still answers with the full layout: the c= and m= rows stay but are empty,
    // and every statistic is 0. Rows are not dropped for lack of a value.
    EXPECT_EQ(gw.reply_to(mgtest::audit_value()),
              kReplyHeader +
                  "Reply = 12 {\n"
                  "Context = - {\n"
                  "AuditValue = tr {\n"
                  "Media {\n"
                  "LocalControl {\n"
                  "Mode=Inactive\n"
                  "},\n"
                  "Local {\n"
                  "v=0\n"
                  "c=\n"
                  "m=\n"
                  "},\n"
                  "Remote {\n"
                  "v=0\n"
                  "c=\n"
                  "m=\n"
                  "}\n"
                  "},\n"
                  "Statistics {\n"
                  "rtp/ps=0,\n"
                  "rtp/pr=0,\n"
                  "rtp/pl=0,\n"
                  "rtp/jit=0,\n"
                  "rtp/delay=0\n"
                  "}\n"
                  "}\n"
                  "}\n"
                  "}\n");
}

TEST(GatewayAudit, AuditValueDuringACallAndForOnePart) {
    Gateway gw;
    gw.reply_to(mgtest::add_called());
    // Sets one counter only, so that rtp/ps=4 beside four zeros shows which field feeds which row.
    gw.stats().PktSentNum = 4;
    const std::string reply = gw.reply_to(mgtest::audit_value());
    // Searches for a part of the reply that runs from the mode through both descriptors to the
    // first statistic, which fixes their order and keeps local codec 0 and remote codec 8 apart.
    EXPECT_NE(reply.find("Mode=SendReceive\n},\nLocal {\nv=0\nc=IN IP4 10.0.0.1\n"
                         "m=audio 2222 RTP/AVP 0\n},\nRemote {\nv=0\nc=IN IP4 10.0.0.2\n"
                         "m=audio 2222 RTP/AVP 8\n}\n},\nStatistics {\nrtp/ps=4,\n"),
              std::string::npos)
        << reply;
    // Naming Statistics leaves the whole Media block out of the reply. The count is still 4 after
    // the first audit: auditing reads the statistics and does not restart them, unlike Subtract
    // and Move.
    EXPECT_EQ(gw.reply_to(mgtest::audit_value("Audit{Statistics}")),
              kReplyHeader +
                  "Reply = 12 {\nContext = - {\nAuditValue = tr {\nStatistics {\nrtp/ps=4,\n"
                  "rtp/pr=0,\nrtp/pl=0,\nrtp/jit=0,\nrtp/delay=0\n}\n}\n}\n}\n");
}

TEST(GatewayAudit, AuditCapabilitiesListsTheFixedEventsAndSignals) {
    Gateway gw;
    // No call is set up first, as the lists do not depend on one. They name the same four events
    // and two signals that the Modify and Add tests switch on and off.
    EXPECT_EQ(gw.reply_to(mgtest::audit_capabilities()),
              kReplyHeader +
                  "Reply = 13 {\n"
                  "Context = - {\n"
                  "AuditCapabilities = ui {\n"
                  "Event {key/kd,key/ku,key/kf,dd/ce},\n"
                  "Signal {cg/dt,cg/rt}\n"
                  "}\n"
                  "}\n"
                  "}\n");
}

}  // namespace
