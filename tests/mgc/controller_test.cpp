// The controller process: start, arrival and dispatch, the stop-and-wait queue, registration,
// and what it keeps in memory and in flight.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/kernel_core.h"
#include "scenario/scenario_loader.h"
#include "scenario/script_sends.h"
#include "kernel/simulation.h"
#include "mgc/mgc_queue.h"
#include "tests/mgc/mgc_fixture.h"
#include "tests/support/sent_fields.h"

namespace {

using mgc_test::Controller;
using mgc_test::kA;
using mgc_test::kB;

// A bar and 77 dashes. The box around a received message closes the line with a second bar, so
// that test spells its own lines out.
const std::string kRule = "|" + std::string(77, '-');

// The number is the controller's running message number, which received and sent messages share: a
// reply to message 1 is shown as 2.
std::string sent_box(int n, const std::string& ip, const std::string& text) {
    return "\n" + kRule + "\n| [" + std::to_string(n) + "] MGC just sent MG (IP: " + ip +
           ") the following message:\n" + kRule + "\n" + text + kRule + "\n\n";
}

// The line brings its own line feed, so that a message of several lines can be passed as it is.
std::string trace(const char* place, const std::string& line) {
    return std::string("\n\n[Component] MGC\n") + place + "\n" + line;
}

TEST(ControllerStart, ReadsItsAttributesAndTracesInitialization) {
    Controller mgc(1);
    // The console text was captured while the controller was being built, so the start is already
    // over when the test looks at it.
    EXPECT_EQ(mgc.console, "MGC: IP Address found - 10.0.0.1\nMGC UDP Port found - 2944\n" +
                               trace("[Place] FSM->init->Enter", "[Info] Initialization\n"));
    EXPECT_EQ(std::string(mgc.state()->mgc_ip_string), "10.0.0.1");
    EXPECT_EQ(std::string(mgc.state()->line_feed), "\n");
    EXPECT_EQ(mgc.state()->msg_no, 1);
    EXPECT_NE(mgc.state()->ptr_megaco_msg_param, nullptr);
    EXPECT_EQ(mgc.driver.svar(mgc.proc, "msg_no"), &mgc.state()->msg_no);
    // State variables are looked up by their exact name, so another case finds nothing and gives
    // null.
    EXPECT_EQ(mgc.driver.svar(mgc.proc, "MSG_NO"), nullptr);
    EXPECT_TRUE(mgc.driver.end_lines().empty());
}

TEST(ControllerStart, MissingAttributesEndTheSimulationAtTheFirstOneMissing) {
    Controller no_ip(0, {{"MGC UDP Port", "2944"}});
    EXPECT_EQ(no_ip.driver.end_lines(),
              (std::vector<std::string>{"MGC ERROR: ", "Failed to obtain the MGC IP Address!"}));
    // The address is present here, so the start gets one step further and stops at the port.
    Controller no_port(0, {{"MGC IP Address", "10.0.0.1"}});
    EXPECT_EQ(no_port.driver.end_lines(),
              (std::vector<std::string>{"MGC ERROR: ", "Failed to obtain the MGC UDP Port!"}));
    // The start ends before the outstanding message list is created, so its pointer must still be
    // null.
    EXPECT_EQ(no_port.state()->ptr_outstanding_message_list, nullptr);
}

TEST(ControllerArrival, TracesEachStepAndHandsTheMessageToItsHandler) {
    Controller mgc(1);
    mgc.console.clear();
    const std::string text = mgc_test::service_change_request(kA, 100);
    mgc.receive(text);
    const char* place = "[Place] FSM->process->Enter";
    const std::string expected_start =
        trace(place, "[Info] Getting packet\n") + trace(place, "[Info] Found Packet\n") +
        trace(place, "[Info] Obtaining Megaco message\n") + trace(place, "[Info] Message got:\n") +
        text + "\n***End***\nMGC: Into parse_megaco_msg().\n";
    // Only the beginning is compared, since the parser and the handler go on printing behind it.
    EXPECT_EQ(mgc.console.substr(0, expected_start.size()), expected_start);
    EXPECT_NE(mgc.console.find("MGC: Out parse_megaco_msg().\n" +
                               trace(place, "[Info] Before into servicechange_process().\n") +
                               "MGC: Into servicechange_process().\n"),
              std::string::npos);
    // The request itself was message 1, so the reply under way is already number 2.
    EXPECT_NE(mgc.console.find("\n" + kRule + "\n| [2] MGC is sending to MG (IP: 10.0.0.2).\n" +
                               kRule + "\n"),
              std::string::npos);
    EXPECT_NE(mgc.console.find("MGC: Out servicechange_process().\n"), std::string::npos);
}

TEST(ControllerArrival, UnreadableMessagesEndTheSimulationWithoutAHandler) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> end_lines;
    };
    // In the first case the parser finds no command, reports that itself, and the process adds its
    // own error. In the second the keyword is found but its values are not, so the process alone
    // reports.
    const Case cases[] = {
        {"no keyword", "MEGACO/1 [10.0.0.2]:2944\n",
         {"MGC ERROR: ", "Failed to evaluate the command!", "Error in MGC Module process model: ",
          "Failed to determine the command type!"}},
        {"keyword without its values", "Notify",
         {"Error in MGC Module process model: ", "Failed to determine the command type!"}},
    };
    for (const Case& c : cases) {
        Controller mgc;
        EXPECT_TRUE(mgc.receive(c.text).empty()) << c.name;
        EXPECT_EQ(mgc.driver.end_lines(), c.end_lines) << c.name;
    }
    Controller mgc;
    mgc.driver.make_current(mgc.proc);
    Packet* pk = prim_pk_create_fmt("megaco_pkt_v0");
    Packet* payload = prim_pk_create(8);
    // The fixture's receive takes a text, so a record with a null msg has to be put into a packet
    // by hand. It reaches the controller as a regular packet whose payload holds no message.
    STRUCT_MEGACO_MSG empty{nullptr};
    prim_pk_fd_set(payload, 0, OPC_FIELD_TYPE_STRUCT, &empty, 8, megaco_msg_record_copy_create,
                   megaco_msg_record_free, sizeof(empty));
    prim_pk_nfd_set(pk, "data", payload);
    mgc.capture([&] { mgc.driver.deliver(mgc.proc, 0, pk, 1.0); });
    EXPECT_EQ(mgc.driver.end_lines(), (std::vector<std::string>{
                                          "Error in MGC Module process model: ",
                                          "There is no message!"}));
}

