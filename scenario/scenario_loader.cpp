// Reads scenario files into kv::Scenario: TOML parsing, --set overrides, validation, wiring checks.
#include "scenario/scenario_loader.h"

#include "scenario/call_reader.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "kernel/utf8.h"
#include "scenario/input_checks.h"
#include "scenario/packet_kinds.h"
#include "scenario/star_table.h"

namespace kv {
namespace {

// A hub has output streams 0 to 254 (addresses ending in .1 to .255); no node needs more.
constexpr std::int64_t kMaxOutputStream = 254;

constexpr std::string_view kHubModel = "megaco_hub_node";
constexpr std::string_view kGatewayModel = "megaco_mg_node";
constexpr std::string_view kControllerModel = "megaco_mgc_node";
constexpr std::string_view kScriptModel = "script";

// The text in double quotes as a message shows it: control characters, DEL, quotes and
// backslashes written as TOML escapes (\u0000, \t, \"), so that a message never carries a raw
// NUL or a line break from the file.
std::string in_quotes(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7f) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04X", c);
            out += code;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

// The first control character (or DEL) in the text, or npos.
std::size_t first_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return i;
    }
    return std::string_view::npos;
}

std::string_view type_name(toml::node_type type) {
    switch (type) {
        case toml::node_type::table:
            return "a table";
        case toml::node_type::array:
            return "an array";
        case toml::node_type::string:
            return "a string";
        case toml::node_type::integer:
            return "an integer";
        case toml::node_type::floating_point:
            return "a float";
        case toml::node_type::boolean:
            return "a boolean";
        case toml::node_type::date:
            return "a date";
        case toml::node_type::time:
            return "a time";
        case toml::node_type::date_time:
            return "a date-time";
        default:
            return "nothing";
    }
}

// The line (from 1) of the first character that the TOML parser must not be handed, or 0.
//
// The toml++ parser tests a character for non-ASCII whitespace with a table that does not cover
// every code point (U+00A1 to U+0499 among others fall through to an unreachable branch, which is
// undefined behaviour). It does that test outside strings and comments and, in a multi-line
// basic string, on the first character after a backslash and its skipped whitespace. A non-ASCII
// character there is refused before parsing: outside strings and comments it is never valid
// TOML, and after a backslash it can always be moved or written as an escape.
//
// Where the strings are is followed the way the parser reads: a quote opens a string only where a
// key segment or a value begins. A value that begins with anything else is read up to the next
// blank, ',', ']', '}' or '#', quotes and brackets included; a bare key is letters, digits, '-'
// and '_'. Anything the parser would refuse anyway opens no string until the next line. A byte
// order mark at the start is allowed; the parser skips it.
int unparseable_character_line(std::string_view text) {
    enum class At { Key, AfterKey, Value, BareValue, AfterValue, Junk };
    std::vector<char> open;  // '[' (array) and '{' (inline table) of the value being read
    At at = At::Key;
    std::size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    const auto line_of = [&](std::size_t k) {
        return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(k), '\n'));
    };
    const auto starts = [&](std::size_t k, std::string_view what) { return text.substr(k, what.size()) == what; };
    const auto bare_key_char = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    };
    // Skips a string that opens at i; returns the line of an unparseable character in it, or 0,
    // and leaves i on the string's last character (or its line end when it is not closed).
    const auto skip_string = [&]() -> int {
        const char q = text[i];
        if (starts(i, std::string(3, q))) {
            for (i += 3; i < text.size(); ++i) {
                if (q == '"' && text[i] == '\\') {
                    std::size_t k = i + 1;
                    while (k < text.size() && (text[k] == ' ' || text[k] == '\t' || text[k] == '\r' || text[k] == '\n')) ++k;
                    if (k < text.size() && static_cast<unsigned char>(text[k]) >= 0x80) return line_of(k);
                    i = k == i + 1 ? i + 1 : k - 1;  // an escaped character, or the skipped whitespace
                } else if (starts(i, std::string(3, q))) {
                    i += 2;
                    for (int extra = 0; extra < 2 && i + 1 < text.size() && text[i + 1] == q; ++extra) ++i;
                    return 0;
                }
            }
            return 0;
        }
        for (++i; i < text.size() && text[i] != '\n'; ++i) {
            if (q == '"' && text[i] == '\\') ++i;
            else if (text[i] == q) return 0;
        }
        --i;  // leave the line end to the caller
        return 0;
    };
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (static_cast<unsigned char>(c) >= 0x80) return line_of(i);
        if (at == At::BareValue && (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ']' || c == '}' || c == '#')) {
            at = At::AfterValue;
        }
        if (at == At::BareValue) continue;
        if (c == '\n') {
            if (open.empty()) at = At::Key;
            else if (at == At::Junk) at = At::AfterValue;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r') {
            if (at == At::Key && i > 0 && bare_key_char(text[i - 1])) at = At::AfterKey;
            continue;
        }
        if (c == '#') {
            while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
            continue;
        }
        switch (at) {
            case At::Key:
                if (c == '"' || c == '\'') {
                    if (const int line = skip_string()) return line;
                    at = At::AfterKey;
                } else if (bare_key_char(c)) {
                    if (i + 1 >= text.size() || !bare_key_char(text[i + 1])) at = At::AfterKey;
                } else if (c == '[' && open.empty()) {
                    if (i + 1 < text.size() && text[i + 1] == '[') ++i;  // a table header
                } else if (c == '}' && !open.empty() && open.back() == '{') {
                    open.pop_back();  // an empty inline table
                    at = At::AfterValue;
                } else {
                    at = At::Junk;
                }
                break;
            case At::AfterKey:
                if (c == '.') at = At::Key;
                else if (c == '=') at = At::Value;
                else if (c == ']' && open.empty()) at = At::AfterValue;  // end of a table header
                else at = At::Junk;
                break;
            case At::Value:
                if (c == '"' || c == '\'') {
                    if (const int line = skip_string()) return line;
                    at = At::AfterValue;
                } else if (c == '[') {
                    open.push_back('[');
                } else if (c == '{') {
                    open.push_back('{');
                    at = At::Key;
                } else if (c == ']' && !open.empty() && open.back() == '[') {
                    open.pop_back();  // after a trailing comma, or an empty array
                    at = At::AfterValue;
                } else if (c == ',' || c == '}' || c == ']') {
                    at = At::Junk;
                } else {
                    at = At::BareValue;
                }
                break;
            case At::AfterValue:
                if (c == ',' && !open.empty()) at = open.back() == '[' ? At::Value : At::Key;
                else if ((c == ']' && !open.empty() && open.back() == '[') || (c == '}' && !open.empty() && open.back() == '{')) open.pop_back();
                else if (c != ']' || !open.empty()) at = At::Junk;  // "]" closes a table header
                break;
            case At::BareValue:
            case At::Junk:
                break;
        }
    }
    return 0;
}

