// Attribute checks against the models' declarations.
#include "scenario/attribute_check.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <variant>

#include "scenario/model_catalogue.h"

namespace kv {
namespace {

// Compares the attributes of a scenario with what its models declare and collects the differences
// as findings. declarations_for asks the catalogue once per model, and check_attributes hands that
// map and the scenario to a Checker, which goes through the simulation attributes and then the
// nodes. A value found under a declared name goes through value_fault, whose text becomes an
// error; a name that no declaration covers can become a warning, with a hint from nearest_name.
// Findings pass through Checker::add, which also takes the pending suggestion, so a suggestion
// must be set just before the add it belongs to.
constexpr std::string_view kScriptModel = models::kScript;

std::string in_quotes(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// Fifteen significant digits give a typed decimal back as it was: 0.1 prints as 0.1, where
// seventeen digits would print 0.10000000000000001.
std::string number_text(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.15g", value);
    return buffer;
}

// Strings are quoted and numbers are not, so a message shows whether "5" or 5 was given. A further
// kind added to AttrValue would fall through to the last line, where std::get throws.
std::string value_text(const AttrValue& value) {
    if (const auto* s = std::get_if<std::string>(&value)) return in_quotes(*s);
    if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
    return number_text(std::get<double>(value));
}

// What the model does without a readable value, for the end of a message.
std::string consequence(const AttributeDeclaration& decl) {
    // Without missing_lines the text is when_missing alone, or nothing when that is empty too.
    // With them, when_missing moves into brackets behind the quoted lines.
    if (decl.missing_lines.empty()) return decl.when_missing.empty() ? "" : "; " + decl.when_missing;
    std::string lines;
    for (const std::string& line : decl.missing_lines) {
        // The separator goes in front of each line but the first: lines A and B become "A / B".
        lines += (lines.empty() ? "" : " / ") + line;
    }
    return "; the model would end the run with \"" + lines + "\"" +
           (decl.when_missing.empty() ? "" : " (" + decl.when_missing + ")");
}

// Builds a phrase such as "TYPE of at most 15 characters (UNIT)". A max_length of 0 means no limit
// and an empty unit means none, and either part is then left out.
std::string how_read(const AttributeDeclaration& decl) {
    std::string text(type_name(decl.type));
    if (decl.max_length > 0) text += " of at most " + std::to_string(decl.max_length) + " characters";
    if (!decl.unit.empty()) text += " (" + decl.unit + ")";
    return text;
}

// Why the model cannot use the value, or nothing when it can. `unreadable` says whether the
// model's read of it fails (a type or a length it cannot take), as if it were absent.
std::optional<std::string> value_fault(const AttributeDeclaration& decl, const AttrValue& value,
                                       bool& unreadable) {
    // Set before the switch, so that each early return for a type or length fault reports the
    // value as unreadable. The paths where the model does get a value must clear it again.
    unreadable = true;
    const auto* s = std::get_if<std::string>(&value);
    const auto* i = std::get_if<std::int64_t>(&value);
    const auto* d = std::get_if<double>(&value);
    std::optional<double> number;
    switch (decl.type) {
        case AttributeType::Integer:
            if (s != nullptr) return std::string("is a string; the model reads an integer");
            // A float is accepted for an integer when it is whole: 3.0 passes, 3.5 does not.
            if (d != nullptr && std::trunc(*d) != *d)
                return std::string("has a fractional part; the model reads an integer");
            // Strings have returned above, so when i is null the value is a double and d can be
            // dereferenced.
            number = i != nullptr ? static_cast<double>(*i) : *d;
            // The comparison is made in double, where both int limits are exact, so a large 64-bit
            // integer or float is caught before any narrowing: 3000000000 is refused.
            if (*number < std::numeric_limits<int>::min() ||
                *number > std::numeric_limits<int>::max())
                return std::string("does not fit the model's integer (") +
                       std::to_string(std::numeric_limits<int>::min()) + " to " +
                       std::to_string(std::numeric_limits<int>::max()) + ")";
            break;
        case AttributeType::Double:
        case AttributeType::Ticks:
            if (s != nullptr) return "is a string; the model reads a number (" + how_read(decl) + ")";
            number = i != nullptr ? static_cast<double>(*i) : *d;
            break;
        case AttributeType::String:
        case AttributeType::Address: {
            if (d != nullptr) return "is a float; the model reads a " + how_read(decl);
            // An integer is taken as its decimal text, and the length limit counts those
            // characters: 5551234 counts as 7 and fails a max_length of 6.
            const std::string text = s != nullptr ? *s : std::to_string(*i);
            if (decl.max_length > 0 && text.size() > decl.max_length)
                return "has " + std::to_string(text.size()) + " characters; the model's field holds " +
                       std::to_string(decl.max_length);
            if (decl.type == AttributeType::Address && decl.accepts != nullptr &&
                !decl.accepts(text.c_str())) {
                // The text itself was readable and only its conversion fails, so check_value must
                // not append what the model does when the attribute is absent.
                unreadable = false;
                return std::string("is not an address the model's conversion accepts (four "
                                   "dotted parts, such as \"10.0.0.2\")");
            }
            break;
        }
    }
    unreadable = false;
    // The range applies only when both bounds are declared, and both ends are allowed. For strings
    // and addresses `number` is still empty, so they skip this test.
    if (number && decl.min && decl.max && (*number < *decl.min || *number > *decl.max)) {
        return "is outside the declared range " + number_text(*decl.min) + " to " +
               number_text(*decl.max);
    }
    return std::nullopt;
}

// Counts the insertions, deletions and replacements that turn a into b, with letters compared
// regardless of case: "Flsh" to "flash" is 1. One row of the usual table is kept; before row[j] is
// overwritten it holds the value from the row above, and `diagonal` carries the one above and to
// the left.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                              std::tolower(static_cast<unsigned char>(b[j - 1]));
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Holds references to the scenario and the declarations, so both must outlive it. It serves for
// one run, because run moves the findings out.
class Checker {
public:
    Checker(const Scenario& scenario, const ScenarioDeclarations& declarations)
        : scenario_(scenario), declarations_(declarations) {}

    std::vector<AttributeFinding> run() {
        check_simulation();
        for (const NodeSpec& node : scenario_.nodes) check_node(node);
        return std::move(findings_);
    }

private:
    // Gives null both for a model missing from the map and for one that is there without a
    // declaration; callers treat the two alike. The map's std::less<> lets a string_view be looked
    // up directly.
    const ModelDeclaration* declaration(std::string_view model) const {
        const auto it = declarations_.find(model);
        return it != declarations_.end() && it->second ? &*it->second : nullptr;
    }

    // A known source replaces the fallback line even when its own line is 0, and a value from
    // --set gets the override appended to its message. The fallback serves for missing attributes,
    // which have no source.
    void add(bool error, const AttrSource* source, int fallback_line, std::string key,
             std::string message) {
        int line = fallback_line;
        if (source != nullptr) {
            line = source->line;
            if (!source->set_by.empty()) message += " (set by --set " + source->set_by + ")";
        }
        findings_.push_back({error, line, std::move(key), std::move(message), std::move(suggestion_)});
        // A moved-from string has no guaranteed content, so it is cleared here to keep one
        // finding's suggestion from reaching the next.
        suggestion_.clear();
    }

    static const AttrSource* source_of(const AttrSources& sources, std::string_view name) {
        const auto it = sources.find(name);
        return it != sources.end() ? &it->second : nullptr;
    }

    void check_value(const std::string& context, const AttributeDeclaration& decl,
                     const AttrValue& value, const AttrSource* source, int fallback_line) {
        bool unreadable = false;
        if (const auto fault = value_fault(decl, value, unreadable)) {
            add(true, source, fallback_line, decl.name,
                context + in_quotes(decl.name) + " = " + value_text(value) + " " + *fault +
                    (unreadable ? consequence(decl) : ""));
        }
    }

    // Models of the scenario that are checked, in file order, each once.
    std::vector<const ModelDeclaration*> scenario_models() const {
        std::vector<const ModelDeclaration*> models;
        std::set<std::string_view> seen;
        for (const NodeSpec& node : scenario_.nodes) {
            if (!seen.insert(node.model).second) continue;
            if (const ModelDeclaration* d = declaration(node.model)) models.push_back(d);
        }
        return models;
    }

    // Script nodes are left out of the test because declarations_for stores nothing for them;
    // counting them would silence the unread warnings in any scenario with a script.
    bool every_model_declared() const {
        for (const NodeSpec& node : scenario_.nodes) {
            if (node.model != kScriptModel && declaration(node.model) == nullptr) return false;
        }
        return true;
    }

    void check_simulation() {
        const std::string context = "[simulation.attributes]: ";
        std::set<std::string_view> read;
        for (const ModelDeclaration* model : scenario_models()) {
            for (const AttributeDeclaration& decl : model->attributes) {
                if (decl.scope != AttributeScope::Simulation) continue;
                // Models may share a simulation attribute. The first declaration in file order is
                // the one checked, so the same name is not reported once per model.
                if (!read.insert(decl.name).second) continue;
                const auto it = scenario_.sim_attributes.find(decl.name);
                if (it == scenario_.sim_attributes.end()) {
                    if (decl.required) {
                        add(true, nullptr, scenario_.simulation_line, decl.name,
                            context + "no " + in_quotes(decl.name) + ", which " + model->model +
                                " reads (" + how_read(decl) + ": " + decl.meaning + ")" +
                                consequence(decl));
                    }
                    continue;
                }
                check_value(context, decl, it->second,
                            source_of(scenario_.sim_attribute_sources, decl.name),
                            scenario_.simulation_line);
            }
        }
        // A simulation attribute is unread only when every model of the scenario has said
        // what it reads.
        if (!every_model_declared()) return;
        // `read` also holds declared names that the scenario leaves out, and these are the likely
        // targets of a misspelling. They come out sorted, which settles ties in nearest_name.
        std::vector<std::string> names(read.begin(), read.end());
        for (const auto& [name, value] : scenario_.sim_attributes) {
            if (read.contains(name)) continue;
            std::string message = context + in_quotes(name) + " is read by no model of the scenario";
            // An exact name in the wrong scope is a surer explanation than a similar name, so it
            // is tried first. In that case no suggestion is set, since the name itself is right.
            if (const auto elsewhere = reader_elsewhere(name, AttributeScope::Node)) {
                message += "; it is a node attribute of " + *elsewhere +
                           ": move it to that node's [node.attributes]";
            } else if (const auto near = nearest_name(name, names)) {
                message += "; did you mean " + in_quotes(*near) + "?";
                suggestion_ = *near;
            }
            add(false, source_of(scenario_.sim_attribute_sources, name), scenario_.simulation_line,
                name, std::move(message));
        }
    }

    // A model of the scenario that reads `name` in `scope`.
    std::optional<std::string> reader_elsewhere(std::string_view name, AttributeScope scope) const {
        for (const ModelDeclaration* model : scenario_models()) {
            if (model->find(name, scope) != nullptr) return model->model;
        }
        return std::nullopt;
    }

    // Works in two passes: the declared attributes against the node's values, then the node's
    // names against the declaration. The first pass collects the names that the second offers as
    // suggestions.
    void check_node(const NodeSpec& node) {
        const ModelDeclaration* model = declaration(node.model);
        if (node.model == kScriptModel || model == nullptr) return;
        const std::string context = "node " + in_quotes(node.name) + ": ";
        std::vector<std::string> names;
        for (const AttributeDeclaration& decl : model->attributes) {
            if (decl.scope != AttributeScope::Node) continue;
            names.push_back(decl.name);
            const auto it = node.attributes.find(decl.name);
            if (it == node.attributes.end()) {
                if (decl.required) {
                    add(true, nullptr, node.line, decl.name,
                        context + "no " + in_quotes(decl.name) + " (" + how_read(decl) + ": " +
                            decl.meaning + ")" + consequence(decl));
                }
                continue;
            }
            check_value(context, decl, it->second, source_of(node.attribute_sources, decl.name),
                        node.line);
        }
        for (const auto& [name, value] : node.attributes) {
            if (model->find(name, AttributeScope::Node) != nullptr) continue;
            std::string message = context + in_quotes(name) + " is not read by " + node.model;
            if (model->find(name, AttributeScope::Simulation) != nullptr) {
                message += "; it is a simulation attribute: move it to [simulation.attributes]";
            } else if (const auto near = nearest_name(name, names)) {
                message += "; did you mean " + in_quotes(*near) + "?";
                suggestion_ = *near;
            }
            add(false, source_of(node.attribute_sources, name), node.line, name,
                std::move(message));
        }
    }

    const Scenario& scenario_;
    const ScenarioDeclarations& declarations_;
    std::string suggestion_;  // of the next finding added
    std::vector<AttributeFinding> findings_;
};

}  // namespace

ScenarioDeclarations declarations_for(const Scenario& scenario, const PluginCatalogue& catalogue) {
    ScenarioDeclarations result;
    for (const NodeSpec& node : scenario.nodes) {
        // The catalogue is asked once per model name. An empty answer is stored too, so a model
        // that publishes nothing is not asked again for its next node.
        if (node.model == kScriptModel || result.contains(node.model)) continue;
        result.emplace(node.model, catalogue.declaration(node.model));
    }
    return result;
}

std::vector<AttributeFinding> check_attributes(const Scenario& scenario,
                                               const ScenarioDeclarations& declarations) {
    return Checker(scenario, declarations).run();
}

std::string format_finding(const std::filesystem::path& file, const AttributeFinding& finding) {
    std::string text = file.string();
    if (finding.line > 0) text += ":" + std::to_string(finding.line);
    return text + (finding.error ? ": error: " : ": warning: ") + finding.message;
}

// A long enough prefix wins at once, even over a candidate with a smaller distance. Otherwise the
// smallest distance wins, and on a tie the earlier candidate stays.
std::optional<std::string> nearest_name(std::string_view name,
                                        const std::vector<std::string>& candidates) {
    std::optional<std::string> best;
    std::size_t best_distance = std::numeric_limits<std::size_t>::max();
    const auto lower = [](std::string_view text) {
        std::string out(text);
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    for (const std::string& candidate : candidates) {
        // A name cut short ("User Off-Hook Time" for "User Off-Hook Time (sec)") is as likely a
        // slip as a misspelling, when what is left is most of the name.
        if (name.size() * 3 >= candidate.size() * 2 && lower(candidate).starts_with(lower(name))) {
            // "User Off-Hook Time" has 18 characters against 24, and 54 >= 48, so it matches here.
            // By distance it would be 6 edits away where only 4 are allowed.
            return candidate;
        }
        const std::size_t d = edit_distance(name, candidate);
        if (d < best_distance) {
            best_distance = d;
            best = candidate;
        }
    }
    // Short names may differ by 2 edits and longer ones by a quarter of their length: 8 characters
    // allow 2, 20 allow 5. An empty candidate list leaves `best` unset and gives nothing.
    const std::size_t allowed = std::max<std::size_t>(2, name.size() / 4);
    if (!best || best_distance > allowed) return std::nullopt;
    return best;
}

}  // namespace kv
