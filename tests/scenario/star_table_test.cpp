// A scenario's [star] table: expanded to the network `scenario star` writes, its star.KEY
// overrides, the file's [simulation] keys over the generated ones, and what it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scenario/scenario_loader.h"
#include "scenario/star_scenario.h"
#include "scenario/star_table.h"

namespace {

// Loads texts with a [star] table and checks the network they expand to. For the comparison, the
// text from kv::make_star_scenario goes through this same function, so both sides are read by the
// same loader and only the way of describing the star differs. Further tests cover overrides and
// [simulation] keys applied on top of the expansion, the refusals with their lines, and the
// command line built from a kv::StarOptions.
kv::Scenario load(const std::string& text, const std::vector<std::string>& overrides = {}) {
    return kv::load_scenario_text(text, "s.toml", overrides);
}

// The parts of a scenario that make the network: nodes with their settings, links, length.
void expect_same_network(const kv::Scenario& got, const kv::Scenario& want) {
    EXPECT_EQ(got.duration, want.duration);
    // The sizes must match before the loop indexes both lists. A failing ASSERT leaves only this
    // helper, not the test that called it.
    ASSERT_EQ(got.nodes.size(), want.nodes.size());
    for (std::size_t i = 0; i < got.nodes.size(); ++i) {
        // Adds the expected node's name to a failure, since the checks below are the same source
        // lines for every node.
        SCOPED_TRACE(want.nodes[i].name);
        EXPECT_EQ(got.nodes[i].name, want.nodes[i].name);
        EXPECT_EQ(got.nodes[i].model, want.nodes[i].model);
        EXPECT_EQ(got.nodes[i].interval, want.nodes[i].interval);
        EXPECT_EQ(got.nodes[i].attributes, want.nodes[i].attributes);
    }
    ASSERT_EQ(got.links.size(), want.links.size());
    for (std::size_t i = 0; i < got.links.size(); ++i) {
        EXPECT_EQ(got.links[i].a, want.links[i].a);
        EXPECT_EQ(got.links[i].b_stream, want.links[i].b_stream);
        EXPECT_EQ(got.links[i].delay, want.links[i].delay);
        EXPECT_EQ(got.links[i].data_rate, want.links[i].data_rate);
        EXPECT_EQ(got.links[i].loss_ab, want.links[i].loss_ab);
    }
}

TEST(StarTable, ExpandsToTheGeneratorsNetworkWithItsOverrides) {
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> overrides;
        kv::StarOptions options;  // what `scenario star` is given for the same network
    };
    // The other options start as copies of this one, so each lists just the fields in which its
    // network differs.
    kv::StarOptions four;
    four.gateways = 4;
    kv::StarOptions ten = four;
    ten.gateways = 10;
    ten.link_delay = 0.004;
    ten.data_rate = 2e6;
    kv::StarOptions two_stars = four;
    two_stars.stars = 2;
    two_stars.tick = 0.01;
    two_stars.call_length = 3;
    two_stars.data_rate = 2e6;
    for (const Case& c : {
             Case{"defaults", "[star]\ngateways = 4\n", {}, four},
             Case{"overrides", "[star]\ngateways = 4\n",
                  {"star.gateways=10", "star.link_delay=0.004", "star.data_rate=2e6"}, ten},
             Case{"every option", "[star]\ngateways = 4\nstars = 2\ntick = 0.01\n"
                                  "call_length = 3\ndata_rate = 2000000\n", {}, two_stars},
         }) {
        SCOPED_TRACE(c.name);
        // The left side expands [star] inside the loader, with star.KEY overrides applied; the
        // right side loads the generator's full text without overrides.
        expect_same_network(load(c.file, c.overrides),
                            load(kv::make_star_scenario(c.options)));
    }
}