TEST(ControllerRegistration, RepliesAtOnceAndQueuesAuditAndOffHookArming) {
    Controller mgc;
    mgc.console.clear();
    // The gateway's port differs from the controller's 2944, so the reply and the registry show
    // that it was taken from the request.
    const std::string request = mgc_test::service_change_request({"10.0.0.2", "2950"}, 100);
    const std::vector<kv::SentPacket> sent = mgc.receive(request);
    // Only the reply leaves at once. The audit and the arming of off-hook wait in the queue for
    // the ticks that follow.
    ASSERT_EQ(sent.size(), 1u);
    const std::string reply =
        "MEGACO/1 [10.0.0.1]:2944\nReply = 100 {\nContext = - {\nServiceChange = ROOT {\n"
        "Services {\nServiceChangeAddress=2950,\nProfile=IPPhone/1\n}\n}\n}\n}\n";
    EXPECT_EQ(sent[0].text, reply);
    EXPECT_EQ(kvtest::int_field(sent[0], "dest_address"), 0x0A000002);
    EXPECT_EQ(sent[0].stream, 0);
    // Traces are off, and the boxes for the received and the sent message are printed all the
    // same.
    EXPECT_EQ(mgc.console, "\n|" + std::string(77, '-') +
                               "|\n| [1] MGC received the following message:                  "
                               "                  |\n|" +
                               std::string(77, '-') + "|\n" + request + "|" +
                               std::string(77, '-') + "|\n\n" + sent_box(2, "10.0.0.2", reply));

    const std::vector<kv::SentPacket> first = mgc.tick();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].text,
              "MEGACO/1 [10.0.0.1]:2944\nTransaction = 1 {\nContext = - {\n"
              "AuditCapabilities = ui {\nAudit{Events, Signals}\n}}}\n");
    // The head of the queue has to be answered before the next tick can send the second command.
    mgc.receive(mgc_test::reply_to(first[0].text, kA));
    const std::vector<kv::SentPacket> second = mgc.tick();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].text,
              "MEGACO/1 [10.0.0.1]:2944\nTransaction = 2 {\nContext = - {\nModify = ui {\n"
              "Events = 1 {key/kd}\n}}}\n");
    const STRUCT_MEGACO_MG* a = mgc.record(kA);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(std::string(a->ui.event), "key/kd");
    // The status holds the request id of the latest arming, the same 1 as in "Events = 1" above.
    EXPECT_EQ(a->ui.status, 1);
    EXPECT_EQ(std::string(a->udp_string), "2950");
}

