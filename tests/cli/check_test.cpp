// `kestrelvox check` as a newcomer meets it: attribute errors listed all at once with their
// lines, `run` refusing the same scenario before anything is simulated, the dry run's
// explanation of each way a hand-written scenario ends early (node, action, earliest working
// time), the summary of a normal end, --no-run and the wall-clock budget; and `kestrelvox models`.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include <set>
#include <utility>
#include <string>
#include <vector>

#include "tests/support/runner.h"

namespace {

using kvtest::Outcome;

// KV_SOURCE_DIR is pasted to the next literal at compile time, so the macro has to expand to a
// string literal. Both prefixes end in a slash because the tests append bare file names to them.
const std::string kEndings = KV_SOURCE_DIR "/tests/cli/endings/";
const std::string kScenarios = KV_SOURCE_DIR "/scenarios/";

// Adds nothing to the base fixture but the suite name. The tests write own.toml with write() and
// then name it without a directory in the command, so they depend on write(), path() and run()
// working in the same temporary folder.
class Check : public kvtest::TempDirTest {};

// Looks for plain substrings of standard error, wherever they stand: the order of the fragments is
// not checked, and a fragment holding a newline also pins which line follows which. EXPECT rather
// than ASSERT lets one run of the test report each missing fragment, with the full text beside it.
void expect_all(const Outcome& o, const std::vector<std::string>& fragments) {
    for (const std::string& fragment : fragments) {
        EXPECT_NE(o.err.find(fragment), std::string::npos) << fragment << "\nin:\n" << o.err;
    }
}

// A first own scenario, as a user writes one: only "MG debug information" among the simulation
// attributes, a misspelt port name and a transaction id written as a string.
const std::string kFirstOwn = R"toml([simulation]
duration = 20.0
[simulation.attributes]
"MG debug information" = 0

[[node]]
name = "mgc"
model = "megaco_mgc_node"
interval = 1.0
[node.attributes]
"MGC IP Address" = "10.0.0.1"
"MGC UDP Port" = "2944"

[[node]]
name = "hub"
model = "megaco_hub_node"

[[node]]
name = "gw-a"
model = "megaco_mg_node"
interval = 1.0
[node.attributes]
"MGC IP Address" = "10.0.0.1"
"MGC IP port" = "2944"
"MG IP Address" = "10.0.0.2"
"MG IP Port" = "2944"
"MG Transaction ID" = "100"
"User Dial-Up IP Address" = "10.0.0.3"
"User Off-Hook Time (sec)" = 0
"User Flash-Hook 1 Time (sec)" = 0
"User Flash-Hook 2 Time (sec)" = 0
"User On-Hook Time (sec)" = 0

[[link]]
a = "hub"
b = "mgc"

[[link]]
a = "hub"
b = "gw-a"
a_stream = 1
)toml";

// Both commands are held to the same error strings, so a change of wording or line number in one
// of them alone fails here. Status 1 means the scenario was refused, as opposed to the 3 that the
// tests below expect when a model ends a run.
TEST_F(Check, ListsEveryAttributeErrorWithItsLineAndRunRefusesTheSameBeforeSimulating) {
    write("own.toml", kFirstOwn);
    const Outcome check = run("check own.toml");
    EXPECT_EQ(check.status, 1) << check.err;
    const std::vector<std::string> errors = {
        "own.toml:1: error: [simulation.attributes]: no \"Voice debug information\"",
        "own.toml:18: error: node \"gw-a\": no \"MGC IP Port\"",
        "own.toml:27: error: node \"gw-a\": \"MG Transaction ID\" = \"100\" is a string",
    };
    expect_all(check, errors);
    expect_all(check, {"own.toml:24: warning: node \"gw-a\": \"MGC IP port\" is not read by "
                       "megaco_mg_node; did you mean \"MGC IP Port\"?",
                       "3 errors, 2 warnings; the scenario cannot run"});
    // The tests below find "dry run" in the output whenever one was made, so the absence of the
    // phrase shows that the errors stopped check before simulating.
    EXPECT_EQ(check.err.find("dry run"), std::string::npos) << check.err;

    const Outcome run_it = run("run own.toml --run-json record.json");
    EXPECT_EQ(run_it.status, 1) << run_it.err;
    expect_all(run_it, errors);
    expect_all(run_it, {"own.toml: 3 errors in the attributes; nothing was run",
                        "own.toml:24: warning: node \"gw-a\": \"MGC IP port\" is not read by "
                        "megaco_mg_node; did you mean \"MGC IP Port\"?"});
    // The other warnings are check's business.
    EXPECT_EQ(run_it.err.find("names no gateway"), std::string::npos) << run_it.err;
    EXPECT_EQ(run_it.out, "");
    // The record has to exist although the run was refused. A missing or malformed one makes the
    // parse throw, which fails the test before the status is compared.
    const auto record = nlohmann::json::parse(kvtest::read_file(path("record.json")));
    EXPECT_EQ(record["exit_status"], 1);
}