// Values that overrides put into the document, keyed by node, with the "KEY=VALUE" that set them,
// so that an error in such a value names the override instead of a line of the file.
using Origins = std::map<const toml::node*, std::string>;

// ---- Overrides ----------------------------------------------------------------------------------

using OverrideValue = std::variant<std::int64_t, double, bool, std::string>;

// A TOML integer, float, boolean or string when VALUE is exactly one, else VALUE as text.
OverrideValue parse_override_value(const std::string& value) {
    const std::string document = "v = " + value;
    if (unparseable_character_line(document) != 0) return value;
    try {
        const toml::table parsed = toml::parse(document, std::string_view("--set"));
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
    return value;
}

// A --set setting as messages show it: control characters as \uXXXX and bytes that are not
// UTF-8 as \xNN, and long ones cut to their first 60 bytes with their length, so that a message
// stays one readable line.
std::string shown_setting(std::string_view setting) {
    constexpr std::size_t kShown = 60;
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
            i += n - 1;
        } else {
            std::snprintf(code, sizeof code, "\\x%02X", c);
            out += code;
        }
    }
    if (cut) out += "... (" + std::to_string(setting.size()) + " bytes)";
    return out;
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
    if (digits == last || *digits == '0') return false;
    for (const char* p = digits; p != last; ++p) {
        if (*p < '0' || *p > '9') return false;
    }
    std::int64_t i = 0;
    return std::from_chars(first + (*first == '+' ? 1 : 0), last, i).ec ==
           std::errc::result_out_of_range;
}

// The key or table header on line `line` (from 1) of the text as written there: the header
// with its brackets, or what stands before the '=' (quoted parts may hold '='), trimmed; "" when
// the line holds neither.
std::string key_as_written(std::string_view text, int line) {
    std::size_t start = 0;
    for (int l = 1; l < line && start != std::string_view::npos; ++l) {
        start = text.find('\n', start);
        if (start != std::string_view::npos) ++start;
    }
    if (start == std::string_view::npos) return "";
    std::string_view rest = text.substr(start, text.find('\n', start) - start);
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
    char quote = 0;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (quote != 0) {
            if (c == '\\' && quote == '"') ++i;
            else if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if ((c == '=' && rest.front() != '[') || (c == ']' && rest.front() == '[')) {
            std::string_view key = rest.substr(0, c == ']' ? rest.find_first_not_of(']', i) : i);
            while (!key.empty() && blank(key.back())) key.remove_suffix(1);
            return std::string(key);
        }
    }
    return "";
}

