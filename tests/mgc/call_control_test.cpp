// Call control through the controller: a whole basic call, call waiting and party switching,
// releases, and the conditions that end the simulation.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/mgc/mgc_fixture.h"

namespace {

using mgc_test::Controller;
using mgc_test::Gateway;
using mgc_test::kA;
using mgc_test::kB;
using mgc_test::kC;
using mgc_test::between;

// "dest kind t=tid c=first context [r=request id] [s=signal] [m=mode] [to=remote address]" of a
// command as answer_all lists it.
std::string summary(const std::string& listed, bool with_tid = true) {
    // An entry from answer_all is the destination address, a newline, then the whole message, so
    // the first newline is the split point and later ones belong to the text.
    const std::string dest = listed.substr(0, listed.find('\n'));
    const std::string text = listed.substr(listed.find('\n') + 1);
    std::string kind;
    // The order of this list decides, not the position in the text. Modify comes last, so a
    // message that holds both an Add or Move and a Modify is named after the former. With no
    // match, kind stays empty.
    for (const char* k : {"AuditCapabilities", "AuditValue", "Subtract", "Move", "Add", "Modify"}) {
        if (text.find(std::string(k) + " =") != std::string::npos) {
            kind = k;
            break;
        }
    }
    std::string s = dest + " " + kind;
    // Leaving out the transaction identifier lets a test ignore how many commands its setup used.
    // Events identifiers stay in the summary, so those still depend on the setup.
    if (with_tid) {
        s += " t=" + between(text, "Transaction = ", " {");
    }
    // A command can span two contexts. Transaction 10 of the basic call has "Context = -" and then
    // "Context = 1", and is listed as c=-.
    s += " c=" + between(text, "Context = ", " {");
    if (text.find("Events = ") != std::string::npos) {
        s += " r=" + between(text, "Events = ", " {");
    }
    // Both spellings of the signal descriptor are accepted. An empty one, "Signal = {}", gives "
    // s=" with nothing after it, which means the tone is stopped. A command without a signal has
    // no s= part at all.
    if (text.find("Signal = {") != std::string::npos) {
        s += " s=" + between(text, "Signal = {", "}");
    } else if (text.find("Signal {") != std::string::npos) {
        s += " s=" + between(text, "Signal {", "}");
    }
    if (text.find("Mode=") != std::string::npos) {
        s += " m=" + between(text, "Mode=", "\n");
    }
    // The search for the c= line starts at "Remote {", so that an address given earlier in the
    // same message is not taken for the remote one.
    if (text.find("Remote {") != std::string::npos) {
        s += " to=" + between(text.substr(text.find("Remote {")), "c=IN IP4 ", "\n");
    }
    return s;
}

std::vector<std::string> summaries(const std::vector<std::string>& listed, bool with_tid = true) {
    std::vector<std::string> out;
    for (const std::string& c : listed) {
        out.push_back(summary(c, with_tid));
    }
    return out;
}

// A controller with registered gateways; its gateways send Notify requests with their own
// running transaction identifiers.
class CallTest : public testing::Test {
protected:
    // The ServiceChange requests arrive before any command is answered, so the commands queue up
    // in the order of the list. Gateways are appended, so a test can call this again later to add
    // one. The commands themselves are dropped; a test that wants to see them must register by
    // hand.
    void register_all(std::initializer_list<Gateway> gateways) {
        for (const Gateway& g : gateways) {
            mgc.gateways.push_back(g);
            mgc.receive(mgc_test::service_change_request(g, next_tid++));
        }
        mgc.answer_all();
    }
    // The user's event; the Notify reply and the commands that follow, all answered.
    std::vector<std::string> notify(const Gateway& g, const std::string& event,
                                    const std::string& dial = "") {
        // The identifier is kept because the reply has to repeat the gateway's number, not one of
        // the controller's own.
        const int tid = next_tid++;
        const std::vector<kv::SentPacket> reply =
            mgc.receive(mgc_test::notify_request(g, tid, event, dial));
        EXPECT_EQ(reply.size(), 1u);
        // EXPECT_EQ does not stop the function, so an empty result must be kept away from
        // reply[0].
        if (!reply.empty()) {
            EXPECT_EQ(reply[0].text, "MEGACO/1 [10.0.0.1]:2944\nReply = " + std::to_string(tid) +
                                         " {\nContext = - {\nNotify = ui\n}}\n");
        }
        // The Notify reply has been checked above and is not part of the result. A test that
        // expects an empty list therefore still expects that reply.
        return mgc.answer_all();
    }
    // caller calls callee and callee answers.
    void connect(const Gateway& caller, const Gateway& callee) {
        // The order matters: the caller needs dial tone before it dials, and the callee can answer
        // only after the dialling has made it ring. The resulting commands are dropped here.
        notify(caller, "key/kd");
        notify(caller, "dd/ce", callee.ip);
        notify(callee, "key/kd");
    }
    // A and B in a call; C calls B, whose second line rings; B flashes to take C.
    void call_waiting_flashed() {
        register_all({kA, kB, kC});
        connect(kA, kB);
        notify(kC, "key/kd");
        notify(kC, "dd/ce", kB.ip);
        notify(kB, "key/kf");
    }