// One small scenario per ending that hand-written scenarios meet. Each explanation names the
// node, the user's action with its time, and the earliest time that works (or why none does).
TEST_F(Check, ExplainsEachEndingWithTheNodeTheActionAndTheEarliestWorkingTime) {
    // One scenario file, with its full path, and the fragments its standard error has to contain.
    struct Case {
        std::string file;
        std::vector<std::string> said;
    };
    // The earliest working time is the first tick after the message that was missing. In the first
    // row Modify 2 reaches gw-a at t=3.002, just after tick 3, so tick 4 is the first that works.
    // In the second the ringing reaches gw-b at t=11.002, so an answer at tick 11 fails and 12
    // works. Rows where moving the action cannot help expect a statement of that, or a fix to an
    // address, instead of a time.
    const std::vector<Case> cases = {
        {kEndings + "off-hook-before-registration.toml",
         {"t=2.000000 gw-a: Invalid user-initiated operation - Off-Hook",
          "explanation: gw-a's user went off-hook at tick 2, t=2.000000",
          "It had not armed key/kd on gw-a",
          "line 37: \"User Off-Hook Time (sec)\" = 2 is too early; earliest working: \"User Off-Hook "
          "Time (sec)\" = 4 (tick 4, t=4.000000), checked by a dry run",
          "Modify 2, which arms key/kd, reaches gw-a at t=3.002"}},
        {kEndings + "answer-before-ringing.toml",
         {"mgc: Failed to set {key/ku, key/kf} for both parties!",
          "explanation: gw-b's user went off-hook (answered) at tick 11, t=11.000000",
          "gw-a's call to gw-b was being set up, but gw-b was not ringing yet",
          "earliest working: \"User Off-Hook Time (sec)\" = 12 (tick 12, t=12.000000)",
          "Add 7 with the ringing reaches gw-b at t=11.002"}},
        {kEndings + "hang-up-in-dial-tick.toml",
         {"gw-a: MG Transaction ID Verification Failed in MG_ReceiveNotify",
          "explanation: gw-a's user hung up at tick 9, t=9.000000",
          "Notify 102 (dd/ce) and Notify 102 (key/ku)",
          "line 39: \"User On-Hook Time (sec)\" = 9 is too early; earliest working: \"User On-Hook "
          "Time (sec)\" = 10 (tick 10, t=10.000000)"}},
        {kEndings + "flash-with-nobody-waiting.toml",
         {"mgc: The call-waiting MG does not have 2 lines!",
          "explanation: gw-b's user flashed the hook at tick 20, t=20.000000 (line 53: \"User "
          "Flash-Hook 1 Time (sec)\" = 20)",
          "gw-b was in one call (with gw-a",
          "no later \"User Flash-Hook 1 Time (sec)\" up to the end of the run works"}},
        {kEndings + "dial-to-no-gateway.toml",
         {"mgc: Failed to locate the second MG!",
          "explanation: gw-a dialled 10.0.0.9 at t=9.000000",
          "No time works: set \"User Dial-Up IP Address\" to the \"MG IP Address\" of a gateway "
          "(gw-a: 10.0.0.2, gw-b: 10.0.0.3)"}},
        {kScenarios + "busy.toml",
         {"mgc: The destination MG is busy!",
          "explanation: gw-d dialled 10.0.0.3 (gw-b) at t=31.000000",
          "gw-b was in 2 calls (with gw-a", "gw-d's user went off-hook at tick 29, t=29.000000",
          "no later \"User Off-Hook Time (sec)\" up to the end of the run works"}},
        {kEndings + "dial-from-unregistered-gateway.toml",
         {"mgc: Failed to locate the MG!",
          "explanation: the controller received Notify 101 (dd/ce) from gw-x (sent at t=2.000000)",
          "gw-x never registered"}},
        {kEndings + "controller-address-is-a-gateway.toml",
         {"gw-b: MG Transaction ID Verification Failed in MG_ReceiveServiceChange",
          "explanation: gw-b received ServiceChange 100 from gw-a at t=1.002",
          "gw-a's \"MGC IP Address\" 10.0.0.3 is the address of gw-b",
          "Set it to the controller's address (mgc: 10.0.0.1); no time works until then"}},
        {kEndings + "controller-address-of-no-node.toml",
         {"explanation: gw-a's user went off-hook at tick 7, t=7.000000",
          "gw-a was not registered: its ServiceChange (sent at t=1.000000) never reached the "
          "controller",
          "its \"MGC IP Address\" 10.0.0.7 is the address of no node of the scenario (mgc has "
          "10.0.0.1)",
          "Fix: Set gw-a's \"MGC IP Address\" to the controller's (mgc: 10.0.0.1)"}},
    };
    // The trace puts the file name on a failure, since the rows share the same assertions. A
    // failing row does not stop the ones after it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Outcome o = run("check '" + c.file + "'");
        EXPECT_EQ(o.status, 3) << o.err;  // as run would: a model ended the run
        // The fragment starts after the counts of errors and warnings, so a row may have warnings
        // and still pass. Its newline requires the dry-run verdict to follow directly on the line
        // about the wiring.
        EXPECT_NE(o.err.find("; the scenario loads and is wired\ndry run: ended by a model"),
                  std::string::npos)
            << o.err;
        expect_all(o, c.said);
        EXPECT_EQ(o.out, "");  // the dry run is quiet
    }
}