class OverrideApplier {
public:
    OverrideApplier(toml::table& doc, Origins& origins) : doc_(doc), origins_(origins) {}

    void apply(const std::string& setting) {
        const auto eq = setting.find('=');
        if (eq == std::string::npos || eq == 0) {
            throw ScenarioError(0, setting, "--set " + shown_setting(setting) + ": expected KEY=VALUE");
        }
        setting_ = setting;
        key_ = setting.substr(0, eq);
        if (first_invalid_utf8(setting) != std::string::npos) {
            fail("the setting is not valid UTF-8");
        }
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
        std::visit([&](const auto& v) { table.insert_or_assign(key, v); }, value_);
        origins_[table.get(key)] = setting_;
    }

    // `rest` is what follows the table's name: "attributes.ATTR" or a key of the table itself.
    void set_in(toml::table& table, std::string_view rest) {
        if (rest.starts_with("attributes.")) {
            // The attribute name may be written as a quoted TOML key, as in the file itself.
            std::string_view name = rest.substr(11);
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
            for (toml::table* link : links) set(*link, rest.substr(2));
            return;
        }
        const auto dot = rest.find('.');
        const std::string_view head = rest.substr(0, dot);
        std::size_t index = 0;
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

// The bytes of a regular file of bounded size, or why it cannot be read.
std::optional<std::string> read_bytes(const std::filesystem::path& path, std::string& why) {
    return read_input_file(path, why);
}

// ---- Reading the document -----------------------------------------------------------------------

class Reader {
public:
    Reader(const Origins& origins, const std::filesystem::path& file)
        : origins_(origins), file_(file) {}

    Scenario read(const toml::table& doc) {
        Scenario scenario;
        scenario.file = file_;
        check_keys(doc, {"simulation", "node", "link", "call", "star"}, "the file");

        const toml::node* sim_node = doc.get("simulation");
        if (sim_node == nullptr) {
            fail(nullptr, "simulation",
                 "the file has no [simulation] table; add one with duration = SECONDS");
        }
        const toml::table& sim = as_table(*sim_node, "simulation", "the file");
        scenario.simulation_line = static_cast<int>(sim.source().begin.line);
        check_keys(sim, {"duration", "seed", "attributes"}, "[simulation]");
        const auto duration = number(sim, "duration", "[simulation]", "simulated seconds to run");
        if (!duration) {
            fail(&sim, "duration",
                 "[simulation] has no duration; add duration = SECONDS (simulated seconds to run)");
        }
        if (*duration <= 0.0) {
            fail(sim.get("duration"), "duration",
                 "[simulation]: duration must be more than 0 seconds");
        }
        scenario.duration = *duration;
        if (const auto seed = integer(sim, "seed", "[simulation]")) {
            if (*seed < 0)
                fail(sim.get("seed"), "seed", "[simulation]: seed must be an integer, 0 or more");
            scenario.seed = static_cast<std::uint64_t>(*seed);
        }
        if (const toml::node* attrs = sim.get("attributes")) {
            scenario.sim_attributes = attributes(as_table(*attrs, "attributes", "[simulation]"),
                                                 "[simulation.attributes]",
                                                 scenario.sim_attribute_sources);
        }

        std::map<std::string, int, std::less<>> node_lines;
        for (const toml::table* table : tables(doc, "node")) {
            scenario.nodes.push_back(read_node(*table, node_lines));
        }
        std::map<std::pair<std::string, std::int64_t>, int> used_outputs;
        for (const toml::table* table : tables(doc, "link")) {
            scenario.links.push_back(read_link(*table, node_lines, used_outputs));
        }
        // [[call]] tables become the gateways' user attributes.
        const auto attribute_where = [this, &doc](const std::string& node, const std::string& name) {
            for (const toml::table* table : tables(doc, "node")) {
                if ((*table)["name"].value<std::string>() != node) continue;
                const toml::node* value = (*table)["attributes"][name].node();
                if (value == nullptr) break;
                if (const auto it = origins_.find(value); it != origins_.end()) {
                    return "set by --set " + it->second;
                }
                return "line " + std::to_string(value->source().begin.line);
            }
            return std::string();
        };
        CallPlan plan = compile_calls(read_call_tables(doc), scenario, attribute_where);
        if (calls_ != nullptr) *calls_ = std::move(plan);
        scenario.text_files = std::move(text_files_);
        return scenario;
    }

    CallPlan* calls_ = nullptr;

private:
    [[noreturn]] void fail(const toml::node* where, std::string_view key,
                           std::string message) const {
        int line = 0;
        if (where != nullptr) {
            if (const auto it = origins_.find(where); it != origins_.end()) {
                message += " (set by --set " + shown_setting(it->second) + ")";
            } else {
                line = static_cast<int>(where->source().begin.line);
            }
        }
        throw ScenarioError(line, std::string(key), message);
    }

    void check_keys(const toml::table& table, std::initializer_list<std::string_view> known,
                    std::string_view context) const {
        for (auto&& [key, value] : table) {
            bool found = false;
            for (std::string_view k : known) found = found || key.str() == k;
            if (found) continue;
            std::string list;
            for (std::string_view k : known) list += (list.empty() ? "" : ", ") + std::string(k);
            fail(&value, key.str(),
                 std::string(context) + ": unknown key " + in_quotes(key.str()) +
                     "; the known keys are " + list);
        }
    }

    const toml::table& as_table(const toml::node& node, std::string_view key,
                                std::string_view context) const {
        const toml::table* table = node.as_table();
        if (table == nullptr) {
            fail(&node, key,
                 std::string(context) + ": " + std::string(key) + " must be a table, not " +
                     std::string(type_name(node.type())));
        }
        return *table;
    }

    // The tables of an array of tables ([[node]], [[link]], [[node.send]]); none when absent.
    std::vector<const toml::table*> tables(const toml::table& parent, std::string_view key,
                                           std::string_view context = "the file") const {
        std::vector<const toml::table*> result;
        const toml::node* node = parent.get(key);
        if (node == nullptr) return result;
        const toml::array* array = node->as_array();
        if (array == nullptr) {
            fail(node, key,
                 std::string(context) + ": " + std::string(key) + " must be written as [[" +
                     (context == "the file" ? std::string(key) : "node." + std::string(key)) +
                     "]] tables, not " + std::string(type_name(node->type())));
        }
        for (const toml::node& element : *array) {
            const toml::table* table = element.as_table();
            if (table == nullptr) {
                fail(&element, key,
                     std::string(context) + ": each " + std::string(key) +
                         " entry must be a table, not " + std::string(type_name(element.type())));
            }
            result.push_back(table);
        }
        return result;
    }

    std::optional<double> number(const toml::table& table, std::string_view key,
                                 std::string_view context, std::string_view meaning) const {
        const toml::node* node = table.get(key);
        if (node == nullptr) return std::nullopt;
        if (auto i = node->value_exact<std::int64_t>()) return static_cast<double>(*i);
        if (auto d = node->value_exact<double>()) {
            if (!std::isfinite(*d)) {
                fail(node, key,
                     std::string(context) + ": " + std::string(key) + " must be a finite number");
            }
            return *d;
        }
        fail(node, key,
             std::string(context) + ": " + std::string(key) + " must be a number (" +
                 std::string(meaning) + "), not " + std::string(type_name(node->type())));
    }

    std::optional<std::int64_t> integer(const toml::table& table, std::string_view key,
                                        std::string_view context) const {
        const toml::node* node = table.get(key);
        if (node == nullptr) return std::nullopt;
        if (auto i = node->value_exact<std::int64_t>()) return *i;
        fail(node, key,
             std::string(context) + ": " + std::string(key) + " must be an integer, not " +
                 std::string(type_name(node->type())));
    }

    std::optional<std::string> text(const toml::table& table, std::string_view key,
                                    std::string_view context) const {
        const toml::node* node = table.get(key);
        if (node == nullptr) return std::nullopt;
        if (auto s = node->value_exact<std::string>()) return *s;
        fail(node, key,
             std::string(context) + ": " + std::string(key) + " must be a string, not " +
                 std::string(type_name(node->type())));
    }

    std::string required_text(const toml::table& table, std::string_view key,
                              std::string_view context, std::string_view hint) const {
        auto value = text(table, key, context);
        if (!value || value->empty()) {
            fail(value ? table.get(key) : &table, key,
                 std::string(context) +
                     (value ? ": " + std::string(key) + " is empty"
                            : " has no " + std::string(key)) +
                     "; add " + std::string(key) + " = " + std::string(hint));
        }
        return *value;
    }

    AttrMap attributes(const toml::table& table, std::string_view context,
                       AttrSources& sources) const {
        AttrMap result;
        for (auto&& [key, value] : table) {
            const std::string name(key.str());
            if (const auto it = origins_.find(&value); it != origins_.end()) {
                sources[name] = AttrSource{0, it->second, {}};
            } else {
                sources[name] = AttrSource{static_cast<int>(value.source().begin.line), "", {}};
            }
            if (auto i = value.value_exact<std::int64_t>()) {
                result.emplace(name, *i);
            } else if (auto d = value.value_exact<double>()) {
                if (!std::isfinite(*d))
                    fail(
                        &value, name,
                        std::string(context) + ": " + in_quotes(name) + " must be a finite number");
                result.emplace(name, *d);
            } else if (auto b = value.value_exact<bool>()) {
                result.emplace(name, std::int64_t{*b ? 1 : 0});
            } else if (auto s = value.value_exact<std::string>()) {
                result.emplace(name, *s);
            } else {
                fail(&value, name,
                     std::string(context) + ": " + in_quotes(name) +
                         " must be an integer, a float, a boolean or a string, not " +
                         std::string(type_name(value.type())));
            }
        }
        return result;
    }

    NodeSpec read_node(const toml::table& table,
                       std::map<std::string, int, std::less<>>& node_lines) const {
        NodeSpec node;
        node.line = static_cast<int>(table.source().begin.line);
        const auto given_name = table["name"].value_exact<std::string>();
        check_keys(table, {"name", "model", "interval", "attributes", "send"},
                   given_name ? "node " + in_quotes(*given_name)
                              : "[[node]] at line " + std::to_string(node.line));
        node.name = required_text(table, "name", "[[node]] at line " + std::to_string(node.line),
                                  "\"NAME\" (unique)");
        const std::string context = "node " + in_quotes(node.name);
        // Names go into the trace, CSV and JSON lines and the report: a tab, line break or NUL
        // there would split or cut a record.
        if (first_control_character(node.name) != std::string::npos) {
            fail(table.get("name"), "name",
                 context + ": a node name may not hold control characters (tab, line break, "
                           "NUL, ...); use letters, digits and punctuation");
        }
        if (const auto [it, added] = node_lines.emplace(node.name, node.line); !added) {
            // When an override renamed the earlier node, that override is what to blame.
            if (!origins_.contains(table.get("name"))) {
                for (const auto& [where, setting] : origins_) {
                    const auto* text = where->as_string();
                    const std::string key = setting.substr(0, setting.find('='));
                    if (text != nullptr && text->get() == node.name && key.starts_with("node.") &&
                        key.ends_with(".name")) {
                        throw ScenarioError(
                            0, "name",
                            context + ": --set " + shown_setting(setting) +
                                " gives the node at line " + std::to_string(it->second) +
                                " the name of the node at line " + std::to_string(node.line) +
                                "; node names must be unique");
                    }
                }
            }
            fail(table.get("name"), "name",
                 context + ": the name is already used by the node at line " +
                     std::to_string(it->second) + "; node names must be unique");
        }
        node.model = required_text(table, "model", context,
                                   "\"MODEL\" (a model of the plug-in, or \"script\")");
        node.interval = number(table, "interval", context, "seconds between regular interrupts");
        if (node.interval && *node.interval <= 0.0) {
            fail(table.get("interval"), "interval",
                 context +
                     ": interval must be more than 0 seconds; leave it out for no regular "
                     "interrupts");
        }
        if (node.interval && node.model == kScriptModel) {
            fail(table.get("interval"), "interval",
                 context + ": a script node takes no interval; it acts at its send times");
        }
        if (const toml::node* attrs = table.get("attributes")) {
            node.attributes =
                attributes(as_table(*attrs, "attributes", context), context + " attributes",
                           node.attribute_sources);
        }
        const std::vector<const toml::table*> sends = tables(table, "send", context);
        if (!sends.empty() && node.model != kScriptModel) {
            fail(table.get("send"), "send",
                 context +
                     ": send entries belong to script nodes (model = \"script\"), not to model " +
                     in_quotes(node.model));
        }
        for (const toml::table* send : sends) node.sends.push_back(read_send(*send, context));
        return node;
    }

    ScriptSend read_send(const toml::table& table, const std::string& node_context) const {
        ScriptSend send;
        send.line = static_cast<int>(table.source().begin.line);
        std::string context = node_context + ": send at line " + std::to_string(send.line);
        check_keys(table, {"at", "to", "text", "text_file"}, context);
        const auto at = number(table, "at", context, "simulated seconds");
        if (!at) fail(&table, "at", context + " has no at; add at = SECONDS");
        if (*at < 0.0) fail(table.get("at"), "at", context + ": at must be 0 seconds or later");
        send.at = *at;
        send.to = required_text(table, "to", context, "\"DOTTED ADDRESS\"");
        const auto text_value = text(table, "text", context);
        const auto text_file = text(table, "text_file", context);
        if (text_value && text_file) {
            fail(table.get("text_file"), "text_file",
                 context + ": give either text or text_file, not both");
        }
        if (!text_value && !text_file) {
            fail(&table, "text",
                 context + " has no text; add text = \"...\" or text_file = \"PATH\"");
        }
        if (text_value) {
            send.text = *text_value;
        } else {
            send.text = read_text_file(*text_file, table.get("text_file"), context);
        }
        return send;
    }

    std::string read_text_file(const std::string& name, const toml::node* where,
                               const std::string& context) const {
        std::filesystem::path path(name);
        if (path.is_relative()) path = file_.parent_path() / path;
        std::string why;
        auto content = read_bytes(path, why);
        if (!content)
            fail(where, "text_file",
                 context + ": cannot read text_file " + in_quotes(name) + ": " + why);
        text_files_.push_back(path);
        return std::move(*content);
    }

    LinkSpec read_link(const toml::table& table,
                       const std::map<std::string, int, std::less<>>& node_lines,
                       std::map<std::pair<std::string, std::int64_t>, int>& used_outputs) const {
        LinkSpec link;
        link.line = static_cast<int>(table.source().begin.line);
        const std::string unnamed = "[[link]] at line " + std::to_string(link.line);
        check_keys(table,
                   {"a", "b", "a_stream", "b_stream", "data_rate", "delay", "loss", "loss_ab",
                    "loss_ba", "jitter", "jitter_ab", "jitter_ba", "impairs"},
                   unnamed);
        link.a = required_text(table, "a", unnamed, "\"NODE\"");
        link.b = required_text(table, "b", unnamed, "\"NODE\"");
        const std::string context = "link " + in_quotes(link.a) + "\u2013" + in_quotes(link.b);
        for (const auto& [key, name] : {std::pair{"a", &link.a}, std::pair{"b", &link.b}}) {
            if (!node_lines.contains(*name)) {
                fail(table.get(key), key, context + ": no node is named " + in_quotes(*name));
            }
        }
        if (link.a == link.b) {
            fail(table.get("b"), "b", context + ": a link joins two different nodes");
        }
        for (const auto& [key, name, stream] : {std::tuple{"a_stream", &link.a, &link.a_stream},
                                                std::tuple{"b_stream", &link.b, &link.b_stream}}) {
            const std::int64_t value = integer(table, key, context).value_or(0);
            if (value < 0 || value > kMaxOutputStream) {
                fail(table.get(key), key,
                     context + ": " + std::string(key) + " must be an output stream from 0 to " +
                         std::to_string(kMaxOutputStream));
            }
            const auto [it, added] = used_outputs.emplace(std::pair{*name, value}, link.line);
            if (!added) {
                fail(table.get(key) != nullptr ? table.get(key) : &table, key,
                     context + ": output stream " + std::to_string(value) + " of " + *name +
                         " already feeds another link (line " + std::to_string(it->second) +
                         "); give this link another " + key);
            }
            *stream = static_cast<int>(value);
        }
        if (const auto rate = number(table, "data_rate", context, "bits per second")) {
            if (*rate <= 0.0)
                fail(table.get("data_rate"), "data_rate",
                     context + ": data_rate must be more than 0 bits per second");
            link.data_rate = *rate;
        }
        if (const auto delay = number(table, "delay", context, "propagation delay in seconds")) {
            if (*delay < 0.0)
                fail(table.get("delay"), "delay", context + ": delay must be 0 seconds or more");
            link.delay = *delay;
        }
        // Impairments: `loss` and `jitter` set both directions; `_ab` and `_ba` set one and win.
        for (const auto& [key, meaning, targets] :
             {std::tuple{"loss", "probability that a packet is lost",
                         std::pair{&link.loss_ab, &link.loss_ba}},
              std::tuple{"jitter", "bound of the extra delay, seconds",
                         std::pair{&link.jitter_ab, &link.jitter_ba}}}) {
            const bool is_loss = std::string_view(key) == "loss";
            const std::string_view what = meaning;  // clang 14 cannot capture structured bindings
            const auto read = [&](const std::string& name) -> std::optional<double> {
                const auto value = number(table, name, context, what);
                if (!value) return std::nullopt;
                if (is_loss && (*value < 0.0 || *value > 1.0)) {
                    fail(table.get(name), name,
                         context + ": " + name + " must be a probability from 0 to 1");
                }
                if (!is_loss && *value < 0.0) {
                    fail(table.get(name), name,
                         context + ": " + name + " must be 0 seconds or more");
                }
                return value;
            };
            if (const auto both = read(key)) *targets.first = *targets.second = *both;
            if (const auto ab = read(std::string(key) + "_ab")) *targets.first = *ab;
            if (const auto ba = read(std::string(key) + "_ba")) *targets.second = *ba;
        }
        read_impairs(table, context, link);
        return link;
    }

    // `impairs`: which packets loss and jitter apply to.
    void read_impairs(const toml::table& table, const std::string& context, LinkSpec& link) const {
        const auto kind = text(table, "impairs", context);
        if (!kind) return;
        auto formats = impaired_formats_of(*kind);
        if (!formats) {
            std::string list;
            for (std::string_view k : kImpairedKinds) list += (list.empty() ? "\"" : ", \"") + std::string(k) + "\"";
            fail(table.get("impairs"), "impairs",
                 context + ": impairs must be one of " + list + ", not " + in_quotes(*kind));
        }
        link.impaired_formats = std::move(*formats);
        if (*kind != "all") link.impaired_kind = *kind;
    }

    const Origins& origins_;
    std::filesystem::path file_;
    mutable std::vector<std::filesystem::path> text_files_;  // every text_file read
};

// ---- Wiring checks ------------------------------------------------------------------------------

std::optional<std::string> attr_text(const NodeSpec& node, std::string_view name) {
    return kv::attr_text(node.attributes, name);
}

std::optional<double> attr_number(const NodeSpec& node, std::string_view name) {
    return kv::attr_number(node.attributes, name);
}

// The attribute that holds a node's own address, and its value.
std::optional<std::pair<std::string_view, std::string>> own_address(const NodeSpec& node) {
    const std::string_view first =
        node.model == kControllerModel ? "MGC IP Address" : "MG IP Address";
    if (auto value = attr_text(node, first)) return std::pair{first, *value};
    if (node.model != kGatewayModel && node.model != kControllerModel) {
        if (auto value = attr_text(node, "MGC IP Address"))
            return std::pair{std::string_view("MGC IP Address"), *value};
    }
    return std::nullopt;
}

// The last part of a dotted address, when it is a number from 0 to 255.
std::optional<int> last_octet(std::string_view address) {
    const auto dot = address.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? address : address.substr(dot + 1);
    int value = 0;
    const auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), value);
    if (last.empty() || ec != std::errc() || end != last.data() + last.size() || value < 0 ||
        value > 255) {
        return std::nullopt;
    }
    return value;
}