    Controller mgc;
    // Gateway requests count from 100, while the controller numbers its own commands from 1, so a
    // mixed-up identifier shows in the reply text.
    int next_tid = 100;
};

// Two counters run side by side in the expected list: t rises with every command, while r rises
// only when a command arms events. That is why 14 commands use just 7 Events identifiers.
TEST_F(CallTest, WholeBasicCallCarriesTheExpectedIdentifiers) {
    std::vector<std::string> all;
    auto add = [&](const std::vector<std::string>& some) {
        all.insert(all.end(), some.begin(), some.end());
    };
    // The gateways are registered by hand instead of through register_all, because the four
    // registration commands must be collected as well.
    mgc.gateways = {kA, kB};
    mgc.receive(mgc_test::service_change_request(kA, next_tid++));
    mgc.receive(mgc_test::service_change_request(kB, next_tid++));
    add(mgc.answer_all());
    add(notify(kA, "key/kd"));
    add(notify(kA, "dd/ce", kB.ip));
    add(notify(kB, "key/kd"));
    // The pointers are read again after the hang-up below, so this also relies on the records
    // staying in place when a call ends.
    const STRUCT_MEGACO_MG* a = mgc.record(kA);
    const STRUCT_MEGACO_MG* b = mgc.record(kB);
    EXPECT_EQ(a->talking_party, PARTY_LINE1);
    EXPECT_EQ(b->talking_party, PARTY_LINE1);
    EXPECT_EQ(std::string(a->rtp1.context_id), "1");
    EXPECT_EQ(std::string(b->rtp1.ip_string), "10.0.0.2");
    EXPECT_EQ(std::string(a->ui.event), "key/ku, key/kf");
    add(notify(kA, "key/ku"));
    // The caller is added as ReceiveOnly and learns the callee's address while B rings (t=8). It
    // changes to SendReceive only once B has answered (t=10). When A hangs up, the other party is
    // cleared first (t=11 and 12), then A itself (t=13 and 14).
    EXPECT_EQ(summaries(all),
              (std::vector<std::string>{
                  "10.0.0.2 AuditCapabilities t=1 c=-",
                  "10.0.0.2 Modify t=2 c=- r=1",
                  "10.0.0.3 AuditCapabilities t=3 c=-",
                  "10.0.0.3 Modify t=4 c=- r=2",
                  "10.0.0.2 Modify t=5 c=- r=3 s=cg/dt",
                  "10.0.0.2 Add t=6 c=1 m=ReceiveOnly",
                  "10.0.0.3 Add t=7 c=1 s=cg/rt m=SendReceive to=10.0.0.2",
                  "10.0.0.2 Modify t=8 c=1 s=cg/rt to=10.0.0.3",
                  "10.0.0.3 Modify t=9 c=- r=4 s=",
                  "10.0.0.2 Modify t=10 c=- r=5 s= m=SendReceive",
                  "10.0.0.3 Subtract t=11 c=1",
                  "10.0.0.3 Modify t=12 c=- r=6 s=",
                  "10.0.0.2 Subtract t=13 c=1",
                  "10.0.0.2 Modify t=14 c=- r=7 s=",
              }));
    // Index 9 is transaction 10. A single transaction re-arms the phone's events in the null
    // context, and in context 1 stops the ringing tone and opens the media in both directions.
    EXPECT_EQ(all[9], "10.0.0.2\nMEGACO/1 [10.0.0.1]:2944\nTransaction = 10 {\nContext = - {\n"
                      "Modify = ui {\nEvents = 5 {key/ku, key/kf}\n}},\nContext = 1 {\n"
                      "Modify = at/hf {\nSignal = {}\n},\nModify = tr {\nMedia {\nLocalControl {\n"
                      "Mode=SendReceive\n}}}}}\n");
    EXPECT_EQ(all[10], "10.0.0.3\nMEGACO/1 [10.0.0.1]:2944\nTransaction = 11 {\nContext = 1 {\n"
                       "Subtract = at/hf,\nSubtract = tr\n}}\n");
    for (const STRUCT_MEGACO_MG* r : {a, b}) {
        EXPECT_EQ(std::string(r->ui.event), "key/kd");
        EXPECT_EQ(r->talking_party, PARTY_NONE);
        // Adding the three statuses checks them in one comparison: as long as none is negative,
        // the sum is 0 only when each one is 0.
        EXPECT_EQ(r->rtp.status + r->rtp1.status + r->rtp2.status, 0);
        EXPECT_EQ(std::string(r->rtp1.ip_string), "");
    }
    EXPECT_TRUE(mgc.driver.end_lines().empty());
}

// Registration has used transactions 1 and 2 and Events identifier 1, so the first command here is
// t=3 with r=2. Hanging up during dial tone sends no Subtract, since nothing was added to a
// context yet.
TEST_F(CallTest, OffHookTwiceAndHangUpDuringDialToneOnlyReArmOffHook) {
    register_all({kA});
    EXPECT_EQ(summaries(notify(kA, "key/kd")),
              (std::vector<std::string>{"10.0.0.2 Modify t=3 c=- r=2 s=cg/dt"}));
    // The repeated off-hook still gets its reply, which notify checks, but no second dial tone
    // command.
    EXPECT_TRUE(notify(kA, "key/kd").empty());
    EXPECT_EQ(summaries(notify(kA, "key/ku")),
              (std::vector<std::string>{"10.0.0.2 Modify t=4 c=- r=3 s="}));
    EXPECT_TRUE(notify(kA, "key/ku").empty());  // on-hook of an idle phone
    EXPECT_EQ(mgc.record(kA)->at.status, AT_STATUS_IDLE);
}

TEST_F(CallTest, CalledGatewayInACallTakesTheCallerOnItsSecondLine) {
    register_all({kA, kB, kC});
    connect(kA, kB);
    notify(kC, "key/kd");
    // A free callee would get an Add. B is already in a call, so it gets a Modify that plays the
    // tone, and the new call has its own context, 2.
    EXPECT_EQ(summaries(notify(kC, "dd/ce", kB.ip), false),
              (std::vector<std::string>{"10.0.0.4 Add c=2 m=ReceiveOnly",
                                        "10.0.0.3 Modify c=2 s=cg/rt",
                                        "10.0.0.4 Modify c=2 s=cg/rt to=10.0.0.3"}));
    const STRUCT_MEGACO_MG* b = mgc.record(kB);
    const STRUCT_MEGACO_MG* c = mgc.record(kC);
    // B's record holds C's address and context before B reacts. The later flash takes the target
    // of its Move from this second line.
    EXPECT_EQ(b->rtp2.status, RTP_STATUS_IN_USE);
    EXPECT_EQ(std::string(b->rtp2.ip_string), "10.0.0.4");
    EXPECT_EQ(std::string(b->rtp2.context_id), "2");
    EXPECT_EQ(std::string(b->at.signal), "cg/rt");
    EXPECT_EQ(std::string(c->at.signal), "cg/rt");
}

TEST_F(CallTest, FlashSwitchesBetweenTwoPartiesWithFourCommands) {
    register_all({kA, kB, kC});
    connect(kA, kB);
    notify(kC, "key/kd");
    notify(kC, "dd/ce", kB.ip);
    // The two info lines checked below are console output, so it is switched on just for this
    // flash. Clearing the console first keeps text from the setup out of the search.
    VERBOSE = 1;
    mgc.console.clear();
    // The order is: silence the current party, audit B, move B to the other context, then open the
    // new party. C is armed with r=8, as registration used 1 to 3, connect 4 to 6 and C's off-hook
    // 7.
    EXPECT_EQ(summaries(notify(kB, "key/kf"), false),
              (std::vector<std::string>{"10.0.0.2 Modify c=1 m=ReceiveOnly",
                                        "10.0.0.3 AuditValue c=-",
                                        "10.0.0.3 Move c=2 s= m=SendReceive to=10.0.0.4",
                                        "10.0.0.4 Modify c=- r=8 s= m=SendReceive"}));
    VERBOSE = 0;
    EXPECT_NE(mgc.console.find("MGC Info: Make MG (10.0.0.2) to be silent.\n"), std::string::npos);
    EXPECT_NE(mgc.console.find("MGC Info: I am switching to party (10.0.0.4).\n"),
              std::string::npos);
    const STRUCT_MEGACO_MG* a = mgc.record(kA);
    const STRUCT_MEGACO_MG* b = mgc.record(kB);
    const STRUCT_MEGACO_MG* c = mgc.record(kC);
    // The silenced A has no talking party, but its line is remembered in rtp.waiting_party, so the
    // next flash can bring it back.
    EXPECT_EQ(b->talking_party, PARTY_LINE2);
    EXPECT_EQ(a->talking_party, PARTY_NONE);
    EXPECT_EQ(a->rtp.waiting_party, PARTY_LINE1);
    EXPECT_EQ(c->talking_party, PARTY_LINE1);

    // The second flash switches back and silences the line-2 party the same way.
    EXPECT_EQ(summaries(notify(kB, "key/kf"), false),
              (std::vector<std::string>{"10.0.0.4 Modify c=2 m=ReceiveOnly",
                                        "10.0.0.3 AuditValue c=-",
                                        "10.0.0.3 Move c=1 s= m=SendReceive to=10.0.0.2",
                                        "10.0.0.2 Modify c=- r=9 s= m=SendReceive"}));
    EXPECT_EQ(b->talking_party, PARTY_LINE1);
    EXPECT_EQ(c->rtp.waiting_party, PARTY_LINE1);
    EXPECT_EQ(a->talking_party, PARTY_LINE1);
}

TEST_F(CallTest, FlashOfASilencedGatewaySilencesNobodyFirst) {
    call_waiting_flashed();
    STRUCT_MEGACO_MG* b = mgc.record(kB);
    b->talking_party = PARTY_NONE;
    b->rtp.waiting_party = PARTY_LINE2;
    EXPECT_EQ(summaries(notify(kB, "key/kf"), false),
              (std::vector<std::string>{"10.0.0.3 AuditValue c=-",
                                        "10.0.0.3 Move c=1 s= m=SendReceive to=10.0.0.2",
                                        "10.0.0.2 Modify c=- r=9 s= m=SendReceive"}));
    EXPECT_EQ(b->talking_party, PARTY_LINE1);
}

TEST_F(CallTest, SilencedPartyHangingUpOnlyEmptiesItsLine) {
    call_waiting_flashed();
    EXPECT_EQ(summaries(notify(kA, "key/ku"), false),
              (std::vector<std::string>{"10.0.0.2 Subtract c=1", "10.0.0.2 Modify c=- r=9 s="}));
    const STRUCT_MEGACO_MG* b = mgc.record(kB);
    EXPECT_EQ(b->talking_party, PARTY_LINE2);
    EXPECT_EQ(b->rtp1.status, RTP_STATUS_FREE);
    EXPECT_EQ(std::string(b->rtp1.ip_string), "");
    EXPECT_EQ(b->rtp2.status, RTP_STATUS_IN_USE);
}

TEST_F(CallTest, CurrentPartyHangingUpMovesTheGatewayToItsOtherParty) {
    call_waiting_flashed();
    // B is moved back to context 1 and A is opened again before C's own line is cleared, so the
    // remaining call resumes first. This gives r=9 to A and r=10 to C.
    EXPECT_EQ(summaries(notify(kC, "key/ku"), false),
              (std::vector<std::string>{"10.0.0.3 Move c=1 s= m=SendReceive to=10.0.0.2",
                                        "10.0.0.2 Modify c=- r=9 s= m=SendReceive",
                                        "10.0.0.4 Subtract c=2", "10.0.0.4 Modify c=- r=10 s="}));
    const STRUCT_MEGACO_MG* a = mgc.record(kA);
    const STRUCT_MEGACO_MG* b = mgc.record(kB);
    EXPECT_EQ(b->talking_party, PARTY_LINE1);
    EXPECT_EQ(b->rtp2.status, RTP_STATUS_FREE);
    // The Move to B carries no events (it has no r= part), so the events armed earlier must still
    // be on record for B to hang up or flash.
    EXPECT_EQ(std::string(b->ui.event), "key/ku, key/kf");
    EXPECT_EQ(a->talking_party, PARTY_LINE1);
    EXPECT_EQ(std::string(a->ui.event), "key/ku, key/kf");
    EXPECT_TRUE(mgc.driver.end_lines().empty());
}

// The same steps outside a test body, one controller per case of a table.
struct CallScript : CallTest {
    // testing::Test leaves TestBody pure virtual, so an empty one is needed to create the object
    // directly. The using declarations below make the protected helpers public for the case table.
    void TestBody() override {}
    using CallTest::call_waiting_flashed;
    using CallTest::connect;
    using CallTest::mgc;
    using CallTest::notify;
    using CallTest::register_all;
};

// Conditions the controller cannot repair: each ends the simulation with its own lines, after
// the Notify reply when the request itself was readable and its gateway known.
TEST(CallControlEnd, EachUnrepairableConditionEndsWithItsLines) {
    struct Case {
        const char* name;
        // Brings a fresh controller to the state the case needs. It must not end the simulation
        // itself, which the loop checks before sending the last message.
        std::function<void(CallScript&)> before;
        std::string last;  // the message whose handling ends the simulation
        // True when the last message is a Notify request from a known gateway: the reply goes out
        // before the event is handled. Replies from a gateway are not answered, so those cases
        // have false.
        bool replied;
        std::string second_line;
    };
    // A fourth gateway is needed because A, B and C already fill both of B's lines.
    const Gateway d{"10.0.0.5"};
    const Case cases[] = {
        {"dialling a gateway with both lines in use",
         [&](CallScript& t) {
             t.call_waiting_flashed();
             t.register_all({d});
             t.notify(d, "key/kd");
         },
         mgc_test::notify_request(d, 900, "dd/ce", kB.ip), true, "The destination MG is busy!"},
        {"dialling an unregistered address",
         [](CallScript& t) {
             t.register_all({kA});
             t.notify(kA, "key/kd");
         },
         mgc_test::notify_request(kA, 900, "dd/ce", "10.0.0.9"), true,
         "Failed to locate the second MG!"},
        {"an unknown event", [](CallScript& t) { t.register_all({kA}); },
         mgc_test::notify_request(kA, 900, "key/xx"), true, "Failed to determine the event!"},
        {"a Notify request from an unregistered gateway", [](CallScript&) {},
         mgc_test::notify_request(kA, 900, "key/kd"), false, "Failed to locate the MG!"},
        {"a flash with one line in use",
         [](CallScript& t) {
             // A has just its line to B in use, so the flash has no second party to switch to.
             t.register_all({kA, kB});
             t.connect(kA, kB);
         },
         mgc_test::notify_request(kA, 900, "key/kf"), true,
         "The call-waiting MG does not have 2 lines!"},
        {"an Add reply before any dialling",
         [](CallScript& t) {
             // The reply built below repeats transaction 1 and so matches the head of the queue,
             // but it says Add instead of AuditCapabilities. It reaches the Add handling while A
             // has not dialled anyone.
             t.mgc.gateways = {kA};
             t.mgc.receive(mgc_test::service_change_request(kA, 1));
             t.mgc.tick();  // the AuditCapabilities request, transaction 1, is outstanding
         },
         mgc_test::reply_to("Transaction = 1 {\nContext = - {\nAdd = ", kA), false,
         "Failed to find the IP address of the other party!"},
        {"an Add reply in a call already set up",
         [](CallScript& t) {
             // Registration takes transactions 1 to 4, the off-hook 5 and the dialling 6 to 8, so
             // B's answer produces 9. The answer goes through receive rather than notify, because
             // notify would answer that command too and leave nothing outstanding.
             t.register_all({kA, kB});
             t.notify(kA, "key/kd");
             t.notify(kA, "dd/ce", kB.ip);
             t.mgc.receive(mgc_test::notify_request(kB, 800, "key/kd"));
             t.mgc.tick();  // the Modify request 9 to B is outstanding
         },
         mgc_test::reply_to("Transaction = 9 {\nContext = 1 {\nAdd = ", kB), false,
         "Failed to determine the call scenario of the MG!"},
    };
    for (const Case& c : cases) {
        // Each case has its own controller, since the one before it has ended its simulation.
        CallScript h;
        c.before(h);
        // Makes sure the end lines checked below come from the last message and not from the
        // setup.
        ASSERT_TRUE(h.mgc.driver.end_lines().empty()) << c.name;
        const std::vector<kv::SentPacket> sent = h.mgc.receive(c.last);
        EXPECT_EQ(sent.size(), c.replied ? 1u : 0u) << c.name;
        EXPECT_EQ(h.mgc.driver.end_lines(),
                  (std::vector<std::string>{"MGC ERROR: ", c.second_line}))
            << c.name;
    }
}

}  // namespace
