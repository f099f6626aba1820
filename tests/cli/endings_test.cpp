// Every way a run can end, from the catalogue `check` explains it with: one small scenario per
// ending that a scenario can reach, whose explanation names the cause and a fix, and with the
// fix applied the run gets further; the guide's table is the catalogue.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "report/endings.h"
#include "tests/support/runner.h"

namespace {

using kvtest::Outcome;

// Feeds small scenarios to the runner's check command and reads back, from standard error, which
// ending it names and how far its dry run got. A table drives the main test: each row is run once
// with its fault and once with its fix, ending_in maps the first run's text to a catalogue entry,
// and reach turns both runs' texts into times that are compared. Two more tests hold the table,
// the catalogue and the guide together, so a new ending needs a row or a stated reason, and a new
// table in the guide.
const std::string kEndings = KV_SOURCE_DIR "/tests/cli/endings/";
const std::string kScenarios = KV_SOURCE_DIR "/scenarios/";

// Adds nothing to its base, which supplies the run and write used below; it gives the tests here a
// suite name of their own.
class Endings : public kvtest::TempDirTest {};

// The ending a check names: the first catalogued line of the dry run's end lines, or, for a
// scenario refused before it runs, of the model's lines that the error quotes.
const kv::report::Ending* ending_in(const std::string& err) {
    // A refused scenario has no dry run and so no end lines, so this quoted form is looked for
    // first and settles the answer when it is present.
    const std::string quoted = "the model would end the run with \"";
    if (const std::size_t at = err.find(quoted); at != std::string::npos) {
        const std::size_t from = at + quoted.size();
        // The quote ends at the next double quote; were there none, find would give npos and
        // substr would simply take the rest of the text.
        const std::string lines = err.substr(from, err.find('"', from) - from);
        // Lines inside the quote are joined by " / ", and what follows the first separator is
        // looked up: "A / B" is searched as "B", a lone "A" as itself.
        const std::size_t slash = lines.find(" / ");
        return kv::report::ending_of_line(slash == std::string::npos ? lines : lines.substr(slash + 3));
    }
    // Matching the newline together with the two spaces and "t=" accepts end lines at the start of
    // a line and not a time in the middle of a sentence. Each search resumes one character on, so
    // the loop moves forward and stops when no match is left.
    for (std::size_t at = err.find("\n  t="); at != std::string::npos; at = err.find("\n  t=", at + 1)) {
        // Starts one past the newline just matched, or it would find that same one and yield an
        // empty line.
        const std::size_t end = err.find('\n', at + 1);
        const std::string line = err.substr(at + 1, end - at - 1);
        // The time and the node come before the first ": ", so "  t=31.002232 mgc: The destination
        // MG is busy!" is looked up as "The destination MG is busy!". A line without that
        // separator is passed over.
        const std::size_t colon = line.find(": ");
        if (colon == std::string::npos) continue;
        // A line the catalogue doesn't know is skipped rather than taken as failure, since a model
        // may print others before the one that matters.
        if (const auto* e = kv::report::ending_of_line(line.substr(colon + 2))) return e;
    }
    // Null means that no line matched; the caller has to test for it before it reads the id.
    return nullptr;
}

// How far the dry run got: the time a model or the kernel ended it, +inf when it reached its
// end, -1 when check refused the scenario.
double reach(const std::string& err) {
    // Infinity makes a completed run compare greater than one that stopped, whatever the duration
    // of the scenario.
    if (err.find("dry run: reached its end") != std::string::npos) {
        return std::numeric_limits<double>::infinity();
    }
    for (const std::string verdict : {"dry run: ended by a model at t=", "dry run: ended by the kernel at t="}) {
        if (const std::size_t at = err.find(verdict); at != std::string::npos) {
            // strtod stops at the first character that can't belong to a number, so whatever
            // follows the time needs no trimming.
            return std::strtod(err.c_str() + at + verdict.size(), nullptr);
        }
    }
    // Below any simulated time, so a fix that turns a refusal into a run counts as progress even
    // if that run ends at t=0.
    return -1.0;
}

// A row gives its fix in one of two ways, as arguments in fix or as a text change in fix_edit, and
// leaves the other empty. The second run doesn't receive fault, so an argument that both runs need
// has to stand in both fields.
struct Row {
    // Must equal the id in the catalogue; the coverage test compares the two sets in both
    // directions.
    std::string id;
    std::string fixture;
    std::string fault;  // check arguments that make the fault, besides the fixture
    std::string fix;    // check arguments that apply the fix
    std::pair<std::string, std::string> fix_edit;  // or an edit of the fixture's text
    // Each fragment must occur somewhere in the standard error of the first run, in any order.
    std::vector<std::string> said;                 // the cause and the fix as explained
};

const std::string kOffHookA = "node.gw-a.attributes.User Off-Hook Time (sec)";
// With no arguments at all, answer-before-ringing.toml gives mgc.answer-too-early. The rows that
// use it for gw-a's keys therefore move gw-b's answer to 14 in both runs, so that gw-b's early
// answer can't be what ends them.
const std::string kAnswered = " --set 'node.gw-b.attributes.User Off-Hook Time (sec)=14'";

// The leading space lets results be appended to a command or to each other, and the single quotes
// keep keys with spaces and parentheses in one argument. Double quotes in a value pass through:
// "\"2944\"" for MG IP Port gives 'node.gw-a.attributes.MG IP Port="2944"'. A single quote in
// either part would end the quoting early.
std::string set(const std::string& key, const std::string& value) {
    return " --set '" + key + "=" + value + "'";
}

// One row per ending; the fixtures are tests/cli/endings/*.toml (and a shipped scenario).
const std::vector<Row>& rows() {
    // Built on the first call and then shared, so both tests that walk it see the same rows. In
    // the first row the fixture fails as it stands, hence the empty fault, and the fix sets gw-a's
    // off-hook to 4; the flash-hook rows instead make the fault with 3 and cure it with 20, on one
    // fixture.
    static const std::vector<Row> table = {
        {"mg.off-hook-not-armed", kEndings + "off-hook-before-registration.toml", "",
         set(kOffHookA, "4"), {},
         {"It had not armed key/kd on gw-a", "is too early; earliest working"}},
        {"mg.flash-1-not-armed", kEndings + "answer-before-ringing.toml",
         kAnswered + set("node.gw-a.attributes.User Flash-Hook 1 Time (sec)", "3"),
         kAnswered + set("node.gw-a.attributes.User Flash-Hook 1 Time (sec)", "20"), {},
         {"It had not armed key/kf on gw-a", "--set node.gw-a.attributes.User Flash-Hook 1 Time (sec)=3"}},
        {"mg.flash-2-not-armed", kEndings + "answer-before-ringing.toml",
         kAnswered + set("node.gw-a.attributes.User Flash-Hook 2 Time (sec)", "3"),
         kAnswered + set("node.gw-a.attributes.User Flash-Hook 2 Time (sec)", "20"), {},
         {"It had not armed key/kf on gw-a"}},
        {"mg.on-hook-not-armed", kEndings + "answer-before-ringing.toml",
         kAnswered + set("node.gw-a.attributes.User On-Hook Time (sec)", "3"),
         kAnswered + set("node.gw-a.attributes.User On-Hook Time (sec)", "30"), {},
         {"It had not armed key/ku on gw-a"}},
        {"mg.service-change-reply-id", kEndings + "controller-address-is-a-gateway.toml", "",
         set("node.gw-a.attributes.MGC IP Address", "10.0.0.1"), {},
         {"a gateway, not its controller", "Set it to the controller's address (mgc: 10.0.0.1)"}},
        {"mg.notify-reply-id", kEndings + "hang-up-in-dial-tick.toml", "",
         set("node.gw-a.attributes.User On-Hook Time (sec)", "10"), {},
         {"two requests with the same transaction id", "earliest working"}},
        {"mg.attribute-missing", kEndings + "gateway-without-port.toml", "",
         set("node.gw-a.attributes.MG IP Port", "\"2944\""), {},
         {"error: node \"gw-a\": no \"MG IP Port\""}},
        {"mg.invalid-message", kEndings + "script-text-to-gateway.toml", "", "",
         {"to = \"10.0.0.2\"", "to = \"10.0.0.3\""},
         {"Cause: A message reached the gateway that is neither a command nor a reply",
          "Fix: Check what is sent to the gateway's address"}},
        {"mg.unreadable-command", kEndings + "script-subtract-unreadable.toml", "", "",
         {"to = \"10.0.0.2\"", "to = \"10.0.0.3\""},
         {"Cause: A command reached the gateway without an anchor or value it reads",
          "Fix: Write the command as the controller composes it"}},
        {"mg.address-unconvertible", kEndings + "script-media-address-unconvertible.toml", "", "",
         {"c=IN IP4 10.0.0\n", "c=IN IP4 10.0.0.1\n"},
         {"Cause: The gateway could not turn the address it sends its voice to into a number",
          "Fix: Write the media address in the script node's text as four dotted numbers"}},
        {"mg.subtract-termination", kEndings + "script-subtract-wrong-termination.toml", "", "",
         {"Subtract = at/hx,", "Subtract = at/hf,"},
         {"Cause: A Subtract reached the gateway whose first command does not name at/hf",
          "Fix: Subtract both terminations, at/hf first and tr second"}},
        {"mgc.address-missing", kEndings + "controller-without-address.toml", "",
         set("node.mgc.attributes.MGC IP Address", "10.0.0.1"), {},
         {"error: node \"mgc\": no \"MGC IP Address\""}},
        {"mgc.port-missing", kEndings + "controller-without-port.toml", "",
         set("node.mgc.attributes.MGC UDP Port", "\"2944\""), {},
         {"error: node \"mgc\": no \"MGC UDP Port\""}},
        {"mgc.unevaluable", kEndings + "script-text-to-controller.toml", "", "",
         {"to = \"10.0.0.1\"", "to = \"10.0.0.3\""},
         {"Cause: A message reached the controller that is neither a request nor a reply",
          "Fix: Send the controller only ServiceChange and Notify requests"}},
        {"mgc.command-type", kEndings + "script-service-change-without-service.toml", "", "",
         {"to = \"10.0.0.1\"", "to = \"10.0.0.3\""},
         {"Cause: The controller could not tell which command a message carries",
          "Fix: Send the controller only messages a gateway sends"}},
        {"mgc.unknown-gateway", kEndings + "dial-from-unregistered-gateway.toml", "", "",
         {"20101210T4128520:dd/ce", "20101210T4128520:key/zz"},
         {"gw-x never registered", "no time works until it registers first"}},
        {"mgc.dialled-unknown", kEndings + "dial-to-no-gateway.toml", "",
         set("node.gw-a.attributes.User Dial-Up IP Address", "10.0.0.3"), {},
         {"No time works: set \"User Dial-Up IP Address\" to the \"MG IP Address\" of a gateway"}},
        {"mgc.other-party-unknown", kEndings + "script-caller-media-address-of-no-gateway.toml", "",
         "", {"c=IN IP4 10.0.0.9", "c=IN IP4 10.0.0.2"},
         {"Cause: An Add reply came for a call whose other party the controller looks for by that "
          "party's media address",
          "Fix: Let every Add reply give the replying gateway's own \"MG IP Address\""}},
        {"mgc.third-party-unknown", kEndings + "call-waiting-media-address-of-no-gateway.toml", "",
         "", {"c=IN IP4 10.0.0.9", "c=IN IP4 10.0.0.4"},
         {"Cause: A gateway with two calls flashed the hook, and no registered gateway has the media "
          "address its second line leads to",
          "Fix: Let the waiting caller's Add reply give its own \"MG IP Address\""}},
        {"mgc.busy", kScenarios + "busy.toml", "",
         set("node.gw-d.attributes.User Dial-Up IP Address", "10.0.0.2"), {},
         {"had both of its lines in use"}},
        {"mgc.answer-too-early", kEndings + "answer-before-ringing.toml", "",
         set("node.gw-b.attributes.User Off-Hook Time (sec)", "12"), {},
         {"gw-b was not ringing yet", "earliest working"}},
        {"mgc.call-scenario", kEndings + "answer-during-set-up.toml", "", "",
         {"answer = 1.0", "answer = 1.6"},
         {"before any call to gw-b had been dialled",
          "call 1 (line 67): answer = 1 s is too early; earliest working: answer = 1.6 s"}},
        {"mgc.other-party-address", kEndings + "script-add-reply-to-audit.toml", "", "",
         {"Add = ui,\nAdd = tr {", "AuditCapabilities = ui {"},
         {"Cause: An Add reply came from a gateway for which the controller has no other party's "
          "address: it answered another command than an Add",
          "Fix: Answer each command with the reply of its own kind"}},
        {"mgc.flash-without-waiting", kEndings + "flash-with-nobody-waiting.toml", "",
         set("node.gw-b.attributes.User Flash-Hook 1 Time (sec)", "0"), {},
         {"it works only while a second call waits at gw-b"}},
        {"mgc.switch-party", kEndings + "call-waiting-flash-while-ringing.toml", "", "",
         {"at = 20.5", "at = 22.5"},
         {"Cause: A gateway with two calls flashed the hook while it talked on neither line",
          "Fix: Flash only after the gateway has answered"}},
        {"mgc.invalid-switch", kEndings + "call-waiting-media-address-of-another-gateway.toml", "",
         "", {"c=IN IP4 10.0.0.5", "c=IN IP4 10.0.0.4"},
         {"Cause: A gateway with two calls was switched to the party on its other line",
          "Fix: Let the waiting caller's Add reply give its own \"MG IP Address\" as its media "
          "address, not another gateway's"}},
        {"mgc.unknown-event", kEndings + "script-notify-unknown-event.toml", "", "",
         {":key/zz", ":key/kd"},
         {"Cause: A Notify reported an event the controller does not handle", "Fix: Report only those events"}},
        // Ten million events come before the loop is declared: a budget of an hour, so that a
        // slow machine reaches it.
        {"kernel.zero-time-loop", kEndings + "hub-loop.toml", " --budget 3600",
         set("link.*.delay", "0.001"), {},
         {"explanation: the kernel ended the run at t=0.501008: zero-time loop among nodes",
          "Fix: Break the loop of hubs"}},
    };
    return table;
}

TEST_F(Endings, EachOneIsExplainedAndItsFixGetsTheRunFurther) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.id);
        // A copy, because an edited row replaces the path with that of its temporary file.
        std::string fixture = row.fixture;
        // The arguments are appended as they are, so a non-empty fault has to begin with a space.
        const Outcome o = run("check '" + fixture + "'" + row.fault);
        const kv::report::Ending* ending = ending_in(o.err);
        // Stops the whole test, not just this row, because the next check dereferences the
        // pointer.
        ASSERT_NE(ending, nullptr) << o.err;
        EXPECT_EQ(ending->id, row.id) << o.err;
        for (const std::string& fragment : row.said) {
            EXPECT_NE(o.err.find(fragment), std::string::npos) << fragment << "\nin:\n" << o.err;
        }
        // Counts newlines, so an explanation may take at most 29 lines.
        EXPECT_LT(std::count(o.err.begin(), o.err.end(), '\n'), 30) << o.err;
        // An empty search text marks a row without an edit. It has to be tested, since find would
        // match an empty string at 0 and nothing would show that there was no edit.
        if (!row.fix_edit.first.empty()) {
            std::string text = kvtest::read_file(fixture);
            const std::size_t at = text.find(row.fix_edit.first);
            // If the fixture no longer holds the text, the test ends here; replace at npos would
            // throw instead.
            ASSERT_NE(at, std::string::npos) << row.fix_edit.first;
            // Changes the first occurrence alone, so the search text must be specific enough to
            // hit the intended place, as in "at = 20.5" becoming "at = 22.5".
            text.replace(at, row.fix_edit.first.size(), row.fix_edit.second);
            // The edited text goes to the temporary directory and the fixture stays as it was.
            // Rows share the name because each finishes its run before the next one writes.
            fixture = write("fixed.toml", text).string();
        }
        const Outcome fixed = run("check '" + fixture + "'" + row.fix);
        // Strictly greater: a fix that merely leads to another stop at the same time fails, and so
        // does a row whose first run already reached its end, as infinity isn't greater than
        // infinity.
        EXPECT_GT(reach(fixed.err), reach(o.err)) << o.err << "\nand with the fix:\n" << fixed.err;
    }
}