// The last tick of a node that ticks every `interval` in a run of `duration` seconds: tick k comes
// at k * interval and runs when that is at most duration * (1 + 1e-9), so that a tick that lands
// just past the end through rounding (tick 7 of 0.1 s at 0.7000000000000001 in a 0.7 s run) counts.
double last_tick(double interval, double duration) {
    const double end = duration * (1.0 + 1e-9);
    double k = std::floor(end / interval);
    // The quotient's rounding puts k at most one off; past 2^53 ticks every count is approximate.
    if (!(k < 9007199254740992.0)) return k;
    if ((k + 1.0) * interval <= end) k += 1.0;
    if (k > 0.0 && k * interval > end) k -= 1.0;
    return k;
}

std::string format_number(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

}  // namespace

Scenario load_scenario_text(std::string_view text, const std::filesystem::path& file,
                            std::span<const std::string> overrides, CallPlan* calls) {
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
    // A [star] table is expanded (with its star.KEY overrides) before the other overrides apply.
    const std::vector<std::string> rest = expand_star_table(doc, overrides);
    Origins origins;
    OverrideApplier applier(doc, origins);
    for (const std::string& setting : rest) applier.apply(setting);
    Reader reader(origins, file);
    reader.calls_ = calls;
    return reader.read(doc);
}

