// Expands a scenario's [star] table into the network that the star generator writes.
#include "scenario/star_table.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "kernel/scenario.h"
#include "kernel/utf8.h"
#include "scenario/input_checks.h"

namespace kv {

namespace {

// The table's keys and the generator's options they set, in the order messages list them.
struct StarKey {
    std::string_view key;
    std::string_view option;  // the `scenario star` option of the same meaning
};
// No option here may be the start of a later one, because in_table_words replaces them one after
// another as plain text and a shorter match would cut into the longer name.
constexpr StarKey kStarKeys[] = {
    {"gateways", "--gateways"},       {"stars", "--stars"},
    {"tick", "--tick"},               {"duration", "--duration"},
    {"call_length", "--call-length"}, {"link_delay", "--link-delay"},
    {"data_rate", "--data-rate"},
};

std::string known_keys() {
    std::string list;
    for (const StarKey& k : kStarKeys) list += (list.empty() ? "" : ", ") + std::string(k.key);
    return list;
}

// The generator's messages name its options; here they name the table's keys.
std::string in_table_words(std::string message) {
    // With tick, "--tick must be positive" becomes "star.tick must be positive". The search
    // resumes inside or after the replacement, and since that holds no "--", a replaced name is
    // never matched again and the loop ends.
    for (const StarKey& k : kStarKeys) {
        const std::string option(k.option);
        for (std::size_t at = message.find(option); at != std::string::npos;
             at = message.find(option, at + k.key.size())) {
            message.replace(at, option.size(), "star." + std::string(k.key));
        }
    }
    return message;
}

// Text as messages show it: control characters, DEL, quotes and backslashes escaped (and every
// byte of text that is not UTF-8 as \xNN), so that a message stays one readable line whatever a
// key or an override holds.
std::string escaped(std::string_view text) {
    // One bad byte makes the whole text count as bytes, so even its well-formed multibyte
    // characters come out as \xNN. Valid UTF-8 passes through unescaped.
    const bool utf8 = first_invalid_utf8(text) == std::string_view::npos;
    std::string out;
    for (const char ch : text) {
        // Where char is signed, bytes from 0x80 up are negative and would be taken for control
        // characters by the comparisons below.
        const auto c = static_cast<unsigned char>(ch);
        if (!utf8 && c >= 0x80) {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02X", c);
            out += code;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c == 0x7f) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04X", c);
            out += code;
        } else {
            out += ch;
        }
    }
    return out;
}

// Without a format or precision, to_chars writes the fewest digits that read back as the same
// double: 0.02 gives "0.02" and 10e6 gives "1e+07". If the conversion failed, the result would be
// empty.
std::string shortest(double v) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, ec == std::errc() ? end : buf);
}

// The value of a star.KEY=VALUE override: an integer or a float when VALUE is exactly one (as
// TOML writes them, without digit separators), else VALUE as a string, which the reader refuses
// as not a number. Every option is a number, so nothing else needs parsing.
void insert_override_value(toml::table& table, std::string_view key, const std::string& value) {
    std::int64_t integer = 0;
    // from_chars accepts a leading minus but not a plus, so the plus that TOML allows is skipped
    // here.
    const char* first = value.data() + (value.starts_with('+') ? 1 : 0);
    const char* last = value.data() + value.size();
    // Integers are tried first because StarReader::integer refuses floats, so gateways=4 must not
    // be stored as 4.0. The end == last test rejects partial matches: "1e3" stops at the e and
    // goes on to the float attempt, as does an integer too large for 64 bits.
    if (const auto [end, ec] = std::from_chars(first, last, integer);
        !value.empty() && ec == std::errc() && end == last) {
        table.insert_or_assign(key, integer);
        return;
    }
    double number = 0.0;
    if (const auto [end, ec] = std::from_chars(first, last, number);
        !value.empty() && ec == std::errc() && end == last) {
        table.insert_or_assign(key, number);
        return;
    }
    table.insert_or_assign(key, value);
}

// Turns the merged [star] table into StarOptions, or throws a ScenarioError that blames either a
// line of the file or the override that set the value. It keeps references only, so the table and
// the origins map must outlive it.
class StarReader {
public:
    StarReader(const toml::table& star, const std::map<std::string, std::string>& origins)
        : star_(star), origins_(origins) {}

