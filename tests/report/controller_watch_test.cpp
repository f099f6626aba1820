// What the controllers waited for: a command whose reply never came and why, and when each
// gateway's registration was complete.
#include <gtest/gtest.h>

#include <functional>

#include "report/controller_watch.h"
#include "report/megaco_scan.h"

namespace {

using kv::report::ControllerWatch;
using kv::report::NodeRole;

// The position of a name here is the node number that the watch is fed, and kRoles is read by the
// same position. A node added or moved in one list must be added or moved in the other and in the
// constants below, or the wrong names appear in the expected details.
const std::vector<std::string> kNames = {"mgc", "hub", "gw-a", "gw-b"};
const std::vector<NodeRole> kRoles = {NodeRole::Controller, NodeRole::Hub, NodeRole::Gateway,
                                      NodeRole::Gateway};
constexpr int kMgc = 0, kHub = 1, kGwA = 2, kGwB = 3;

// The controller's Modify T5 arming the off-hook event, and gw-a's reply to it.
const std::string kArming =
    "MEGACO/1 [10.0.0.1]:2944\nTransaction = 5 {\nContext = - {\nModify = ui {\nEvents = 1 "
    "{key/kd}\n}}}\n";
// It carries the transaction id 5 of kArming and comes from 10.0.0.2. The cases below pair the two
// texts by that id, so changing one id means changing the other.
const std::string kReply = "MEGACO/1 [10.0.0.2]:2944\nReply = 5 {\nContext = - {\nModify = ui\n}\n}\n";
const std::string kServiceChange =
    "MEGACO/1 [10.0.0.2]:2944\nTransaction = 100 {\nContext = - {\nServiceChange = ROOT {\nService "
    "{\nMethod=Restart,\nServiceChangeAddress=2944,\nProfile=IPPhone/1\n}\n}\n}\n}\n";

// Each case replays its arrivals and losses into a watch and compares the whole detail text. An
// unanswered command alone gives no stall: there has to be a loss, or a reply that reached another
// node.
TEST(ControllerWatch, ACommandWithoutReplyStallsOnlyWhenTheRunShowsWhy) {
    struct Case {
        std::string name;
        std::function<void(ControllerWatch&)> feed;
        std::string detail;  // "" for no stall
    };
    // Scanned facts are views into the text, so the texts are constants at namespace scope that
    // outlive every case using them.
    const auto command = kv::report::scan_message(kArming);
    const auto reply = kv::report::scan_message(kReply);
    const std::vector<Case> cases = {
        {"answered",
         [&](ControllerWatch& w) {
             w.on_arrival(1.0, 1.01, kMgc, kGwA, command);
             w.on_arrival(1.01, 1.02, kGwA, kMgc, reply);
         },
         ""},
        // Under way when the run stopped: not a stall.
        {"still under way", [&](ControllerWatch& w) { w.on_arrival(1.0, 1.01, kMgc, kGwA, command); },
         ""},
        {"command lost",
         [&](ControllerWatch& w) { w.on_loss(1.0, 1.0, kMgc, kMgc, kHub, kGwA, command); },
         "Modify T5 to gw-a, sent at t=1.000000: lost on the link from mgc to hub at t=1.000000"},
        {"command with nowhere to go",
         [&](ControllerWatch& w) { w.on_loss(1.0, 1.005, kMgc, kHub, -1, -1, command); },
         "Modify T5 to an address no gateway has, sent at t=1.000000: lost at t=1.005000: hub has "
         "no link on the stream its address leads to"},
        {"reply lost",
         [&](ControllerWatch& w) {
             w.on_arrival(1.0, 1.01, kMgc, kGwA, command);
             // The reply left gw-a at 1.01 and was lost at 1.015 on the hop from hub to mgc. The
             // detail gives the time of the loss, 1.015000, and the sending time of the command,
             // 1.000000, but not the time the reply was sent.
             w.on_loss(1.01, 1.015, kGwA, kHub, kMgc, kMgc, reply);
         },
         "Modify T5 to gw-a, sent at t=1.000000: gw-a's reply lost on the link from hub to mgc at "
         "t=1.015000"},
        {"reply delivered elsewhere",
         [&](ControllerWatch& w) {
             w.on_arrival(1.0, 1.01, kMgc, kGwA, command);
             // The reply arrives, but at gw-b, so the command of mgc stays unanswered. The time in
             // the detail is this arrival, 1.020000.
             w.on_arrival(1.01, 1.02, kGwA, kGwB, reply);
         },
         "Modify T5 to gw-a, sent at t=1.000000: gw-a's reply was delivered to gw-b at t=1.020000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh watch for each case keeps the unanswered command of one case out of the stalls
        // of the next.
        ControllerWatch watch(kNames, kRoles);
        c.feed(watch);
        const auto stalls = watch.stalls();
        if (c.detail.empty()) {
            EXPECT_TRUE(stalls.empty());
        } else {
            // This has to be an ASSERT, because stalls[0] is read next and an empty result has no
            // first element.
            ASSERT_EQ(stalls.size(), 1u);
            EXPECT_EQ(stalls[0].controller, kMgc);
            EXPECT_EQ(stalls[0].detail, c.detail);
        }
    }
}

TEST(ControllerWatch, RegistrationIsCompleteWhenTheOffHookEventIsArmed) {
    ControllerWatch watch(kNames, kRoles);
    const auto service_change = kv::report::scan_message(kServiceChange);
    const auto arming = kv::report::scan_message(kArming);
    // The arming that reaches gw-b comes before any ServiceChange of gw-b: not a registration.
    watch.on_arrival(0.02, 0.03, kGwA, kMgc, service_change);
    watch.on_arrival(0.1, 0.11, kMgc, kGwB, arming);
    // This arming arrives at 0.12, after the ServiceChange of gw-a reached mgc at 0.03, so it
    // completes the registration.
    watch.on_arrival(0.1, 0.12, kMgc, kGwA, arming);
    watch.on_arrival(0.5, 0.52, kMgc, kGwA, arming);  // a later re-arming changes nothing
    const auto& r = watch.registrations();
    ASSERT_EQ(r.count(kGwA), 1u);
    // Exact comparison of doubles works here because the expected values are the very literals fed
    // in above: the sending time of the ServiceChange and the arrival time of the first arming.
    EXPECT_EQ(r.at(kGwA).request_sent, 0.02);
    EXPECT_EQ(r.at(kGwA).complete, 0.12);
    EXPECT_EQ(watch.controller_of(kGwA), kMgc);
    EXPECT_EQ(r.count(kGwB), 0u);
    // The arming did reach gw-b, yet without a ServiceChange it gains neither a registration nor a
    // controller, and -1 stands for none.
    EXPECT_EQ(watch.controller_of(kGwB), -1);
}

}  // namespace
