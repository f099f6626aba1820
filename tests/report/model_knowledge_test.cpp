// What the report knows of the models, held against the models: the end lines the plug-in
// declares are endings of the catalogue, the attributes and models the endings' causes and fixes
// name are the catalogue's, the ending ids the explainer names are the catalogue's, and a real
// run's Subtract replies read with the catalogue's statistic names.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "kernel/model_declaration.h"
#include "report/endings.h"
#include "report/megaco_scan.h"
#include "scenario/model_catalogue.h"
#include "tests/support/runner.h"

namespace {

using kv::report::EndingSource;

const std::string kPlugin = KV_BINARY_DIR "/libkestrelvox.so";

TEST(ModelKnowledge, EveryDeclaredEndLineIsAnEndingOfItsModel) {
    const kv::PluginCatalogue plugin(kPlugin);
    for (const auto& [model, source] : {std::pair{kv::models::kGateway, EndingSource::Gateway},
                                        std::pair{kv::models::kController, EndingSource::Controller}}) {
        const auto declaration = plugin.declaration(model);
        ASSERT_TRUE(declaration) << model;
        for (const kv::AttributeDeclaration& a : declaration->attributes) {
            if (a.missing_lines.empty()) continue;
            SCOPED_TRACE(std::string(model) + ": \"" + a.name + "\"");
            // The first line is the model's heading; the ending is named by the lines after it.
            ASSERT_GE(a.missing_lines.size(), 2u);
            EXPECT_EQ(kv::report::ending_of_line(a.missing_lines.front()), nullptr);
            for (std::size_t i = 1; i < a.missing_lines.size(); ++i) {
                const kv::report::Ending* e = kv::report::ending_of_line(a.missing_lines[i]);
                ASSERT_NE(e, nullptr) << a.missing_lines[i];
                EXPECT_EQ(e->source, source) << e->id;
            }
        }
    }
}

TEST(ModelKnowledge, TheEndingsQuoteOnlyCataloguedAttributesAndEndLines) {
    std::set<std::string, std::less<>> known;
    for (const auto& a : kv::models::kAttributes) known.emplace(a.name);
    for (const kv::report::Ending& e : kv::report::endings()) known.emplace(e.line);
    // A quoted name that looks like the models' own: one that starts as their attributes do.
    const std::regex quoted("\"((MGC? |User |Voice )[^\"]*)\"");
    const std::regex model("megaco_[a-z]+_node");
    for (const kv::report::Ending& e : kv::report::endings()) {
        for (const std::string_view text : {e.cause, e.fix}) {
            const std::string s(text);
            for (auto it = std::sregex_iterator(s.begin(), s.end(), quoted);
                 it != std::sregex_iterator(); ++it) {
                EXPECT_TRUE(known.contains((*it)[1].str())) << e.id << ": " << (*it)[0];
            }
            for (auto it = std::sregex_iterator(s.begin(), s.end(), model);
                 it != std::sregex_iterator(); ++it) {
                EXPECT_NE(std::find(kv::models::kModels.begin(), kv::models::kModels.end(),
                                    (*it)[0].str()),
                          kv::models::kModels.end())
                    << e.id << ": " << (*it)[0];
            }
        }
    }
}

// The explainer keys on ending ids: an id it names that the catalogue of endings does not hold
// (a renamed or misspelt one) would silently drop its explanation.
TEST(ModelKnowledge, EveryEndingIdTheReportNamesIsInTheCatalogue) {
    std::set<std::string, std::less<>> ids;
    for (const kv::report::Ending& e : kv::report::endings()) ids.emplace(e.id);
    const std::regex id("\"((mgc?|kernel)\\.[a-z0-9-]+)\"");
    std::size_t named = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kvtest::kSourceDir / "report")) {
        const std::string file = entry.path().filename().string();
        if (!file.starts_with("dry_run") && file != "call_story.cpp") continue;
        const std::string text = kvtest::read_file(entry.path());
        for (auto it = std::sregex_iterator(text.begin(), text.end(), id);
             it != std::sregex_iterator(); ++it, ++named) {
            EXPECT_TRUE(ids.contains((*it)[1].str())) << file << ": " << (*it)[0];
        }
    }
    EXPECT_GT(named, 10u) << "the explainer names its endings by id";
}

class ModelKnowledgeRun : public kvtest::TempDirTest {};

TEST_F(ModelKnowledgeRun, ARunsSubtractRepliesReadWithTheCataloguesNames) {
    const auto o = run("run '" + (kvtest::kSourceDir / "scenarios/basic-call.toml").string() +
                       "' --messages messages.jsonl");
    ASSERT_EQ(o.status, 0) << o.err;
    std::istringstream log(kvtest::read_file(path("messages.jsonl")));
    std::set<std::string> gateways;
    for (std::string line; std::getline(log, line);) {
        if (line.find(kv::models::kSubtractReplyAnchor) == std::string::npos) continue;
        const auto message = nlohmann::json::parse(line);
        const std::string text = message.at("text").get<std::string>();
        for (const std::string_view name : kv::models::kRtpStatisticNames) {
            EXPECT_NE(text.find("\n" + std::string(name) + "="), std::string::npos) << name;
        }
        const auto stats = kv::report::parse_subtract_reply(text);
        ASSERT_TRUE(stats) << text;
        EXPECT_GT((*stats)[kv::report::kPs], 0);
        // Taken where the gateways sent them: the hub forwards each.
        if (message.at("to") == "hub") gateways.insert(message.at("from").get<std::string>());
    }
    EXPECT_EQ(gateways, (std::set<std::string>{"gw-a", "gw-b"}))
        << "each gateway of the call replies to its Subtract";
}

}  // namespace
