// Applying --set overrides to the parsed scenario document.
#include "scenario/overrides.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <system_error>
#include <variant>
#include <vector>

#include "kernel/scenario.h"
#include "kernel/utf8.h"
#include "scenario/input_checks.h"
#include "scenario/message_text.h"
#include "scenario/prescan.h"

namespace kv::loader {
namespace {

using OverrideValue = std::variant<std::int64_t, double, bool, std::string>;

// A TOML integer, float, boolean or string when VALUE is exactly one, else VALUE as text.
OverrideValue parse_override_value(const std::string& value) {
    // Wrapping the text as a small document lets the TOML parser decide the type: 5 becomes an
    // integer, 5.0 a float, true a boolean, "5" in quotes a string, and hello fails to parse and
    // stays text.
    const std::string document = "v = " + value;
    if (unparseable_character_line(document) != 0) return value;
    try {
        const toml::table parsed = toml::parse(document, std::string_view("--set"));
        // A value with a line break can add keys of its own: 1, a line break and w = 2 parse to
        // two entries, so the whole is kept as text.
        if (parsed.size() == 1) {
            if (const toml::node* v = parsed.get("v")) {
                if (auto i = v->value_exact<std::int64_t>()) return *i;
                if (auto d = v->value_exact<double>()) return *d;
                if (auto b = v->value_exact<bool>()) return *b;
                if (auto s = v->value_exact<std::string>()) return *s;
            }
        }
    } catch (const toml::parse_error&) {
    }
    // Reached after a parse error, and also for arrays, inline tables and dates, which parse but
    // match none of the four types.
    return value;
}

// True when the text is a number too large for TOML: a float past the range of a double
// (1e400) or an integer past 64 bits. Other text that is no TOML value (007, 1.2.3) stays text.
bool out_of_range_number(const std::string& text) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    double d = 0.0;
    if (const auto [end, ec] = std::from_chars(first, last, d);
        end == last && ec == std::errc::result_out_of_range) {
        return true;
    }
    const char* digits = first + (text.starts_with('-') || text.starts_with('+') ? 1 : 0);
    // What follows one optional sign must be plain digits to count as an integer. An empty text or
    // a leading zero ends the search, which keeps 007 as text.
    if (digits == last || *digits == '0') return false;
    for (const char* p = digits; p != last; ++p) {
        if (*p < '0' || *p > '9') return false;
    }
    std::int64_t i = 0;
    // from_chars takes a minus sign but no plus, so a plus is stepped over. 9223372036854775807
    // still fits; 9223372036854775808 does not.
    return std::from_chars(first + (*first == '+' ? 1 : 0), last, i).ec ==
           std::errc::result_out_of_range;
}

// Carries out one setting: apply checks and splits it, stores the parts in the members, and hands
// the rest of the key to the handler for its first word, which finds the tables and ends in set.
// The members must be filled before a handler or fail runs, since they are read there.
class OverrideApplier {
public:
    OverrideApplier(toml::table& doc, Origins& origins) : doc_(doc), origins_(origins) {}

    void apply(const std::string& setting) {
        // The first = divides key from value, so a value may contain further ones, while a key
        // cannot.
        const auto eq = setting.find('=');
        if (eq == std::string::npos || eq == 0) {
            // Thrown directly because fail would show setting_ and key_, which are still empty at
            // this point.
            throw ScenarioError(0, setting, "--set " + shown_setting(setting) + ": expected KEY=VALUE");
        }
        setting_ = setting;
        key_ = setting.substr(0, eq);
        if (first_invalid_utf8(setting) != std::string::npos) {
            fail("the setting is not valid UTF-8");
        }
        // Must come before the parse below, whose recursion grows with the parts of a key; a value
        // can hold such keys in an inline table.
        if (overly_nested_key_line(setting.substr(eq + 1)) != 0) {
            fail("the value has a dotted key with more than " + std::to_string(kMaxKeyParts) +
                 " parts");
        }
        value_ = parse_override_value(setting.substr(eq + 1));
        // A number TOML cannot hold (1e400, an integer past 64 bits) would otherwise be taken
        // as text and refused later as "not a string".
        if (const std::string* text = std::get_if<std::string>(&value_); text && out_of_range_number(*text)) {
            fail(*text + " is out of range: integers fit in 64 bits (up to 9223372036854775807), "
                         "floats up to about 1.8e308");
        }
        const std::string_view key = key_;
        if (key.starts_with("simulation.")) {
            apply_simulation(key.substr(11));
        } else if (key.starts_with("node.")) {
            apply_node(key.substr(5));
        } else if (key.starts_with("link.")) {
            apply_link(key.substr(5));
        } else if (key.starts_with("call.")) {
            apply_call(key.substr(5));
        } else {
            fail("the key must start with simulation., node., link., call. or star.");
        }
    }

private:
    [[noreturn]] void fail(const std::string& why) const {
        throw ScenarioError(0, key_, "--set " + shown_setting(setting_) + ": " + why);
    }