TEST(ControllerRegistration, KeepsOneRecordPerAddressInRegistrationOrder) {
    Controller mgc;
    mgc.receive(mgc_test::service_change_request({"10.0.0.2", "2950"}, 1));
    mgc.receive(mgc_test::service_change_request(kB, 1));
    // A second registration from the same address, with another port. It finds the existing record
    // instead of adding one, and the port stored first stays in place.
    mgc.receive(mgc_test::service_change_request({"10.0.0.2", "2960"}, 2));
    mgc.driver.make_current(mgc.proc);
    PrgList* registry = mgc.state()->ptr_MG_list;
    ASSERT_EQ(prim_prg_list_size(registry), 2);
    const auto* first = static_cast<STRUCT_MEGACO_MG*>(prim_prg_list_access(registry, 0));
    EXPECT_EQ(std::string(first->ip_string), "10.0.0.2");
    EXPECT_EQ(std::string(first->udp_string), "2950");
    // The value is 3 and not 2: the request ids are counted across all gateways, and the other
    // gateway's registration took number 2.
    EXPECT_EQ(first->ui.status, 3);  // re-armed by its second registration
    EXPECT_EQ(mgc.record(kB), prim_prg_list_access(registry, 1));
    // The address is compared as exact text, so one trailing space is enough for no match.
    EXPECT_EQ(locate_mg("10.0.0.2 "), nullptr);
    // Two commands for each of the three registrations, the repeated one included; no tick has run
    // yet to send any.
    EXPECT_EQ(mgc.queue_size(), 6);
}

TEST(ControllerRegistration, WithoutAPortEndsTheSimulation) {
    Controller mgc;
    mgc.driver.make_current(mgc.proc);
    // All fields start at zero and just the address and the transaction id are marked valid, which
    // leaves the port as the value that cannot be retrieved.
    STRUCT_MEGACO_MSG_PARAM p{};
    p.mg_ip_address_valid = 1;
    p.transaction_id_valid = 1;
    mgc.capture([&] { servicechange_process(&p); });
    EXPECT_EQ(mgc.driver.end_lines(), (std::vector<std::string>{
                                          "MGC ERROR: ",
                                          "Failed to retrieve ServiceChange parameters!"}));
    // The handler stops before it queues the audit and the arming.
    EXPECT_EQ(mgc.queue_size(), 0);
}

TEST(ControllerIdentifiers, WrapFrom999999To1) {
    Controller mgc;
    mgc.gateways = {kA};
    // The counter holds the last identifier given out: the audit gets 999999 and the arming the
    // one after it, which is 1 and not 0.
    mgc.state()->mgc_transaction_id = 999998;
    mgc.receive(mgc_test::service_change_request(kA, 1));
    EXPECT_NE(mgc.answer_next().find("Transaction = 999999 {"), std::string::npos);
    EXPECT_NE(mgc.answer_next().find("Transaction = 1 {"), std::string::npos);
}

// The head block of the queue, for its wait counter.
const STRUCT_MSG_QUEUE_BLK* head_block(Controller& mgc) {
    mgc.driver.make_current(mgc.proc);
    return static_cast<STRUCT_MSG_QUEUE_BLK*>(
        prim_prg_list_access(mgc.state()->ptr_outstanding_message_list, PRGC_LISTPOS_HEAD));
}

