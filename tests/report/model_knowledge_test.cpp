// What the report knows of the models, held against the models: the end lines the plug-in
// declares are endings of the catalogue, the attributes and models the endings' causes and fixes
// name are the catalogue's, the ending ids the explainer names are the catalogue's, and a real
// run's Subtract replies read with the catalogue's statistic names.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kernel/model_declaration.h"
#include "report/endings.h"
#include "report/megaco_scan.h"
#include "scenario/model_catalogue.h"
#include "tests/support/runner.h"

namespace {

using kv::report::EndingSource;

const std::string kPlugin = KV_BINARY_DIR "/libkestrelvox.so";

// The texts between each double quote and the next one.
std::vector<std::string_view> between_quotes(std::string_view text) {
    std::vector<std::string_view> parts;
    for (std::size_t open = text.find('"'); open != std::string_view::npos;) {
        const std::size_t close = text.find('"', open + 1);
        if (close == std::string_view::npos) break;
        parts.push_back(text.substr(open + 1, close - open - 1));
        open = text.find('"', close + 1);
    }
    return parts;
}

// Whether `text` has the shape of an ending id: "mg.", "mgc." or "kernel.", then lower-case
// letters, digits and dashes.
bool is_ending_id(std::string_view text) {
    for (const std::string_view source : {"mg.", "mgc.", "kernel."}) {
        if (!text.starts_with(source) || text.size() == source.size()) continue;
        constexpr std::string_view kIdChars = "abcdefghijklmnopqrstuvwxyz0123456789-";
        return text.substr(source.size()).find_first_not_of(kIdChars) == std::string_view::npos;
    }
    return false;
}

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
    for (const kv::report::Ending& e : kv::report::endings()) {
        for (const std::string_view text : {e.cause, e.fix}) {
            // A quoted name that looks like the models' own: one that starts as their attributes do.
            for (const std::string_view quoted : between_quotes(text)) {
                if (quoted.starts_with("MG ") || quoted.starts_with("MGC ") ||
                    quoted.starts_with("User ") || quoted.starts_with("Voice ")) {
                    EXPECT_TRUE(known.contains(quoted)) << e.id << ": \"" << quoted << '"';
                }
            }
            for (std::size_t at = text.find("megaco_"); at != std::string_view::npos;
                 at = text.find("megaco_", at + 1)) {
                const std::size_t end = text.find_first_not_of("abcdefghijklmnopqrstuvwxyz_", at);
                const std::string_view model = text.substr(at, end - at);
                EXPECT_NE(std::find(kv::models::kModels.begin(), kv::models::kModels.end(), model),
                          kv::models::kModels.end())
                    << e.id << ": " << model;
            }
        }
    }
}

// The explainer keys on ending ids: an id it names that the catalogue of endings does not hold
// (a renamed or misspelt one) would silently drop its explanation.
TEST(ModelKnowledge, EveryEndingIdTheReportNamesIsInTheCatalogue) {
    std::set<std::string, std::less<>> ids;
    for (const kv::report::Ending& e : kv::report::endings()) ids.emplace(e.id);
    std::size_t named = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kvtest::kSourceDir / "report")) {
        const std::string file = entry.path().filename().string();
        if (!file.starts_with("dry_run") && file != "call_story.cpp") continue;
        const std::string source = kvtest::read_file(entry.path());
        const std::string_view text = source;
        // Every text between one double quote and the next: a quote inside a character literal
        // or escaped in a string shifts which of them are literals, so none is skipped.
        for (std::size_t open = text.find('"'); open != std::string_view::npos;) {
            const std::size_t close = text.find('"', open + 1);
            if (close == std::string_view::npos) break;
            const std::string_view literal = text.substr(open + 1, close - open - 1);
            if (is_ending_id(literal)) {
                ++named;
                EXPECT_TRUE(ids.contains(literal)) << file << ": \"" << literal << '"';
            }
            open = close;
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