// A call written as a [[call]] on 20 ms ticks, for faults that the explanation names in the
// terms they were written in. Line 61 is `at`, 62 `answer`, 63 `hang_up`.
const std::string kCallGatewayA = R"toml([[node]]
name = "gw-a"
model = "megaco_mg_node"
interval = 0.02
[node.attributes]
"MGC IP Address" = "10.0.0.1"
"MGC IP Port" = "2944"
"MG IP Address" = "10.0.0.2"
"MG IP Port" = "2944"
"MG Transaction ID" = 100

)toml";
// Strings in one source file are initialised in the order they are defined, so kCallGatewayA has
// to stay above this one. It is a separate piece so that tests can cut it out, move it or copy it.
// The expected messages quote line numbers of the joined text, for instance 31 for gw-a's
// transaction id, so a line added or removed here means updating them.
const std::string kCallScenario = R"toml(# Two gateways on 20 ms ticks; gw-a calls gw-b.
[simulation]
duration = 3.0

[simulation.attributes]
"MGC debug information" = 0
"MG debug information" = 0
"Voice debug information" = 0

[[node]]
name = "hub"
model = "megaco_hub_node"

[[node]]
name = "mgc"
model = "megaco_mgc_node"
interval = 0.02
[node.attributes]
"MGC IP Address" = "10.0.0.1"
"MGC UDP Port" = "2944"

)toml" + kCallGatewayA + R"toml([[node]]
name = "gw-b"
model = "megaco_mg_node"
interval = 0.02
[node.attributes]
"MGC IP Address" = "10.0.0.1"
"MGC IP Port" = "2944"
"MG IP Address" = "10.0.0.3"
"MG IP Port" = "2944"
"MG Transaction ID" = 200

[[link]]
a = "hub"
b = "mgc"

[[link]]
a = "hub"
b = "gw-a"
a_stream = 1

[[link]]
a = "hub"
b = "gw-b"
a_stream = 2

[[call]]
from = "gw-a"
to = "gw-b"
at = 0.5
answer = 1.0
hang_up = 2.0
)toml";

