// Checking a scenario's attributes against the declarations its models publish.
//
// Runs on the final kv::Scenario, after everything that produces attributes, so that it sees
// exactly what the models will read. It knows no model: what a model reads, how, and what it
// does without it all come from the model's declaration. Nodes whose model publishes none, and
// script nodes, are not checked.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/model_declaration.h"
#include "kernel/scenario.h"

namespace kv {

// The declaration of each model the scenario uses (nothing for a model that publishes none).
using ScenarioDeclarations = std::map<std::string, std::optional<ModelDeclaration>, std::less<>>;

ScenarioDeclarations declarations_for(const Scenario& scenario, const PluginCatalogue& catalogue);

// One finding: an error (the model cannot run with it) or a warning (probably not what was meant).
struct AttributeFinding {
    bool error = false;
    int line = 0;        // 0 when the value came from --set or its place is unknown
    std::string key;     // the attribute's name
    std::string message;
    std::string suggestion;  // a warning's nearest declared name ("did you mean ..."), or empty
};

// Errors: a required attribute missing, a value the model cannot read as its type, an address
// its conversion refuses, a value outside the declared range. Warnings: an attribute no model of
// the scenario reads, with the nearest declared name. Simulation attributes first, then the
// nodes in file order.
std::vector<AttributeFinding> check_attributes(const Scenario& scenario,
                                               const ScenarioDeclarations& declarations);

// "FILE:LINE: error: MESSAGE" (or warning), "FILE: ..." without a line.
std::string format_finding(const std::filesystem::path& file, const AttributeFinding& finding);

// The declared name nearest to `name` (edit distance, ignoring case), when one is near enough to
// be a likely misspelling.
std::optional<std::string> nearest_name(std::string_view name,
                                        const std::vector<std::string>& candidates);

}  // namespace kv