    StarOptions read() {
        // Overrides are already in the table, so this loop also catches a misspelt key given with
        // --set.
        for (auto&& [key, value] : star_) {
            bool known = false;
            for (const StarKey& k : kStarKeys) known = known || key.str() == k.key;
            if (!known) {
                fail(&value, key.str(),
                     "[star]: unknown key \"" + escaped(key.str()) +
                         "\"; the known keys are " + known_keys());
            }
        }
        StarOptions o;
        // gateways is the one required key; each other key, when absent, keeps its StarOptions
        // default.
        if (star_.get("gateways") == nullptr) {
            fail(&star_, "gateways",
                 "[star] has no gateways; add gateways = N (2 to 254 gateways in each star)");
        }
        o.gateways = integer("gateways");
        if (star_.get("stars") != nullptr) o.stars = integer("stars");
        // Pairs each key with a pointer to its member. They share one loop because all five
        // members are double; the two int members are read above.
        for (auto [key, field] : {std::pair{"tick", &StarOptions::tick},
                                  std::pair{"duration", &StarOptions::duration},
                                  std::pair{"call_length", &StarOptions::call_length},
                                  std::pair{"link_delay", &StarOptions::link_delay},
                                  std::pair{"data_rate", &StarOptions::data_rate}}) {
            if (star_.get(key) != nullptr) o.*field = number(key);
        }
        try {
            // Called only for its range checks, and the plan is dropped. Running it here lets a
            // failure be reported in the table's words and with its line.
            plan_star(o);
        } catch (const std::invalid_argument& e) {
            // The empty key matches no entry in origins, since empty override keys are refused
            // earlier, so the error keeps the table's line. The cause may be a combination of
            // values, hence the list of all overrides.
            fail(&star_, "", "[star]: " + in_table_words(e.what()) + set_by_any());
        }
        return o;
    }

private:
    // The key decides where the blame goes. For star.tick=abc the path is "star.tick", the message
    // ends in "(set by --set star.tick=abc)" and the line is 0, because an overridden value stands
    // on no line of the file. An empty key gives the path "star".
    [[noreturn]] void fail(const toml::node* where, std::string_view key,
                           std::string message) const {
        int line = static_cast<int>(where->source().begin.line);
        if (const auto it = origins_.find(std::string(key)); it != origins_.end()) {
            message += " (set by --set " + escaped(it->second) + ")";
            line = 0;
        }
        throw ScenarioError(line, "star" + (key.empty() ? "" : "." + std::string(key)), message);
    }

    // " (with --set ...)" naming the overrides when a range check of the whole table fails.
    std::string set_by_any() const {
        std::string list;
        for (const auto& [key, setting] : origins_)
            list += (list.empty() ? "" : ", ") + escaped(setting);
        return list.empty() ? "" : " (with --set " + list + ")";
    }

    // The key must be present, as the node is used without a null check; read() makes sure of it.
    // value_exact does not convert, so 4.0 is refused.
    int integer(const char* key) const {
        const toml::node* node = star_.get(key);
        const std::optional<std::int64_t> v = node->value_exact<std::int64_t>();
        if (!v) fail(node, key, std::string("[star]: ") + key + " must be an integer");
        // A coarse bound that keeps the cast to int from changing the value: 5000000000 would
        // otherwise wrap to 705032704 in 32 bits. The real limits are left to plan_star.
        if (*v < -1000000 || *v > 1000000) {
            fail(node, key, std::string("[star]: ") + key + " " + std::to_string(*v) +
                                " is out of range");
        }
        return static_cast<int>(*v);
    }

    double number(const char* key) const {
        const toml::node* node = star_.get(key);
        // Integers are accepted too, so that tick = 1 works as well as tick = 1.0.
        if (const auto i = node->value_exact<std::int64_t>()) return static_cast<double>(*i);
        if (const auto d = node->value_exact<double>()) return *d;
        fail(node, key, std::string("[star]: ") + key + " must be a number");
    }

    const toml::table& star_;
    const std::map<std::string, std::string>& origins_;
};

}  // namespace

