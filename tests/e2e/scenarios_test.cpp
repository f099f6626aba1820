// The shipped scenarios: each checks without warnings, ends as its comment block says, and the
// call-waiting and early hang-up runs do what the controller's call handling promises.
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace {

using e2e::Delivery;

constexpr std::string_view kCommandHead = "MEGACO/1 [10.0.0.1]:2944\nTransaction = ";

// The controller's commands as the hub delivered them, in order.
std::vector<Delivery> commands(const std::vector<Delivery>& deliveries) {
    std::vector<Delivery> out;
    for (const Delivery& d : deliveries) {
        if (d.from == "hub" && d.text.starts_with(kCommandHead)) out.push_back(d);
    }
    return out;
}

// "Move = at/hf" for a command whose context block starts "Context = 2 {\nMove = at/hf ...".
std::string command_line(const std::string& text) {
    const std::size_t context = text.find("\nContext = ");
    const std::size_t line = text.find('\n', context + 1);
    const std::size_t end = text.find_first_of(",{\n", line + 1);
    std::string s = text.substr(line + 1, end - line - 1);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

std::string context_of(const std::string& text) {
    const std::size_t at = text.find("\nContext = ") + 11;
    return text.substr(at, text.find(' ', at) - at);
}

// Time at which the controller received a Notify for this event from the gateway at this address.
double notify_time(const std::vector<Delivery>& deliveries, const std::string& address,
                   const std::string& event) {
    for (const Delivery& d : deliveries) {
        if (d.to == "mgc" && d.text.starts_with("MEGACO/1 [" + address + "]") &&
            d.text.find(":" + event + "\n") != std::string::npos) {
            return d.arrival_time;
        }
    }
    return -1.0;
}

class ShippedScenario : public e2e::TempDirTest {
protected:
    std::vector<Delivery> run_with_messages(const std::string& name) {
        const e2e::Outcome o =
            run("run " + scenario(name) + " --quiet " + e2e::kWallClock + " --messages m.jsonl");
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, "");
        return e2e::read_messages(dir_ / "m.jsonl");
    }
};

TEST_F(ShippedScenario, EveryScenarioChecksWithoutWarnings) {
    // The one explained exception: in gateway-scripted.toml the controller is a script node, so
    // the gateways' "MGC IP Address" names no megaco_mgc_node, as intended.
    const std::string scripted_controller = "names no controller (megaco_mgc_node)";
    int checked = 0;
    for (const auto& entry : e2e::fs::directory_iterator(e2e::kSourceDir / "scenarios")) {
        if (entry.path().extension() != ".toml") {
            continue;
        }
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        const e2e::Outcome o = run("check '" + entry.path().string() + "'");
        // check's dry run ends as the run does: busy.toml is ended by the controller.
        EXPECT_EQ(o.status, name == "busy.toml" ? 3 : 0) << o.err;
        std::istringstream lines(o.err);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.find(": warning: ") == std::string::npos) {
                continue;
            }
            const bool explained = name == "gateway-scripted.toml" &&
                                   line.find(scripted_controller) != std::string::npos;
            EXPECT_TRUE(explained) << line;
        }
        EXPECT_NE(o.err.find("; the scenario loads and is wired"), std::string::npos) << o.err;
        ++checked;
    }
    EXPECT_GE(checked, 4);
}

TEST_F(ShippedScenario, EachRunEndsAsItsCommentBlockSays) {
    struct Case {
        const char* file;
        int status;
        const char* err;
    };
    const std::vector<Case> cases = {
        {"basic-call.toml", 0, ""},
        {"call-waiting.toml", 0, ""},
        {"early-hangup.toml", 0, ""},
        {"busy.toml", 3,
         "t=31.002232 mgc: MGC ERROR: \n"
         "t=31.002232 mgc: The destination MG is busy!\n"
         "kestrelvox: a model ended the simulation at t=31.002232\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        for (const char* debug : {"", " --set 'simulation.attributes.MG debug information=1'"}) {
            // The wall clock is pinned: the Notify timestamps, and so the messages' sizes and
            // transmission times, depend on the time of day.
            const e2e::Outcome o =
                run("run " + scenario(c.file) + " --quiet " + e2e::kWallClock + debug);
            EXPECT_EQ(o.status, c.status);
            EXPECT_EQ(o.err, c.err);
            // The gateways' debug blocks appear exactly when the override asks for them.
            EXPECT_EQ(
                o.out.find(" MG (10.0.0.2) sends the following message:") != std::string::npos,
                *debug != '\0');
        }
    }
}

// calls.toml is call-waiting.toml with its calls written as [[call]] tables: the same run.
TEST_F(ShippedScenario, CallsScenarioRunsAsCallWaitingWrittenByHand) {
    const e2e::Outcome o =
        run("run " + scenario("calls.toml") + " --quiet --fingerprint " + e2e::kWallClock);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(o.out == e2e::read_file(e2e::kSourceDir / "tests/golden/call-waiting.out"))
        << "calls.toml prints another trace than tests/golden/call-waiting.out";
    EXPECT_EQ(o.err + "exit status 0\n",
              e2e::read_file(e2e::kSourceDir / "tests/golden/call-waiting.err"));
}