    // Lets an override add to a table the file leaves out: simulation.duration=5 creates
    // [simulation] if needed. The child is fetched again after the insert to get the stored table
    // rather than the temporary.
    toml::table& child_table(toml::table& parent, std::string_view key) {
        toml::node* child = parent.get(key);
        if (child == nullptr) {
            parent.insert_or_assign(key, toml::table{});
            child = parent.get(key);
        }
        toml::table* table = child->as_table();
        if (table == nullptr) {
            const int line = static_cast<int>(child->source().begin.line);
            throw ScenarioError(line, std::string(key),
                                "--set " + shown_setting(setting_) + ": " + in_quotes(key) + " is " +
                                    std::string(type_name(child->type())) + ", not a table");
        }
        return *table;
    }

    void set(toml::table& table, std::string_view key) {
        if (key.empty()) fail("the key names no entry");
        // visit stores the value with the type it was parsed to. An existing entry is replaced
        // whatever its type, so with two settings for one key the later wins.
        std::visit([&](const auto& v) { table.insert_or_assign(key, v); }, value_);
        // Looked up after the assignment, so that the setting is noted against the node that now
        // holds the value.
        origins_[table.get(key)] = setting_;
    }

    // `rest` is what follows the table's name: "attributes.ATTR" or a key of the table itself.
    void set_in(toml::table& table, std::string_view rest) {
        if (rest.starts_with("attributes.")) {
            // The attribute name may be written as a quoted TOML key, as in the file itself.
            std::string_view name = rest.substr(11);
            // The size test keeps a lone quote from counting as both opening and closing. Whatever
            // remains is one key, dots included: attributes."MG IP Port" sets MG IP Port.
            if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
                name = name.substr(1, name.size() - 2);
            }
            set(child_table(table, "attributes"), name);
        } else {
            set(table, rest);
        }
    }

    void apply_simulation(std::string_view rest) { set_in(child_table(doc_, "simulation"), rest); }

    std::vector<toml::table*> tables_of(std::string_view array_key) {
        std::vector<toml::table*> tables;
        // A missing key, or one that is not an array, gives an empty list, so the callers decide
        // on the message. Elements that are not tables are left out and do not count in the link
        // and call numbers.
        if (toml::array* array = doc_[array_key].as_array()) {
            for (toml::node& element : *array) {
                if (toml::table* table = element.as_table()) tables.push_back(table);
            }
        }
        return tables;
    }

    void apply_node(std::string_view rest) {
        const std::vector<toml::table*> nodes = tables_of("node");
        if (rest.starts_with("*.")) {
            if (nodes.empty()) fail("the scenario has no node");
            for (toml::table* node : nodes) set_in(*node, rest.substr(2));
            return;
        }
        // Node names may hold dots: the longest name followed by a dot wins.
        std::size_t best = 0;
        // With nodes gw and gw.a, the rest gw.a.interval matches both; best rises from 2 to 4 and
        // the key becomes interval. Nodes sharing the longest name all stay in the list and are
        // all set.
        std::vector<toml::table*> matches;
        for (toml::table* node : nodes) {
            const auto name = (*node)["name"].value<std::string>();
            if (!name || name->empty() || rest.size() <= name->size() || !rest.starts_with(*name) ||
                rest[name->size()] != '.') {
                continue;
            }
            if (name->size() > best) {
                best = name->size();
                matches.clear();
            }
            if (name->size() == best) matches.push_back(node);
        }
        if (matches.empty()) {
            // A node named by the whole rest lacks only its key: say that, not "no node".
            for (toml::table* node : nodes) {
                if ((*node)["name"].value<std::string>() == rest) {
                    fail("name a key of node " + in_quotes(rest) + ": node." + std::string(rest) +
                         ".KEY (for example node." + std::string(rest) + ".interval or node." +
                         std::string(rest) + ".attributes.NAME)");
                }
            }
            fail("no node named " + in_quotes(rest.substr(0, rest.find('.'))));
        }
        for (toml::table* node : matches) set_in(*node, rest.substr(best + 1));
    }