// Replaces doc in place by the generated network merged with the file's other keys, and returns,
// in their order, the overrides that do not start with "star.". Without a [star] table doc stays
// as it is. Overrides are written into doc before they are checked, so a throw can leave it
// changed. expansion may be null.
std::vector<std::string> expand_star_table(toml::table& doc,
                                           std::span<const std::string> overrides,
                                           StarExpansion* expansion) {
    std::vector<std::string> rest;
    toml::node* star_node = doc.get("star");
    toml::table* star = star_node != nullptr ? star_node->as_table() : nullptr;
    if (star_node != nullptr && star == nullptr) {
        throw ScenarioError(static_cast<int>(star_node->source().begin.line), "star",
                            "star must be a table: [star] with the generator's options");
    }
    std::map<std::string, std::string> origins;  // star key -> the override that set it
    for (const std::string& setting : overrides) {
        if (!setting.starts_with("star.")) {
            rest.push_back(setting);
            continue;
        }
        const auto eq = setting.find('=');
        // For "star.tick=0.02" eq is 9, so four characters from position 5 give "tick". Without an
        // equals sign the key runs to the end of the text.
        const std::string key = setting.substr(5, eq == std::string::npos ? eq : eq - 5);
        if (star == nullptr) {
            throw ScenarioError(0, "star." + key,
                                "--set " + escaped(setting) +
                                    ": the scenario has no [star] table; star.KEY sets an option "
                                    "of a scenario that the star generator expands");
        }
        if (eq == std::string::npos || key.empty()) {
            throw ScenarioError(0, "star." + key,
                                "--set " + escaped(setting) + ": expected star.KEY=VALUE; the keys are " +
                                    known_keys());
        }
        insert_override_value(*star, key, setting.substr(eq + 1));
        // A repeated key overwrites both the value and its origin, so messages name the last
        // override, the one in effect.
        origins[key] = setting;
    }
    if (star == nullptr) return rest;

    // Checked before the merge, where the file's own arrays would replace the generated ones
    // without a word.
    for (const char* generated : {"node", "link", "call"}) {
        if (const toml::node* node = doc.get(generated)) {
            throw ScenarioError(static_cast<int>(node->source().begin.line), generated,
                                std::string("[[") + generated +
                                    "]] beside [star]: the [star] table generates every node, "
                                    "link and call; remove the [[" + generated +
                                    "]] tables or the [star] table");
        }
    }
    StarExpansion result;
    // Taken now because star points into doc, whose contents are replaced at the end of this
    // function.
    result.line = static_cast<int>(star->source().begin.line);
    result.options = StarReader(*star, origins).read();
    result.text = make_star_scenario(result.options);
    toml::table generated = toml::parse(result.text, std::string_view("[star]"));

    // The file's own keys: its [simulation] over the generated one, anything else as it stands
    // (an unknown key is refused by the loader with its line). They are moved, not copied: a
    // copied TOML value forgets its line.
    for (auto&& [key, value] : doc) {
        if (key.str() == "star") continue;
        // When either side's simulation is not a table there is nothing to merge, so the file's
        // value replaces the generated one whole.
        if (key.str() != "simulation" || !value.is_table() || !generated["simulation"].is_table()) {
            generated.insert_or_assign(key, std::move(value));
            continue;
        }
        toml::table& into = *generated["simulation"].as_table();
        for (auto&& [k, v] : *value.as_table()) {
            toml::node* attributes = into.get("attributes");
            // Attributes are merged one level deeper. Assigning the file's table whole would drop
            // each generated attribute that the file does not repeat.
            if (k.str() == "attributes" && v.is_table() && attributes != nullptr &&
                attributes->is_table()) {
                for (auto&& [name, attribute] : *v.as_table())
                    attributes->as_table()->insert_or_assign(name, std::move(attribute));
            } else {
                into.insert_or_assign(k, std::move(v));
            }
        }
    }
    // From here on star no longer points to a usable table; result holds its own copies of what is
    // still needed.
    doc = std::move(generated);
    if (expansion != nullptr) *expansion = std::move(result);
    return rest;
}

// Runs the same expansion on a file for the sake of its StarExpansion alone; the expanded document
// is discarded. A file without a star key gives nullopt, and its overrides are then not looked at.
std::optional<StarExpansion> star_expansion_of(const std::filesystem::path& file,
                                               std::span<const std::string> overrides) {
    std::string why;
    const std::optional<std::string> text = read_input_file(file, why);
    if (!text) throw ScenarioError(0, "", "cannot read the scenario file: " + why);
    toml::table doc;
    try {
        doc = toml::parse(*text, file.string());
    } catch (const toml::parse_error& error) {
        throw ScenarioError(static_cast<int>(error.source().begin.line), "",
                            "TOML syntax: " + std::string(error.description()));
    }
    // Tests only for presence, so a star that is not a table still reaches expand_star_table and
    // gets its error there.
    if (doc.get("star") == nullptr) return std::nullopt;
    StarExpansion expansion;
    expand_star_table(doc, overrides, &expansion);
    return expansion;
}

// Writes the generator command with the same options. gateways always appears, the others only
// where they differ from the defaults, so 4 gateways with a tick of 0.01 end in "--gateways 4
// --tick 0.01".
std::string star_command_line(const StarOptions& o) {
    const StarOptions defaults;
    std::string line = "kestrelvox scenario star --gateways " + std::to_string(o.gateways);
    if (o.stars != defaults.stars) line += " --stars " + std::to_string(o.stars);
    for (const auto& [option, field] :
         {std::pair{" --tick ", &StarOptions::tick}, std::pair{" --duration ", &StarOptions::duration},
          std::pair{" --call-length ", &StarOptions::call_length},
          std::pair{" --link-delay ", &StarOptions::link_delay},
          std::pair{" --data-rate ", &StarOptions::data_rate}}) {
        // Exact comparison is intended: an untouched field holds the very same double as the
        // default. shortest keeps the printed value exact, where std::to_string would round to six
        // decimals.
        if (o.*field != defaults.*field) line += option + shortest(o.*field);
    }
    return line;
}

}  // namespace kv