TEST(ControllerQueue, StopAndWaitTransmitsOnlyTheHeadUntilItsReplyArrives) {
    Controller mgc(1);
    mgc.console.clear();
    EXPECT_TRUE(mgc.tick().empty());
    EXPECT_EQ(mgc.console, "");  // an empty queue sends and prints nothing

    mgc.gateways = {kA, kB};
    mgc.receive(mgc_test::service_change_request(kA, 1));
    mgc.receive(mgc_test::service_change_request(kB, 1));
    ASSERT_EQ(mgc.queue_size(), 4);
    mgc.console.clear();
    const std::vector<kv::SentPacket> first = mgc.tick();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NE(first[0].text.find("Transaction = 1 {"), std::string::npos);
    EXPECT_NE(mgc.console.find(trace("[Place] FSM->send->Exit",
                                     "[Info] Packet (TransactionID: 1) sent.\n")),
              std::string::npos);

    // Regular interrupts while waiting: nothing sent, the wait counter runs 1..4 and back to 0.
    for (int expected : {1, 2, 3, 4, 0}) {
        EXPECT_TRUE(mgc.tick().empty());
        EXPECT_EQ(head_block(mgc)->num_wait, expected);
    }
    // A reply for the second block while the first is at the head removes nothing; nor does
    // one whose identifier is 1 only once cut to 32 bits (2^32 + 1).
    for (const std::string id : {"2", "4294967297"}) {
        SCOPED_TRACE(id);
        mgc.console.clear();
        mgc.receive(mgc_test::reply_to(
            "Transaction = " + id + " {\nContext = - {\nModify = ui {\n", kA));
        // The queue is compared at its head alone, so even the valid id 2, which belongs to a
        // block further back, leaves all four blocks where they are.
        EXPECT_EQ(mgc.queue_size(), 4);
        EXPECT_NE(mgc.console.find("MGC ERROR: The message block in the queue does not match with "
                                   "the reply transaction uid.\nMGC: Out remove_msg_from_queue().\n"
                                   "MGC ERROR: Failed to remove the message block.\n"
                                   "MGC ERROR: Transaction ID of the message block - " +
                                   id + "\n"),
                  std::string::npos);
        // The handler leaves early on a mismatch, before its closing trace, so the reply has no
        // further effect.
        EXPECT_EQ(mgc.console.find("MGC: Out modify_process()."), std::string::npos);
    }
    EXPECT_TRUE(mgc.tick().empty());

    mgc.receive(mgc_test::reply_to(first[0].text, kA));
    EXPECT_EQ(mgc.queue_size(), 3);
    // The head is now transaction 2, so the repeated reply for 1 fails the match and the
    // simulation goes on.
    mgc.receive(mgc_test::reply_to(first[0].text, kA));  // a late duplicate is ignored
    EXPECT_EQ(mgc.queue_size(), 3);
    // Once the answered block is gone the next one is sent on the very next tick, without a pause.
    const std::vector<kv::SentPacket> second = mgc.tick();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0].text.find("Transaction = 2 {"), std::string::npos);
    EXPECT_TRUE(mgc.driver.end_lines().empty());
}

TEST(ControllerQueue, DestinationThatDoesNotConvertSendsNothingAndStaysAtTheHead) {
    Controller mgc;
    mgc.driver.make_current(mgc.proc);
    STRUCT_MEGACO_MSG holder{nullptr};
    // "10.0.0" has three parts instead of four and does not convert, so the block can be queued
    // but not transmitted.
    mgc.capture([&] { add_msg_to_queue(7, "0123456789", "10.0.0", &holder); });
    mgc.console.clear();
    EXPECT_TRUE(mgc.tick().empty());
    EXPECT_EQ(mgc.console, "");
    // The block is marked as sent even though no packet left, so it waits at the head for a reply
    // like any other.
    EXPECT_EQ(head_block(mgc)->sent, 1);
    EXPECT_EQ(holder.msg, nullptr);

    mgc.driver.make_current(mgc.proc);
    // The same text to an address that converts shows the normal path: one packet, and a copy of
    // the text left in the holder.
    mgc.capture([&] { send_to_MG("0123456789", "10.0.0.2", &holder); });
    const std::vector<kv::SentPacket> sent = mgc.driver.take_sent(mgc.proc);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text, "0123456789");
    EXPECT_EQ(sent[0].inner_format, "NONE");
    EXPECT_EQ(sent[0].size_bits, 32 + 88);  // the address field and (10 + 1) * 8 bits of text
    EXPECT_EQ(std::string(holder.msg), "0123456789");
    mgc.driver.make_current(mgc.proc);
    // The size counts the terminator: (10 + 1) * 8 = 88 bits, which together with the 32-bit
    // address makes the packet size above.
    EXPECT_EQ(megaco_data_size_bits(holder.msg), 88);
    // The text in the holder is a kernel block that the caller owns after the send, so the test
    // releases it.
    prim_prg_mem_free(holder.msg);
}