TEST_F(Endings, EveryEndingHasAScenarioOrSaysWhyNoneCanReachIt) {
    std::set<std::string> covered;
    // A set, so several rows may show the same ending and still count once.
    for (const Row& row : rows()) covered.insert(row.id);
    std::set<std::string> ids;
    for (const kv::report::Ending& e : kv::report::endings()) {
        SCOPED_TRACE(std::string(e.id));
        // insert reports false in second when the id is already there, which is how a repeated id
        // shows up.
        EXPECT_TRUE(ids.insert(std::string(e.id)).second) << "two endings with one id";
        EXPECT_FALSE(e.cause.empty());
        EXPECT_FALSE(e.fix.empty());
        const bool unreachable = !e.unreachable.empty();
        // Two booleans that must differ act as an exclusive or. Both false means an ending nobody
        // demonstrates; both true means a row now reaches an ending whose entry still says that
        // none can.
        EXPECT_NE(covered.contains(std::string(e.id)), unreachable)
            << "an ending has a scenario here or says why no scenario reaches it: exactly one of "
               "the two";
    }
    // The loop above goes from catalogue to table; this goes back, and catches a row whose id is
    // misspelt or was renamed in the catalogue. It needs ids complete, so it comes last.
    for (const std::string& id : covered) EXPECT_TRUE(ids.contains(id)) << id;
}

// docs/guide.md lists the catalogue as endings_markdown() prints it.
TEST_F(Endings, GuideListsTheCatalogue) {
    const std::string guide = kvtest::read_file(kvtest::kSourceDir / "docs" / "guide.md");
    // The newline belongs to the opening marker but none to the closing one, so the compared text
    // starts at the table's first line and includes the line break that ends its last.
    const std::string open = "<!-- endings table -->\n";
    const std::string close = "<!-- end of endings table -->";
    const std::size_t from = guide.find(open);
    ASSERT_NE(from, std::string::npos);
    // Searching from the opening marker ignores a closing marker that stands earlier in the guide.
    const std::size_t to = guide.find(close, from);
    ASSERT_NE(to, std::string::npos);
    // The length is the distance between the markers less the opening one. The comparison is byte
    // for byte, so even a trailing space in the guide fails it.
    EXPECT_EQ(guide.substr(from + open.size(), to - from - open.size()), kv::report::endings_markdown())
        << "docs/guide.md's table of endings differs from report/endings.cpp; paste:\n"
        << kv::report::endings_markdown();
}

}  // namespace
