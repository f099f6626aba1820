// The checks of what a run will meet: a node with nothing to send on, a transaction id the
// gateway cannot read back, two actions of one user in one tick; each at its edge.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scenario/run_checks.h"
#include "scenario/scenario_loader.h"

namespace {

// Controller on hub stream 0, gateways A and B on streams 1 and 2; A calls B, B answers at 3 s.
const std::string kNetwork = R"toml([simulation]
duration = 20

[[node]]
name = "hub"
model = "megaco_hub_node"

[[node]]
name = "mgc"
model = "megaco_mgc_node"
interval = 1
[node.attributes]
"MGC IP Address" = "10.0.0.1"

[[node]]
name = "gw-a"
model = "megaco_mg_node"
interval = 0.5
[node.attributes]
"MG IP Address" = "10.0.0.2"
"MG Transaction ID" = 100

[[node]]
name = "gw-b"
model = "megaco_mg_node"
interval = 0.5
[node.attributes]
"MG IP Address" = "10.0.0.3"
"MG Transaction ID" = 200

[[link]]
a = "mgc"
b = "hub"

[[link]]
a = "gw-a"
b = "hub"
b_stream = 1

[[link]]
a = "gw-b"
b = "hub"
b_stream = 2

[[call]]
from = "gw-a"
to = "gw-b"
at = 2
answer = 3
)toml";

// Joins line and message into one string, so comparing two vectors checks the position, the
// wording, the number and the order of the warnings at once.
std::vector<std::string> warnings_of(const std::string& text) {
    std::vector<std::string> messages;
    for (const auto& w : kv::run_warnings(kv::load_scenario_text(text, "net.toml"))) {
        messages.push_back(std::to_string(w.line) + ": " + w.message);
    }
    return messages;
}

// Changes the first match only: "= 100" is gw-a's transaction id. A pattern that is absent makes
// replace throw std::out_of_range, which fails the test rather than running a case on unchanged
// text.
std::string with(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

// Cases come in pairs around a limit, one value that must stay silent and the next that must warn.
// With six requests the last id is the first plus 5: 999999994 ends at 999999999, still nine
// digits, while 999999995 ends at 1000000000. With ticks of 0.5 s the answer at 3 s is tick 6 and
// a flash at 3.5 s is tick 7.
TEST(RunChecks, WarnsAtEachEdgeAndNotBeforeIt) {
    struct Case {
        std::string name;
        std::string text;
        // An empty list means that the scenario must give no warning at all.
        std::vector<std::string> warnings;
    };
    // Has to match kNetwork character for character, or with() throws.
    const std::string a_link = "[[link]]\na = \"gw-a\"\nb = \"hub\"\nb_stream = 1\n";
    const std::vector<Case> cases = {
        {"sound", kNetwork, {}},
        {"gateway without a link", with(kNetwork, a_link, ""),
         {"15: node \"gw-a\": a gateway with no link: it sends every message on its output stream 0, "
          "which then leads nowhere (each is released unsent), so it never registers and no call "
          "reaches it; link it to the hub"}},
        {"gateway linked on another stream only",
         with(kNetwork, a_link, "[[link]]\na = \"gw-a\"\nb = \"hub\"\na_stream = 1\nb_stream = 1\n"),
         {"15: node \"gw-a\": a gateway with no link on output stream 0: it sends every message on its "
          "output stream 0, which then leads nowhere (each is released unsent), so it never "
          "registers and no call reaches it; link it to the hub"}},
        {"controller without a link", with(kNetwork, "[[link]]\na = \"mgc\"\nb = \"hub\"\n", ""),
         {"8: node \"mgc\": a controller with no link: it sends every message on its output stream "
          "0, which then leads nowhere (each is released unsent), so no gateway's registration is "
          "answered; link it to the hub"}},
        {"the largest id that stays within nine digits",
         with(kNetwork, "= 100", "= 999999994"), {}},
        {"an id whose sixth request has ten digits", with(kNetwork, "= 100", "= 999999995"),
         {"21: node \"gw-a\": \"MG Transaction ID\" = 999999995: its request number 6 would carry a "
          "ten-digit id (the id advances with each request, and a gateway sends up to six in a "
          "run), whose reply cannot be verified: the gateway reads a reply's transaction id into "
          "nine characters, and a reply it cannot verify ends the run; give at most 999999994"}},
        {"a ten-digit id", with(kNetwork, "= 100", "= 1000000000"),
         {"21: node \"gw-a\": \"MG Transaction ID\" = 1000000000: it has ten digits, so the reply to "
          "its first request (the ServiceChange) cannot be verified: the gateway reads a reply's "
          "transaction id into nine characters, and a reply it cannot verify ends the run; give at "
          "most 999999994"}},
        {"a flash a tick after the answer", with(kNetwork, "answer = 3\n", "answer = 3\nflash = [3.5]\n"), {}},
        // Closer than a millionth of a tick: the same tick.
        {"a flash in the tick of the answer",
         with(kNetwork, "answer = 3\n", "answer = 3\nflash = [3.0000000001]\n"),
         {"50: node \"gw-b\": call 1 (line 50): flash = 3.0000000001 s falls in tick 6 of gw-b, like "
          "call 1 (line 49): answer = 3 s: a gateway sends both requests of one tick with one "
          "transaction id, and the second reply ends the run; move one of them a tick (flash = "
          "3.5 s) or more"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Not fatal, so one wrong case does not hide the ones after it.
        EXPECT_EQ(warnings_of(c.text), c.warnings);
    }
}

}  // namespace