// Received records are released once handled: a long run does not grow per message.
TEST(ControllerMemory, HandledMessagesLeaveNothingBehind) {
    Controller mgc;
    mgc.gateways = {kA};
    mgc.register_gateway(kA);
    mgc.receive(mgc_test::notify_request(kA, 2, "key/kd"));
    mgc.answer_next();  // dial tone on: further off-hooks only get their reply
    auto live = [&] {
        mgc.driver.make_current(mgc.proc);
        return kv::detail::Kernel::current()->memory.live_blocks();
    };
    // These messages come before the baseline, so blocks that are kept from the first messages on
    // do not look like growth.
    for (int i = 0; i < 5; ++i) {
        mgc.receive(mgc_test::notify_request(kA, 10 + i, "key/kd"));
    }
    const std::size_t before = live();
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(mgc.receive(mgc_test::notify_request(kA, 20 + i, "key/kd")).size(), 1u);
    }
    // The count must be exactly equal: a single block left per message would already add 100.
    EXPECT_EQ(live(), before);
}

// Two replies through the same holder while the first is still on a slow link: each packet
// carries its own text.
TEST(ControllerTransmission, EachPacketKeepsItsOwnTextWhileInFlight) {
    kv::Scenario s;
    // The replies leave at 2.1 s and 2.2 s and need two hops of one second, so both reach the
    // gateway by about 4.2 s, well within the run.
    s.duration = 6.0;
    s.sim_attributes["MGC debug information"] = std::int64_t{0};
    kv::NodeSpec mgc;
    mgc.name = "mgc";
    mgc.model = "megaco_mgc_node";
    // The interval is longer than the run, so the commands queued by the registrations do not come
    // between the two replies.
    mgc.interval = 10.0;
    mgc.attributes = Controller::default_attributes();
    kv::NodeSpec hub;
    hub.name = "hub";
    hub.model = "megaco_hub_node";
    kv::NodeSpec gw;
    gw.name = "gw";
    gw.model = "script";
    gw.sends = {{0.1, "10.0.0.1", mgc_test::service_change_request(kA, 11)},
                {0.2, "10.0.0.1", mgc_test::service_change_request(kA, 12)}};
    kv::add_script_sends(gw);
    // The list takes copies of the nodes, so the sends must be complete, add_script_sends
    // included, before this point.
    s.nodes = {mgc, hub, gw};
    // One second on each hop: both replies are on their way at once, from 2.1 s and 2.2 s.
    s.links = {{"mgc", "hub", 0, 0, 10e6, 1.0, 0}, {"gw", "hub", 0, 1, 10e6, 1.0, 0}};
    kv::RunOptions options;
    options.plugin = kv::Driver::default_plugin_path();
    testing::internal::CaptureStdout();
    kv::RunResult result = kv::Simulation(s, options).run();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(result.ended_by_model);
    // The receiving node's name is part of the search text, so this finds the message as it
    // arrived and not the controller's own print of it. Had both packets shared one text, "Reply =
    // 11" would not turn up here.
    const std::size_t first = out.find(" gw\nMEGACO/1 [10.0.0.1]:2944\nReply = 11 {\n");
    const std::size_t second = out.find(" gw\nMEGACO/1 [10.0.0.1]:2944\nReply = 12 {\n");
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_NE(second, std::string::npos) << out;
    EXPECT_LT(first, second);
}

// The shipped scenario: both scripted gateways register and every scripted reply closes its
// command, so the controller sends all six commands and nothing ends the run early.
TEST(ControllerScenario, ScriptedGatewaysRegisterAndAnswerEveryCommand) {
    const kv::Scenario s = kv::load_scenario(std::string(KV_SOURCE_DIR) +
                                             "/scenarios/controller-scripted.toml");
    kv::RunOptions options;
    options.plugin = kv::Driver::default_plugin_path();
    testing::internal::CaptureStdout();
    const kv::RunResult result = kv::Simulation(s, options).run();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(result.end_lines.empty());
    // Sent and received messages share the numbering. The gateways got 7 + 3 = 10 messages
    // according to the summary below, so number 20 as a received one means that ten came back.
    EXPECT_NE(out.find("| [20] MGC received the following message:"), std::string::npos);
    // Transaction 6 is the last command. Under stop-and-wait it is sent only after the five before
    // it have been answered.
    EXPECT_NE(out.find("gw-a\nMEGACO/1 [10.0.0.1]:2944\nTransaction = 6 {"), std::string::npos);
    EXPECT_EQ(result.summary_lines,
              (std::vector<std::string>{
                  "script node \"gw-a\" received 7 messages, 0 voice packets, 0 other packets",
                  "script node \"gw-b\" received 3 messages, 0 voice packets, 0 other packets"}));
}

}  // namespace
