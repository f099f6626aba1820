// The gateway's initialisation, classification and dispatch, and the handling of arrivals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway_fixture.h"
#include "kernel/kernel_core.h"

namespace {

using mgtest::Gateway;
using mgtest::kSep;

// Starts a gateway process under the test driver and checks its state after initialisation, how it
// picks a command from a message, and what arrivals leave behind. The Gateway constructor creates
// the process and begins it at time 0, so initialisation has already run when a test gets the
// object. Output capture therefore has to start before construction. Results are read from the
// state block, the captured output, the sent packets and the driver's end lines, where the model's
// error reports appear.
TEST(GatewayInit, WithoutDebugWritesNothingAndFillsTheDatabase) {
    testing::internal::CaptureStdout();
    Gateway gw;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(gw.driver.end_lines().empty());

    MG_StateBlock& sv = gw.sv();
    EXPECT_EQ(sv.MG_Status, MG_RestartState);
    EXPECT_EQ(sv.MG_TransactionId, 1);
    EXPECT_STREQ(sv.MG_Info.RootTermination.ContextId, "-");
    EXPECT_EQ(sv.MG_Info.RootTermination.ServiceChangeDescriptor.ServiceChangeAddressNum, 2944);
    EXPECT_EQ(gw.tr().MediaDescriptor.LocalControlDesc.StreamModeKey, MEGACO_InactiveModeKey);
    EXPECT_EQ(sv.RTP_TxVersion, 1);
    EXPECT_EQ(sv.RTP_TxPayloadType, 8);
    EXPECT_EQ(sv.RTP_TxSrcId, 2222.0);
    // Initialisation allocates the record for outgoing requests, while its text pointer stays null
    // until there is a request to hold.
    EXPECT_NE(sv.MG_TxReqMsg, nullptr);
    EXPECT_EQ(sv.MG_TxReqMsg->msg, nullptr);
    // The state-variable entry point finds the variables by their names.
    EXPECT_EQ(&gw.driver.var<int>(gw.proc, "MG_TransactionId"), &sv.MG_TransactionId);
    EXPECT_EQ(gw.driver.svar(gw.proc, "STAT_PktRecvHandle"), &sv.STAT_PktRecvHandle);
    // The lookup is case sensitive: the same name in lower case yields null rather than the
    // variable found above.
    EXPECT_EQ(gw.driver.svar(gw.proc, "mg_transactionid"), nullptr);
}

TEST(GatewayInit, WithDebugWritesBannersAndTheDatabaseDump) {
    kv::AttrMap attributes = mgtest::gateway_attributes();
    // A fractional time shows that the dump cuts rather than rounds: 10.7 is printed as 10, not
    // 11.
    attributes["User Off-Hook Time (sec)"] = 10.7;
    attributes["User On-Hook Time (sec)"] = 30.0;
    testing::internal::CaptureStdout();
    Gateway gw(attributes, 1, 0);
    // The whole output is compared, so order, padding and blank values all matter. Where two
    // separators stand together, the first closes one banner and the second opens the next.
    const std::string expected =
        std::string(kSep) + " MG (10.0.0.1): Begin Execution - Enter Init State\n" + kSep + kSep +
        " MG (10.0.0.1) initializes database:\n" + kSep +
        " Global Information:\n"
        "  Debug MG = 1\n"
        "  Debug Voice = 0\n"
        "  MGC IP Address = 10.0.0.3\n"
        "  MGC IP Port    = 2944\n"
        "  MG  IP Address = 10.0.0.1\n"
        "  MG  IP Port    = 2944\n"
        "  MG  Transaction Id = 1\n"
        "  MG  Status = 0\n"
        "  USER Destination IP Address  = 10.0.0.2\n"
        "  USER Off-Hook Time (sec)     = 10\n"
        "  USER Flash-Hook 1 Time (sec) = 0\n"
        "  USER Flash-Hook 2 Time (sec) = 0\n"
        "  USER On-Hook Time (sec)      = 30\n"
        " Root Termination:\n"
        "  Context Id = -\n"
        "  Method = Restart\n"
        "  Port Address = 2944\n"
        "  Profile = IPPhone/1\n"
        " AT Termination:\n"
        "  Context Id = -\n"
        "  Signal - ERROR = 0\n"
        "  Signal - cg/dt = 0\n"
        "  Signal - cg/rt = 0\n"
        " UI Termination:\n"
        "  Context Id = -\n"
        "  Event - key/kd = 0\n"
        "  Event - key/ku = 0\n"
        "  Event - key/kf = 0\n"
        "  Event - dd/ce = 0\n"
        " TR Termination:\n"
        "  Context Id = -\n"
        "  Stream Mode = Inactive\n"
        "  Local c = \n"
        "  Local m = \n"
        "  Local IP Address  = \n"
        "  Local Port Number = 0\n"
        "  Remote c = \n"
        "  Remote m = \n"
        "  Remote IP Address  = \n"
        "  Remote Port Number = 0\n"
        "  Packet Tx = 0\n"
        "  Byte   Tx = 0\n"
        "  Packet Rx = 0\n"
        "  Byte   Rx = 0\n"
        "  Packet Loss   = 0\n"
        "  Packet Jitter = 0\n"
        "  Packet Delay  = 0\n" +
        kSep + kSep + " MG (10.0.0.1): Finish Execution - Enter Init State\n" + kSep;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

TEST(GatewayInit, MissingOrUnfitAttributesEndWithTheAttributesLine) {
    struct Case {
        const char* attribute;
        bool remove;        // absent, or replaced by value
        // Ignored when remove is true, so those cases leave it empty.
        kv::AttrValue value;
        const char* line;
    };
    // Values that are too long get the same line as absent ones. "100.100.100.1000" has 16
    // characters, one more than the longest dotted IPv4 address, and "294400" has six digits where
    // a port needs at most five.
    const std::vector<Case> cases = {
        {"MGC IP Address", true, {}, "Can't obtain object attribute - MGC IP Address"},
        {"User On-Hook Time (sec)", true, {}, "Can't obtain object attribute - User On-Hook Time (sec)"},
        {"MG Transaction ID", true, {}, "Can't obtain object attribute - MG Transaction ID"},
        {"MGC IP Address", false, std::string("100.100.100.1000"),
         "Can't obtain object attribute - MGC IP Address"},
        {"MG IP Port", false, std::string("294400"), "Can't obtain object attribute - MG IP Port"},
        {"User Dial-Up IP Address", false, std::string("192.168.100.2000"),
         "Can't obtain object attribute - User Dial-Up IP Address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attribute);
        // A new map per case keeps one case's removal or bad value out of the next.
        kv::AttrMap attributes = mgtest::gateway_attributes();
        if (c.remove) {
            attributes.erase(c.attribute);
        } else {
            attributes[c.attribute] = c.value;
        }
        Gateway gw(attributes);
        // Comparing the complete list also proves that initialisation reports one bad attribute
        // and adds no further errors after it.
        EXPECT_EQ(gw.driver.end_lines(),
                  (std::vector<std::string>{"Error in MG process model:", c.line}));
    }

    // The Gateway helper sets both debug attributes itself, so a bare driver is needed to leave
    // the voice one out.
    kv::Driver driver;
    driver.set_sim_attr("MG debug information", std::int64_t{0});
    const int proc = driver.create("megaco_mg_node", mgtest::gateway_attributes());
    driver.begin(proc);
    EXPECT_EQ(driver.end_lines(),
              (std::vector<std::string>{"Error in MG process model:",
                                        "Can't obtain simulation attribute - Voice debug information"}));
}

TEST(GatewayClassification, FirstCommandWordInFixedOrderDecides) {
    Gateway gw;
    // The model function is called directly here, not through a delivered interrupt, so the
    // process has to be made current by hand.
    gw.driver.make_current(gw.proc);
    // Priority decides, not position in the text: "Notify ... Modify" is a Modify although Notify
    // comes first. Words also match inside longer ones, so "ServiceChangeAddress" counts as
    // ServiceChange and wins over the Add before it.
    const std::vector<std::pair<std::string, MG_CommandType>> cases = {
        {"Notify ... Modify", MG_ModifyCommand},
        {"Subtract ... Add", MG_AddCommand},
        {"AuditCapabilities AuditValue", MG_AuditValueCommand},
        {"Add ... ServiceChangeAddress", MG_ServiceChangeCommand},
        {"Move", MG_MoveCommand},
        {"Subtract", MG_SubtractCommand},
        {"AuditCapabilities", MG_AuditCapabilitiesCommand},
        {"Notify", MG_NotifyCommand},
    };
    for (const auto& [text, expected] : cases) {
        // The function takes a mutable char pointer, which a const string from the table can't
        // provide.
        std::string copy = text;
        EXPECT_EQ(MG_GetCommandType(copy.data()), expected) << text;
    }
    EXPECT_TRUE(gw.driver.end_lines().empty());
}

TEST(GatewayDispatch, TextWithoutCommandWordEndsTheSimulationAndCallsNoHandler) {
    // One text is empty, the other has a transaction frame but no command word. Both must end the
    // same way.
    for (const std::string text : {"", "MEGACO/1 [10.0.0.3]:2944\nTransaction = 4 {\n}\n"}) {
        Gateway gw;
        gw.receive(text);
        EXPECT_TRUE(gw.sent().empty());
        // Two reports are expected, each a heading and a detail. The first complains about the
        // message, and dispatch still runs afterwards and adds its own about the unknown command.
        EXPECT_EQ(gw.driver.end_lines(),
                  (std::vector<std::string>{"Error in MG process model:", "MG receives invalid message",
                                            "Error in MG_Pr module:",
                                            "Receiving unknown Megaco command!"}));
    }
}

TEST(GatewayArrival, InnerPacketOfUnknownFormatIsDroppedSilently) {
    Gateway gw;
    gw.driver.make_current(gw.proc);
    Packet* outer = prim_pk_create_fmt("megaco_pkt_v0");
    prim_pk_nfd_set(outer, "dest_address", 167772161);
    // The outer packet is well formed, so the inner format is the one thing that can cause the
    // drop.
    prim_pk_nfd_set(outer, "data", prim_pk_create_fmt("megaco_pkt_v0"));
    gw.driver.deliver(gw.proc, 0, outer, 0.5);
    // Another kind of interrupt passes through idle as well.
    gw.driver.begin(gw.proc, 0.6);

    EXPECT_TRUE(gw.sent().empty());
    EXPECT_TRUE(gw.driver.end_lines().empty());
    EXPECT_EQ(gw.sv().MG_RxPkt, MG_NoPkt);
    EXPECT_EQ(gw.sv().MG_RxMsg, nullptr);
    EXPECT_EQ(gw.sv().frame._op_current_block, 3);  // waiting in idle
    // Dropping must still consume the packet. A count above zero would mean an arrival was left
    // waiting.
    EXPECT_EQ(gw.driver.unread_packets(), 0u);
}

// Each arrival releases the record it replaces, so a long call does not grow the gateway's memory.
TEST(GatewayArrival, ReplacedRecordsAreReleased) {
    Gateway gw;
    gw.set_call(MEGACO_SendRecvModeKey);
    // The count is read from the current kernel's memory, so the gateway is made current before
    // each look.
    auto live_blocks = [&] {
        gw.driver.make_current(gw.proc);
        return kv::detail::Kernel::current()->memory.live_blocks();
    };
    // A round replaces both kinds of record, one text message and one voice packet. Taking the
    // sent packets at the end keeps the driver's own backlog from growing between measurements.
    auto exchange = [&](int rounds) {
        for (int i = 0; i < rounds; ++i) {
            gw.now += 1.0;
            gw.receive(mgtest::audit_capabilities());
            gw.receive_voice(i + 1, gw.now - 0.01);
            gw.sent();
        }
    };
    // Five rounds come first so that memory kept from one arrival to the next is already allocated
    // when the baseline is taken.
    exchange(5);
    const std::size_t after_warm_up = live_blocks();
    exchange(200);
    EXPECT_EQ(live_blocks(), after_warm_up);
    // 5 + 200 packets were accounted, which rules out a steady block count that came from packets
    // being ignored.
    EXPECT_EQ(gw.stats().PktRecvNum, 205);
}

}  // namespace