Scenario load_scenario(const std::filesystem::path& file, std::span<const std::string> overrides,
                       CallPlan* calls) {
    std::string why;
    const auto text = read_bytes(file, why);
    if (!text) throw ScenarioError(0, "", "cannot read the scenario file: " + why);
    return load_scenario_text(*text, file, overrides, calls);
}

std::string format_scenario_error(const std::filesystem::path& file, const ScenarioError& error) {
    std::string result = file.string();
    if (error.line > 0) result += ":" + std::to_string(error.line);
    return result + ": " + error.what();
}

std::vector<ScenarioWarning> check_scenario(const Scenario& scenario) {
    std::vector<ScenarioWarning> warnings;
    const auto warn = [&](int line, std::string message) {
        warnings.push_back({line, std::move(message)});
    };

    std::map<std::string_view, const NodeSpec*> by_name;
    for (const NodeSpec& node : scenario.nodes) by_name.emplace(node.name, &node);

    // Each hub output stream k must lead to a node whose address ends in k + 1.
    for (const LinkSpec& link : scenario.links) {
        for (const auto& [hub_name, stream, far_name] :
             {std::tuple{&link.a, link.a_stream, &link.b},
              std::tuple{&link.b, link.b_stream, &link.a}}) {
            const auto hub = by_name.find(*hub_name);
            const auto far = by_name.find(*far_name);
            if (hub == by_name.end() || far == by_name.end() || hub->second->model != kHubModel ||
                far->second->model == kHubModel) {
                continue;
            }
            const auto address = own_address(*far->second);
            if (!address) continue;
            const auto octet = last_octet(address->second);
            if (octet && *octet == stream + 1) continue;
            std::string message = "link " + in_quotes(link.a) + "\u2013" + in_quotes(link.b) +
                                  ": hub output stream " + std::to_string(stream) + " leads to " +
                                  *far_name + ", whose " + in_quotes(address->first) + " " +
                                  address->second;
            if (octet) {
                message += " does not end in ." + std::to_string(stream + 1) +
                           "; the hub sends packets for it on " +
                           (*octet == 0 ? std::string("no stream")
                                        : "stream " + std::to_string(*octet - 1));
            } else {
                message += " is not a dotted address";
            }
            warn(link.line, std::move(message));
        }
    }

    // A hub routes by the last octet alone, so two nodes on one hub that share it cannot both be
    // reached. Nodes on different hubs (independent stars) may share it; nodes on no hub are
    // compared with each other.
    std::map<std::string_view, std::set<std::string_view>> hubs_of;
    for (const LinkSpec& link : scenario.links) {
        for (const auto& [near, far] : {std::pair{&link.a, &link.b}, std::pair{&link.b, &link.a}}) {
            const auto hub = by_name.find(*far);
            if (hub != by_name.end() && hub->second->model == kHubModel) hubs_of[*near].insert(*far);
        }
    }
    std::map<std::pair<std::string_view, int>, const NodeSpec*> octet_owner;
    for (const NodeSpec& node : scenario.nodes) {
        if (node.model == kHubModel) continue;
        const auto address = own_address(node);
        if (!address) continue;
        const auto octet = last_octet(address->second);
        if (!octet) continue;
        std::set<std::string_view> hubs = hubs_of[node.name];
        if (hubs.empty()) hubs.insert("");
        for (const std::string_view hub : hubs) {
            const auto [it, added] = octet_owner.emplace(std::pair{hub, *octet}, &node);
            if (!added) {
                warn(node.line, "node " + in_quotes(node.name) + ": " + in_quotes(address->first) +
                                    " " + address->second + " ends in ." + std::to_string(*octet) +
                                    " like the address of " + it->second->name +
                                    "; the hub cannot tell them apart");
                break;
            }
        }
    }

    std::set<std::string> controllers;
    std::set<std::string> gateways;
    for (const NodeSpec& node : scenario.nodes) {
        if (node.model == kControllerModel) {
            if (auto address = attr_text(node, "MGC IP Address")) controllers.insert(*address);
        } else if (node.model == kGatewayModel) {
            if (auto address = attr_text(node, "MG IP Address")) gateways.insert(*address);
        }
    }

    for (const NodeSpec& node : scenario.nodes) {
        if (node.model != kGatewayModel) continue;
        const std::string context = "node " + in_quotes(node.name) + ": ";
        if (auto mgc = attr_text(node, "MGC IP Address"); mgc && !controllers.contains(*mgc)) {
            warn(node.line, context + "\"MGC IP Address\" " + *mgc + " names no controller (" +
                                std::string(kControllerModel) + ") of the scenario");
        }
        if (auto dial = attr_text(node, "User Dial-Up IP Address");
            dial && !gateways.contains(*dial)) {
            warn(node.line, context + "\"User Dial-Up IP Address\" " + *dial +
                                " names no gateway (" + std::string(kGatewayModel) +
                                ") of the scenario");
        }
        // Hook times count the gateway's ticks; 0 or less means the action never comes.
        bool any_hook = false;
        for (std::string_view hook : {"User Off-Hook Time (sec)", "User Flash-Hook 1 Time (sec)",
                                      "User Flash-Hook 2 Time (sec)", "User On-Hook Time (sec)"}) {
            const auto tick = attr_number(node, hook);
            if (!tick || *tick <= 0.0) continue;
            any_hook = true;
            if (*tick != std::floor(*tick)) {
                warn(node.line,
                     context + in_quotes(hook) + " = " + format_number(*tick) +
                         " is not a whole tick count, so it never happens (hook times count ticks, "
                         "not seconds)");
            } else if (node.interval) {
                const double last = last_tick(*node.interval, scenario.duration);
                const std::string at = in_quotes(hook) + " = " + format_number(*tick) +
                                       " comes at " + format_number(*tick * *node.interval) + " s";
                if (*tick > last) {
                    warn(node.line, context + at + ", after the end of the run at " +
                                        format_number(scenario.duration) +
                                        " s, so it never happens");
                } else if (*tick == last) {
                    warn(node.line, context + at + ", the node's last tick in the run of " +
                                        format_number(scenario.duration) +
                                        " s, so the run ends before the controller can answer it");
                }
            }
        }
        if (!node.interval) {
            warn(node.line, context +
                                "a gateway without interval never ticks, so it never registers" +
                                std::string(any_hook ? " and its hook times never happen" : ""));
        }
    }
    return warnings;
}

}  // namespace kv