TEST_F(ShippedScenario, CallWaitingSwitchesBetweenPartiesAndKeepsTheRemainingOne) {
    const std::vector<Delivery> deliveries = run_with_messages("call-waiting.toml");
    // Every Move and Subtract of the run: where it went and in which context.
    struct Step {
        std::string to;
        std::string command;
        std::string context;
    };
    std::vector<Step> got;
    std::string last_move;
    for (const Delivery& d : commands(deliveries)) {
        const std::string command = command_line(d.text);
        if (command == "Move = at/hf" || command == "Subtract = at/hf") {
            got.push_back(Step{d.to, command, context_of(d.text)});
            if (command == "Move = at/hf") last_move = d.text;
        }
    }
    const std::vector<Step> expected = {
        {"gw-b", "Move = at/hf", "2"},      // first flash: to gw-c
        {"gw-b", "Move = at/hf", "1"},      // second flash: back to gw-a
        {"gw-b", "Move = at/hf", "2"},      // gw-a hangs up: gw-b goes back to gw-c
        {"gw-a", "Subtract = at/hf", "1"},  // only gw-a's side of call 1 is released
        {"gw-b", "Subtract = at/hf", "2"},  // gw-c hangs up: both sides of call 2
        {"gw-c", "Subtract = at/hf", "2"},
    };
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].to, expected[i].to);
        EXPECT_EQ(got[i].command, expected[i].command);
        EXPECT_EQ(got[i].context, expected[i].context);
    }
    // The last Move connects gw-b to gw-c in both directions, and gw-b then talks to gw-c.
    EXPECT_NE(last_move.find("Mode=SendReceive"), std::string::npos) << last_move;
    EXPECT_NE(last_move.find("c=IN IP4 10.0.0.4"), std::string::npos) << last_move;
    const double a_hangs_up = notify_time(deliveries, "10.0.0.2", "key/ku");
    const double c_hangs_up = notify_time(deliveries, "10.0.0.4", "key/ku");
    ASSERT_GT(a_hangs_up, 0.0);
    int voice_to_c = 0;  // gw-c talks to gw-b only
    for (const Delivery& d : deliveries) {
        if (d.is_voice() && d.to == "gw-c" && d.arrival_time > a_hangs_up + 2.0 &&
            d.arrival_time < c_hangs_up) {
            ++voice_to_c;
        }
    }
    EXPECT_GT(voice_to_c, 0);
}

TEST_F(ShippedScenario, EarlyHangupReturnsOnlyTheCallerToIdleEvents) {
    const std::vector<Delivery> deliveries = run_with_messages("early-hangup.toml");
    const std::vector<Delivery> sent = commands(deliveries);
    for (const Delivery& d : sent) {
        EXPECT_NE(command_line(d.text), "Subtract = at/hf") << d.text;
    }
    struct Pair {
        const char* caller;
        const char* caller_address;
        const char* callee;
    };
    for (const Pair& p : {Pair{"gw-a", "10.0.0.2", "gw-b"}, Pair{"gw-c", "10.0.0.4", "gw-d"}}) {
        SCOPED_TRACE(p.caller);
        const double on_hook = notify_time(deliveries, p.caller_address, "key/ku");
        ASSERT_GT(on_hook, 0.0);
        // The caller gets its off-hook event back after hanging up.
        bool rearmed = false;
        for (const Delivery& d : sent) {
            if (d.to == p.caller && d.arrival_time > on_hook &&
                d.text.find("{key/kd}") != std::string::npos) {
                rearmed = true;
            }
        }
        EXPECT_TRUE(rearmed);
        // The callee hears only its ringing Add: nothing follows it, so it rings on.
        std::vector<std::string> to_callee;
        for (const Delivery& d : sent) {
            if (d.to == p.callee) to_callee.push_back(command_line(d.text));
        }
        ASSERT_FALSE(to_callee.empty());
        EXPECT_EQ(to_callee.back(), "Add = at/hf");
    }
    // gw-a hung up before its call Add was answered; the Add reply still rang gw-b, and gw-b's
    // Add reply brought gw-a a ring-back after its events were re-armed.
    ASSERT_FALSE(sent.empty());
    std::string last_to_a;
    for (const Delivery& d : sent) {
        if (d.to == "gw-a") last_to_a = d.text;
    }
    EXPECT_EQ(command_line(last_to_a), "Modify = at/hf");
    EXPECT_NE(last_to_a.find("cg/rt"), std::string::npos);
    int voice = 0;
    for (const Delivery& d : deliveries) {
        if (d.is_voice()) ++voice;
    }
    EXPECT_EQ(voice, 0);  // no call was ever connected
}

}  // namespace