TEST(StarTable, OtherOverridesApplyToTheExpansionAndSimulationKeysReplaceGeneratedOnes) {
    const std::string file =
        "[star]\ngateways = 4\n\n[simulation]\nseed = 7\nduration = 5.0\n"
        "[simulation.attributes]\n\"MG debug information\" = 1\n";
    // The two overrides act at different stages: star.gateways=6 replaces the 4 before the
    // expansion, while link.*.loss needs the links that the expansion creates. Their order in the
    // list does not matter here, as the link override comes first.
    const kv::Scenario s = load(file, {"link.*.loss=0.25", "star.gateways=6"});
    EXPECT_EQ(s.seed, 7u);
    EXPECT_EQ(s.duration, 5.0);
    // Six gateways plus the star's controller and hub; without the override there would be 6
    // nodes.
    EXPECT_EQ(s.nodes.size(), 8u);
    for (const kv::LinkSpec& link : s.links) EXPECT_EQ(link.loss_ab, 0.25);
    // The file's attribute replaces the generated one; the generated others stay.
    EXPECT_EQ(s.sim_attributes.at("MG debug information"), kv::AttrValue(std::int64_t{1}));
    // The file does not set this attribute, so it can only come from the expansion. It would be
    // gone if the file's attributes replaced the generated table as a whole.
    EXPECT_EQ(s.sim_attributes.count("MGC debug information"), 1u);
}

// The line tells where the fault was found. A bad key or type in the file gives that key's line,
// and a value of the wrong type from an override gives 0. Ranges are reported on the line of
// [star], even when an override set the value, as with star.gateways=1; the message then adds the
// override.
TEST(StarTable, RefusalsNameTheKeyOrTheOverride) {
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> overrides;
        int line;
        std::string message;
    };
    for (const Case& c : {
             Case{"unknown key", "[star]\ngateways = 4\ncall-length = 3\n", {}, 3,
                  "[star]: unknown key \"call-length\"; the known keys are gateways, stars, "
                  "tick, duration, call_length, link_delay, data_rate"},
             Case{"no gateways", "[star]\ntick = 0.02\n", {}, 1, "[star] has no gateways"},
             Case{"out of range", "[star]\ngateways = 300\n", {}, 1,
                  "[star]: star.gateways must be from 2 to 254"},
             Case{"range by override", "[star]\ngateways = 4\n", {"star.gateways=1"}, 1,
                  "(with --set star.gateways=1)"},
             Case{"not a number", "[star]\ngateways = 4\n", {"star.tick=fast"}, 0,
                  "[star]: tick must be a number (set by --set star.tick=fast)"},
             Case{"not UTF-8", "[star]\ngateways = 4\n", {"star.tick=\xff"}, 0,
                  "(set by --set star.tick=\\xFF)"},
             Case{"not an integer", "[star]\ngateways = 4.5\n", {}, 2,
                  "[star]: gateways must be an integer"},
             Case{"no table", "[simulation]\nduration = 1\n", {"star.gateways=4"}, 0,
                  "the scenario has no [star] table"},
             Case{"nodes beside it", "[star]\ngateways = 4\n[[node]]\nname = \"x\"\n", {}, 3,
                  "[[node]] beside [star]"},
             Case{"unknown file key", "zz = 1\n[star]\ngateways = 4\n", {}, 1,
                  "the file: unknown key \"zz\""},
         }) {
        SCOPED_TRACE(c.name);
        try {
            load(c.file, c.overrides);
            ADD_FAILURE() << "loaded";
        } catch (const kv::ScenarioError& e) {
            // Only a part of the message is compared, so a case can name just the override or the
            // key that matters to it.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            EXPECT_EQ(e.line, c.line) << e.what();
        }
    }
}

// Options left at their defaults are absent from the command, which keeps it short but still
// enough to describe the same star.
TEST(StarTable, CommandLineNamesTheOptionsThatDifferFromTheDefaults) {
    kv::StarOptions o;
    o.gateways = 20;
    EXPECT_EQ(kv::star_command_line(o), "kestrelvox scenario star --gateways 20");
    // The same object is changed further, so the second command must keep --gateways 20 and add
    // the two new options after it.
    o.stars = 3;
    o.link_delay = 0.05;
    EXPECT_EQ(kv::star_command_line(o),
              "kestrelvox scenario star --gateways 20 --stars 3 --link-delay 0.05");
}

}  // namespace