// kCallScenario with each (from, to) replaced once.
std::string call_scenario_with(const std::vector<std::pair<std::string, std::string>>& edits) {
    // Edits are applied in order to one working copy, so a later edit sees the result of the
    // earlier ones. The stalled-queue row relies on this: it deletes gw-a's block first, then puts
    // it back in front of the first link, which leaves gw-b declared before gw-a.
    std::string text = kCallScenario;
    for (const auto& [from, to] : edits) {
        // The first match is the one replaced, so the text given has to be long enough to single
        // out its place. "b = \"mgc\"" does, for example, while "a = \"hub\"" would hit whichever
        // link comes first.
        const std::size_t at = text.find(from);
        // An edit that no longer matches would leave the scenario without its fault and make the
        // later failures puzzling, so it is reported here. ADD_FAILURE is used because the ASSERT
        // macros cannot return from a function that returns a value; the remaining edits are still
        // applied.
        if (at == std::string::npos) {
            ADD_FAILURE() << "no " << from;
            continue;
        }
        text.replace(at, from.size(), to);
    }
    return text;
}

// One fault per row: the status, what the explanation says (the key as written with its line,
// the cause, the fix), and a standard error short enough to read.
TEST_F(Check, ExplainsEachFaultOfACallInTheTermsItWasWritten) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> edits;
        std::vector<std::string> said;
    };
    // gw-b's address, which two rows change to 10.0.0.4. The hub picks its output stream from the
    // last number of the address less one: .3 goes to stream 2, where gw-b is linked, and .4 to
    // stream 3, which has no link.
    const std::string wrong_stream = "\"MG IP Address\" = \"10.0.0.3\"";
    // Ticks are 0.02 s, so a time in seconds divided by 0.02 gives the tick in the message: 0.54
    // is tick 27 and 1.5 is tick 75. The suggested times are whole ticks too, so a hang-up at 0.54
    // s is told 0.56 s, tick 28. In the last row 1.0000000001 s still counts as tick 50, the tick
    // of the answer at 1 s, and the clash is a warning before the dry run ends.
    const std::vector<Case> cases = {
        {"too-early-off-hook", {{"at = 0.5", "at = 0.04"}},
         {"explanation: gw-a's user went off-hook at tick 2, t=0.040000 (call 1 (line 61): at = "
          "0.04 s).",
          "call 1 (line 61): at = 0.04 s is too early; earliest working: at = 0.08 s, checked by a "
          "dry run."}},
        {"answer-before-ringing", {{"answer = 1.0", "answer = 0.58"}},
         {"gw-b was not ringing yet",
          "call 1 (line 62): answer = 0.58 s is too early; earliest working: answer = 0.6 s, "
          "checked by a dry run."}},
        {"hang-up-in-dial-tick", {{"hang_up = 2.0", "hang_up = 0.54"}},
         {"explanation: gw-a's user hung up at tick 27, t=0.540000 (call 1 (line 63): hang_up = "
          "0.54 s).",
          "two requests with the same transaction id 102",
          "call 1 (line 63): hang_up = 0.54 s is too early; earliest working: hang_up = 0.56 s"}},
        {"flash-with-nobody-waiting", {{"hang_up = 2.0", "hang_up = 2.0\nflash = [1.5]"}},
         {"explanation: gw-b's user flashed the hook at tick 75, t=1.500000 (call 1 (line 64): "
          "flash = 1.5 s).",
          "it works only while a second call waits at gw-b",
          "call 1 (line 64): flash = 1.5 s: no later flash up to the end of the run works"}},
        {"wrong-hub-stream", {{wrong_stream, "\"MG IP Address\" = \"10.0.0.4\""}},
         {"warning: link \"hub\"\u2013\"gw-b\": hub output stream 2 leads to gw-b",
          "the controller's reply (sent at t=0.022398) never reached it: its destination 10.0.0.4 "
          "ends in .4, so the hub sent it on output stream 3, which has no link",
          "Fix: Give gw-b an address ending in .3 (hub's output stream 2 + 1), or link it to hub "
          "on output stream 3. No time works until gw-b registers."}},
        // gw-b registers first: the controller's queue waits on its AuditCapabilities, which
        // cannot arrive, and gw-a, registered, is never armed.
        {"queue-stalled-behind-unreachable-gateway",
         {{kCallGatewayA, ""},
          {"[[link]]\na = \"hub\"\nb = \"mgc\"", kCallGatewayA + "[[link]]\na = \"hub\"\nb = \"mgc\""},
          {wrong_stream, "\"MG IP Address\" = \"10.0.0.4\""}},
         {"It had not armed key/kd on gw-a",
          "Cause: The controller's queue waits on AuditCapabilities 1 to gw-b (10.0.0.4), sent at "
          "t=0.040000: the command never arrived",
          "so everything queued behind it waits to the end of the run",
          "Fix: Give gw-b an address ending in .3",
          "call 1 (line 61): at = 0.5 s: no later at can work: the controller's queue waits for "
          "good on AuditCapabilities 1, sent before it; the search for an earliest working time "
          "stops here."}},
        {"no-link", {{"[[link]]\na = \"hub\"\nb = \"gw-b\"\na_stream = 2\n", ""}},
         {"warning: node \"gw-b\": a gateway with no link",
          "mgc: Failed to locate the second MG!",
          "gw-b has that address but was not registered by then: its ServiceChange (sent at "
          "t=0.020000) never reached the controller",
          "Fix: Link gw-b to the hub"}},
        {"lost-registration", {{"b = \"mgc\"\n", "b = \"mgc\"\nloss = 0.3\n"}},
         {"gw-a was not registered: its ServiceChange (sent at t=0.020000) never reached the "
          "controller: the link hub\u2013mgc lost it at t=0.021133 (loss 0.3 in that direction",
          "Fix: Every lost command or reply holds the controller's queue for good"}},
        {"ten-digit-transaction-id",
         {{"\"MG Transaction ID\" = 100", "\"MG Transaction ID\" = 1234567890"}},
         {"own.toml:31: warning: node \"gw-a\": \"MG Transaction ID\" = 1234567890: it has ten "
          "digits",
          "gw-a: MG Transaction ID Verification Failed in MG_ReceiveServiceChange",
          "explanation: gw-a could not verify the reply to its request",
          "Fix: line 31: \"MG Transaction ID\" = 1234567890 is too large; give \"MG Transaction ID\" "
          "a value of at most 999999994"}},
        // gw-c, never registered, goes off-hook at 0.6 s: with the answer at a later tick every
        // run ends there first.
        {"search-stops-at-an-earlier-ending",
         {{"answer = 1.0", "answer = 0.58"},
          {"[[link]]\na = \"hub\"\nb = \"mgc\"",
           "[[node]]\nname = \"gw-c\"\nmodel = \"megaco_mg_node\"\ninterval = 0.02\n"
           "[node.attributes]\n\"MGC IP Address\" = \"10.0.0.1\"\n\"MGC IP Port\" = \"2944\"\n"
           "\"MG IP Address\" = \"10.0.0.4\"\n\"MG IP Port\" = \"2944\"\n"
           "\"MG Transaction ID\" = 300\n\"User Off-Hook Time (sec)\" = 30\n\n"
           "[[link]]\na = \"hub\"\nb = \"mgc\""}},
         {"call 1 (line 74): answer = 0.58 s: no later answer can work: with it later, the run "
          "ends first at t=0.600000 (gw-c: Invalid user-initiated operation - Off-Hook), before the "
          "action, which moving it does not change; the search for an earliest working time stops "
          "here."}},
        {"two-actions-in-one-tick", {{"hang_up = 2.0", "hang_up = 2.0\nflash = [1.0000000001]"}},
         {"own.toml:64: warning: node \"gw-b\": call 1 (line 64): flash = 1.0000000001 s falls in "
          "tick 50 of gw-b, like call 1 (line 62): answer = 1 s",
          "move one of them a tick (flash = 1.02 s) or more"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row overwrites the same file, which is why the expected messages can name own.toml
        // throughout.
        write("own.toml", call_scenario_with(c.edits));
        const Outcome o = run("check own.toml");
        EXPECT_EQ(o.status, 3) << o.err;
        EXPECT_NE(o.err.find("; the scenario loads and is wired\ndry run: ended by a model"),
                  std::string::npos)
            << o.err;
        expect_all(o, c.said);
        // Counts newlines, so 29 lines pass and 30 fail. The limit covers the warnings and kernel
        // lines as well as the explanation.
        EXPECT_LT(std::count(o.err.begin(), o.err.end(), '\n'), 30) << o.err;
    }
}

// The same kernel line in each dry run (a gateway with no link registers in every one of them)
// is printed once with its count.
TEST_F(Check, FoldsAKernelLineRepeatedByTheDryRuns) {
    // Going off-hook at 0.04 s is too early, so check searches for a working time and makes
    // further dry runs. Without that search there would be no repeated line to fold.
    std::string text = call_scenario_with({{"at = 0.5", "at = 0.04"}});
    std::string gw_c = kCallGatewayA;
    gw_c.replace(gw_c.find("gw-a"), 4, "gw-c");
    gw_c.replace(gw_c.find("10.0.0.2"), 8, "10.0.0.4");
    // The node goes in front of the first link and gets no link itself, so its registration at the
    // first tick, t=0.020000, has nowhere to go in each dry run.
    text.insert(text.find("[[link]]"), gw_c);
    write("own.toml", text);
    const Outcome o = run("check own.toml");
    EXPECT_EQ(o.status, 3) << o.err;
    // The count of 3 is the number of dry runs that the search makes for this scenario, so a
    // change to how it picks its candidate times can change it.
    expect_all(o, {"the kernel reported during the dry runs:\n  kestrelvox: 0.020000: node \"gw-c\" "
                   "sent a packet on output stream 0, which has no link; the packet is released (3 "
                   "times in the dry runs, each at t=0.020000)\n"});
    // The second search starts one character past the first hit, so it finds only a repeat. If
    // there is no first hit, npos + 1 wraps to 0 and this check passes, but the one above has then
    // already failed.
    EXPECT_EQ(o.err.find("kestrelvox: 0.020000", o.err.find("kestrelvox: 0.020000") + 1),
              std::string::npos)
        << o.err;
}

// `run` of a scenario that a model ends names the `check` that explains it, with the same
// overrides and seed.
TEST_F(Check, RunEndedByAModelNamesTheCheckThatExplainsIt) {
    // The override's key contains spaces, so the suggested command has to quote it again to be
    // usable as printed. The override and the seed leave the ending as it is; they are there to be
    // carried over into the suggestion.
    write("own.toml", call_scenario_with({{"at = 0.5", "at = 0.04"}}));
    const Outcome o = run("run own.toml --set 'node.gw-b.attributes.MG Transaction ID=201' --seed 7");
    EXPECT_EQ(o.status, 3) << o.err;
    const std::string last = "kestrelvox: why it ended: kestrelvox check own.toml --set "
                             "'node.gw-b.attributes.MG Transaction ID=201' --seed 7\n";
    // The sizes are unsigned: were the output shorter than the expected line, the subtraction
    // below would wrap and substr would throw. The comparison then requires the suggestion to be
    // the very last thing on standard error, newline included.
    ASSERT_GE(o.err.size(), last.size()) << o.err;
    EXPECT_EQ(o.err.substr(o.err.size() - last.size()), last) << o.err;
}

TEST_F(Check, NormalEndIsSummarisedAndNoRunSkipsTheDryRun) {
    const Outcome o = run("check '" + kScenarios + "basic-call.toml'");
    EXPECT_EQ(o.status, 0) << o.err;
    // Unlike the tests of endings, this one pins the counts at 0 errors and 0 warnings, so a new
    // warning about basic-call.toml fails it.
    expect_all(o, {"0 errors, 0 warnings; the scenario loads and is wired\ndry run: reached its end "
                   "at t=40.000000",
                   "summary: the dry run ended normally at t=40.000000. 2 of 2 gateways "
                   "registered",
                   "1 call dialled, 1 set up, 1 released: gw-a to gw-b dialled at t=9.000000, set "
                   "up at t=16.002",
                   "released at t=30.000000 (gw-a hung up)"});
    EXPECT_EQ(o.out, "");

    // The same busy.toml gives status 3 in the table of endings, because its dry run is ended by a
    // model. With --no-run it gives 0, since loading and wiring are then the whole check.
    const Outcome skipped = run("check '" + kScenarios + "busy.toml' --no-run");
    EXPECT_EQ(skipped.status, 0) << skipped.err;
    expect_all(skipped, {"the scenario loads and is wired; not run (--no-run)"});
}

TEST_F(Check, DryRunStopsAtItsWallClockBudget) {
    // An hour of 40 gateways on 10 ms ticks (millions of events) against a budget of one
    // nanosecond: spent by the first look at the clock on any machine, however fast.
    const Outcome star = run("scenario star --gateways 40 --tick 0.01 --duration 3600");
    // ASSERT, because the generated scenario is the input of the rest of the test. At 3600 s on
    // 0.01 s ticks each gateway has 360,000 ticks, 14.4 million for the 40 of them.
    ASSERT_EQ(star.status, 0) << star.err;
    write("star.toml", star.out);
    const Outcome o = run("check star.toml --budget 1e-9");
    // Running out of budget is not a fault of the scenario, so the status stays 0. The time at
    // which it stopped depends on the machine, which is why the fragment below ends at "t=".
    EXPECT_EQ(o.status, 0) << o.err;
    expect_all(o, {"dry run: used its budget of 1e-09 s of wall time and stopped at t=",
                   "the rest is unchecked"});
}

TEST_F(Check, WarnsAboutALoopOfHubs) {
    write("loop.toml", R"toml([simulation]
duration = 1
[[node]]
name = "h1"
model = "megaco_hub_node"
[[node]]
name = "h2"
model = "megaco_hub_node"
[[node]]
name = "h3"
model = "megaco_hub_node"
[[link]]
a = "h1"
b = "h2"
[[link]]
a = "h2"
b = "h3"
a_stream = 1
[[link]]
a = "h3"
b = "h1"
a_stream = 1
b_stream = 1
)toml");
    const Outcome o = run("check loop.toml");
    // A loop is a warning, and warnings alone leave the status at 0.
    EXPECT_EQ(o.status, 0) << o.err;
    expect_all(o, {"loop.toml:19: warning: link \"h3\"\u2013\"h1\" closes a loop of hubs (\"h3\", "
                   "\"h2\", \"h1\")"});
}

TEST_F(Check, ModelsListsThePluginsModelsAndEachOnesAttributes) {
    const Outcome list = run("models");
    EXPECT_EQ(list.status, 0) << list.err;
    // The space after each name makes the match end with the name, so a longer model name starting
    // the same way would not satisfy it.
    for (const std::string model : {"megaco_mg_node ", "megaco_mgc_node ", "megaco_hub_node "}) {
        EXPECT_NE(list.out.find(model), std::string::npos) << list.out;
    }
    // One line per model and no heading: together with the three names above, this leaves no room
    // for a further model.
    EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 3) << list.out;

    const Outcome table = run("models megaco_mg_node");
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find("| \"User Off-Hook Time (sec)\" | node | tick count | ticks |"),
              std::string::npos)
        << table.out;

    const Outcome json = run("models --format json");
    ASSERT_EQ(json.status, 0) << json.err;
    const auto models = nlohmann::json::parse(json.out);
    // ASSERT, because the lines below index into the array by position. They also fix the order of
    // the models, with the gateway first.
    ASSERT_EQ(models.size(), 3u);
    std::set<std::string> gateway;
    // Collected in a set, so the 12 expected below are distinct names. "Voice debug information"
    // is among them: the listing includes the simulation attributes a model reads as well as those
    // of its node.
    for (const auto& a : models[0]["attributes"]) gateway.insert(a["name"].get<std::string>());
    EXPECT_EQ(models[0]["model"], "megaco_mg_node");
    EXPECT_TRUE(gateway.contains("Voice debug information"));
    EXPECT_EQ(gateway.size(), 12u);
    EXPECT_EQ(models[1]["attributes"][0]["required"], false);  // "MGC debug information"

    const Outcome unknown = run("models no_such_model");
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("has no model \"no_such_model\""), std::string::npos) << unknown.err;
}

}  // namespace