    void apply_link(std::string_view rest) {
        const std::vector<toml::table*> links = tables_of("link");
        if (rest.starts_with("*.")) {
            if (links.empty()) fail("the scenario has no link");
            // Links and calls use set rather than set_in: a dot in their key does not lead into an
            // attributes table.
            for (toml::table* link : links) set(*link, rest.substr(2));
            return;
        }
        const auto dot = rest.find('.');
        const std::string_view head = rest.substr(0, dot);
        std::size_t index = 0;
        // An index must fill the whole part before the first dot: 0.delay means link 0, while
        // 2x-b.delay reads a 2, stops early and is tried as a pair of names.
        const auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), index);
        if (dot != std::string_view::npos && ec == std::errc() &&
            end == head.data() + head.size()) {
            if (index >= links.size()) {
                fail("there is no link " + std::string(head) + " (the scenario has " +
                     std::to_string(links.size()) + ", counted from 0)");
            }
            set(*links[index], rest.substr(dot + 1));
            return;
        }
        // "A-B." in either order; node names may hold dashes and dots, so the longest match wins.
        std::size_t best = 0;
        std::vector<toml::table*> matches;
        for (toml::table* link : links) {
            const auto a = (*link)["a"].value<std::string>();
            const auto b = (*link)["b"].value<std::string>();
            if (!a || !b) continue;
            for (const std::string& pair : {*a + "-" + *b, *b + "-" + *a}) {
                if (rest.size() > pair.size() && rest.starts_with(pair) &&
                    rest[pair.size()] == '.') {
                    if (pair.size() > best) {
                        best = pair.size();
                        matches.clear();
                    }
                    // Both spellings of one link can match, as when its two ends have the same
                    // name; comparing with the last entry keeps it from being listed twice and
                    // then reported as two links.
                    if (pair.size() == best && (matches.empty() || matches.back() != link)) {
                        matches.push_back(link);
                    }
                }
            }
        }
        if (matches.empty()) fail("no link joins the nodes named in " + in_quotes(head));
        if (matches.size() > 1) {
            fail("more than one link joins these nodes; name the link by its index, link.N." +
                 std::string(rest.substr(best + 1)));
        }
        set(*matches.front(), rest.substr(best + 1));
    }

    // "N.KEY": a key of the N-th [[call]] table, counted from 1 in file order.
    void apply_call(std::string_view rest) {
        const std::vector<toml::table*> calls = tables_of("call");
        const auto dot = rest.find('.');
        const std::string_view head = rest.substr(0, dot);
        std::size_t number = 0;
        const auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), number);
        // 0 is refused here, so number - 1 below cannot wrap around; a number too large for size_t
        // fails through ec.
        if (dot == std::string_view::npos || ec != std::errc() ||
            end != head.data() + head.size() || number == 0) {
            fail("name a call by its number, counted from 1 in file order: call.N.KEY (for "
                 "example call.1.answer_after)");
        }
        if (number > calls.size()) {
            fail("there is no call " + std::string(head) + " (the scenario has " +
                 std::to_string(calls.size()) + ", counted from 1)");
        }
        set(*calls[number - 1], rest.substr(dot + 1));
    }

    toml::table& doc_;
    Origins& origins_;
    std::string setting_;
    std::string key_;
    OverrideValue value_;
};

}  // namespace

void apply_override(toml::table& doc, Origins& origins, const std::string& setting) {
    OverrideApplier(doc, origins).apply(setting);
}

std::string shown_setting(std::string_view setting) {
    constexpr std::size_t kShown = 60;
    // The 20 spare bytes avoid cutting a text that is barely too long: 70 bytes are shown whole,
    // 81 as the first 60 and ... (81 bytes).
    const bool cut = setting.size() > kShown + 20;
    const std::string_view head = cut ? setting.substr(0, kShown) : setting;
    std::string out;
    for (std::size_t i = 0; i < head.size(); ++i) {
        const auto c = static_cast<unsigned char>(head[i]);
        char code[8];
        if (c < 0x20 || c == 0x7f) {
            std::snprintf(code, sizeof code, "\\u%04X", c);
            out += code;
        } else if (c < 0x80) {
            out += head[i];
        } else if (const std::size_t n = utf8_sequence_at(head, i); n > 0) {
            out.append(head.substr(i, n));
            // The loop's own ++i covers the last byte of the sequence.
            i += n - 1;
        } else {
            // Needed because apply also passes settings here that have failed the UTF-8 check; a
            // stray byte FF is shown as \xFF.
            std::snprintf(code, sizeof code, "\\x%02X", c);
            out += code;
        }
    }
    if (cut) out += "... (" + std::to_string(setting.size()) + " bytes)";
    return out;
}

}  // namespace kv::loader
