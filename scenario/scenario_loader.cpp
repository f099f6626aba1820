// Loading a scenario file: its bytes checked, parsed as TOML, the --set overrides applied, then read.
#include "scenario/scenario_loader.h"

#include <toml++/toml.h>

#include <string>

#include "scenario/input_checks.h"
#include "scenario/overrides.h"
#include "scenario/prescan.h"
#include "scenario/scenario_reader.h"
#include "scenario/star_table.h"

namespace kv {

using loader::key_as_written;
using loader::unparseable_character_line;

Scenario load_scenario_text(std::string_view text, const std::filesystem::path& file,
                            std::span<const std::string> overrides, CallPlan* calls) {
    // Comes first because the later pre-scan judges single bytes and takes those of 0x80 and above
    // for parts of characters.
    if (const auto bad = first_invalid_utf8_place(text)) {
        throw ScenarioError(bad->line, "",
                            "the file is not valid UTF-8 (column " + std::to_string(bad->column) +
                                "); save it as UTF-8");
    }
    // Before the parser: it recurses once per key part.
    if (const int line = overly_nested_key_line(text); line != 0) {
        throw ScenarioError(line, "",
                            "a dotted key or table header with more than " +
                                std::to_string(kMaxKeyParts) + " parts; the scenario format needs 3");
    }
    if (const int line = unparseable_character_line(text); line != 0) {
        throw ScenarioError(line, "",
                            "TOML syntax: a non-ASCII character outside a string or a comment, or right after a "
                            "backslash in a multi-line string; put it inside a quoted string or write it as \\uXXXX");
    }
    toml::table doc;
    try {
        doc = toml::parse(text, file.string());
    } catch (const toml::parse_error& error) {
        const int line = static_cast<int>(error.source().begin.line);
        const std::string description(error.description());
        // The parser shows a redefined quoted key with its escapes doubled: name the key as the
        // file writes it instead.
        if (description.find("cannot redefine existing") != std::string::npos) {
            // This hangs on the wording of the parser's description. If the wording differs, or no
            // key is found on the line, the general message below is thrown instead.
            if (const std::string key = key_as_written(text, line); !key.empty()) {
                throw ScenarioError(line, "",
                                    key.starts_with('[')
                                        ? "TOML syntax: the table " + key +
                                              " is defined twice; give each table once"
                                        : "TOML syntax: the key " + key +
                                              " is defined twice in its table; give each key once");
            }
        }
        throw ScenarioError(line, "", "TOML syntax: " + description);
    }
    // Keyed by the addresses of nodes inside doc, so doc must stay alive and its recorded nodes in
    // place until read_scenario has used them.
    loader::Origins origins;
    // A [star] table is expanded (with its star.KEY overrides) before the other overrides apply.
    const std::vector<std::string> rest = expand_star_table(doc, overrides);
    // Settings apply in the order of rest, each to the document as the previous one left it.
    for (const std::string& setting : rest) loader::apply_override(doc, origins, setting);
    return loader::read_scenario(doc, origins, file, calls);
}

Scenario load_scenario(const std::filesystem::path& file, std::span<const std::string> overrides,
                       CallPlan* calls) {
    std::string why;
    const auto text = read_input_file(file, why);
    if (!text) throw ScenarioError(0, "", "cannot read the scenario file: " + why);
    return load_scenario_text(*text, file, overrides, calls);
}

std::string format_scenario_error(const std::filesystem::path& file, const ScenarioError& error) {
    std::string result = file.string();
    if (error.line > 0) result += ":" + std::to_string(error.line);
    return result + ": " + error.what();
}

}  // namespace kv