namespace {

// docs/reference/models.md's attribute tables are the output of `kestrelvox models NAME`, so they
// cannot drift from the declarations; every model of the plug-in has one.
TEST_F(Check, ReferenceAttributeTablesAreTheDeclarations) {
    // Works in both directions: the loop compares each marked table in the document with the
    // command's output, and the end of the test checks that no model lacks a table.
    const std::string readme = kvtest::read_file(kvtest::kSourceDir / "docs" / "reference" / "models.md");
    const std::string open = "<!-- kestrelvox models ";
    const std::string close = "<!-- end of kestrelvox models -->";
    std::set<std::string> documented;
    // Each pass handles one opening marker. Restarting one character further on is enough, because
    // the closing marker begins differently and cannot be taken for an opening one.
    for (std::size_t at = readme.find(open); at != std::string::npos; at = readme.find(open, at + 1)) {
        // The name runs from the end of the opening marker to the " -->" that ends the line. With
        // the marker at 100, its 23 characters put the name at 123; megaco_mg_node is 14 long, so
        // name_end is 137 and the table starts at 142.
        const std::size_t name_end = readme.find(" -->\n", at);
        ASSERT_NE(name_end, std::string::npos);
        const std::string model = readme.substr(at + open.size(), name_end - at - open.size());
        // The 5 is the length of " -->" and its newline, and has to change with the text searched
        // for above.
        const std::size_t body = name_end + 5;
        const std::size_t end = readme.find(close, body);
        ASSERT_NE(end, std::string::npos) << model;
        const Outcome o = run("models " + model);
        ASSERT_EQ(o.status, 0) << o.err;
        // Compared byte for byte, blank lines and the final newline included, so the closing
        // marker has to follow directly on the last line of the output.
        EXPECT_EQ(readme.substr(body, end - body), o.out)
            << "docs/reference/models.md's table of " << model << " differs from its declaration; "
            << "run make docs";
        documented.insert(model);
    }
    // The loop above would pass on a document with no markers, or with one table missing. Asking
    // the program for its models and looking each one up catches that.
    const Outcome list = run("models --format json");
    ASSERT_EQ(list.status, 0) << list.err;
    for (const auto& model : nlohmann::json::parse(list.out)) {
        EXPECT_TRUE(documented.contains(model["model"].get<std::string>())) << model["model"];
    }
}

}  // namespace
