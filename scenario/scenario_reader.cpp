// Reads a parsed scenario document into kv::Scenario: the tables, their keys and their values.
#include "scenario/scenario_reader.h"

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "scenario/call_reader.h"
#include "scenario/input_checks.h"
#include "scenario/message_text.h"
#include "scenario/network_check.h"
#include "scenario/packet_kinds.h"
#include "scenario/script_sends.h"

namespace kv::loader {
namespace {

// The bytes of a regular file of bounded size, or why it cannot be read.
std::optional<std::string> read_bytes(const std::filesystem::path& path, std::string& why) {
    return read_input_file(path, why);
}

// Holds the state of one pass over the document. Each value goes through a typed getter, then
// through a NetworkRules check, and a fault at either step ends in fail, which throws, so no
// partly read Scenario is returned. The getters are const; only the list of text files grows while
// reading.
class Reader {
public:
    // The origins are kept by reference and must outlive the Reader; the path is copied.
    Reader(const Origins& origins, const std::filesystem::path& file)
        : origins_(origins), file_(file) {}

    // The order matters. Nodes come first, since links are checked against the rules object the
    // nodes were added to, and the calls come last, since compile_calls works on the scenario with
    // its nodes and links in place.
    Scenario read(const toml::table& doc) {
        Scenario scenario;
        scenario.file = file_;
        // "star" is accepted as a key here, but nothing in this class reads its table.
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
        if (const auto why = NetworkRules::duration(*duration))
            fail(sim.get("duration"), "duration", *why);
        scenario.duration = *duration;
        // A missing seed leaves the Scenario's own default. The sign is tested before the cast,
        // because a conversion to an unsigned 64-bit value would turn -1 into
        // 18446744073709551615.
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

        // The rules of the network, applied value by value as the nodes and links are read.
        NetworkRules rules;
        // One rules object serves all nodes and links, which is how a duplicate name or a stream
        // used twice is noticed across tables.
        for (const toml::table* table : tables(doc, "node")) {
            scenario.nodes.push_back(read_node(*table, rules));
        }
        for (const toml::table* table : tables(doc, "link")) {
            scenario.links.push_back(read_link(*table, rules));
        }
        // [[call]] tables become the gateways' user attributes.
        const auto attribute_where = [this, &doc](const std::string& node, const std::string& name) {
            // Tells compile_calls where a node's attribute was written, for its messages. It goes
            // back to the document because the answer depends on the toml node itself. Names are
            // already known to be unique strings, so the first match is the only one, and an
            // attribute that is absent ends the search with an empty string.
            for (const toml::table* table : tables(doc, "node")) {
                if ((*table)["name"].value<std::string>() != node) continue;
                const toml::node* value = (*table)["attributes"][name].node();
                if (value == nullptr) break;
                // An override's value has no useful line, so the setting is quoted instead.
                if (const auto it = origins_.find(value); it != origins_.end()) {
                    return "set by --set " + it->second;
                }
                return "line " + std::to_string(value->source().begin.line);
            }
            return std::string();
        };
        CallPlan plan = compile_calls(read_call_tables(doc), scenario, attribute_where);
        // The plan is dropped when the caller did not ask for it; the scenario is complete either
        // way.
        if (calls_ != nullptr) *calls_ = std::move(plan);
        // Moving the list out leaves the Reader spent, so one Reader serves one document.
        scenario.text_files = std::move(text_files_);
        return scenario;
    }

    // Set before read is called; null means that nobody wants the plan.
    CallPlan* calls_ = nullptr;

private:
    // Every fault found in this class is thrown from here, except the renamed-node case in
    // read_node. Being noreturn, it lets the getters end with a call to it and lets the code after
    // a failed check rely on the value.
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

    // Stops at the first key that is not in the known list, so a misspelt optional key is reported
    // and not silently ignored. The value is handed to fail, which makes the error show the line
    // of that entry or the override that added it.
    void check_keys(const toml::table& table, std::initializer_list<std::string_view> known,
                    std::string_view context) const {
        for (auto&& [key, value] : table) {
            bool found = false;
            for (std::string_view k : known) found = found || key.str() == k;
            if (found) continue;
            std::string list;
            // The separator is added only once the list has text, so {"duration", "seed"} becomes
            // "duration, seed".
            for (std::string_view k : known) list += (list.empty() ? "" : ", ") + std::string(k);
            fail(&value, key.str(),
                 std::string(context) + ": unknown key " + in_quotes(key.str()) +
                     "; the known keys are " + list);
        }
    }

    // The reference points into the document and lives as long as it does.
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
        // An absent key is not a fault at this point: the caller's loop simply runs zero times.
        if (node == nullptr) return result;
        const toml::array* array = node->as_array();
        if (array == nullptr) {
            // The context doubles as a switch for the spelling: "the file" gives [[link]] for the
            // key "link", while a node's context gives [[node.send]] for "send". A new caller for
            // tables nested elsewhere would need another case.
            fail(node, key,
                 std::string(context) + ": " + std::string(key) + " must be written as [[" +
                     (context == "the file" ? std::string(key) : "node." + std::string(key)) +
                     "]] tables, not " + std::string(type_name(node->type())));
        }
        // A plain array such as node = [1, 2] also gets this far, so each element is checked. The
        // pointers collected keep file order, which later gives the sends their numbers.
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

    // Returns nothing only when the key is absent; a wrong type throws. Integers are accepted too,
    // so duration = 60 reads as 60.0.
    std::optional<double> number(const toml::table& table, std::string_view key,
                                 std::string_view context, std::string_view meaning) const {
        const toml::node* node = table.get(key);
        if (node == nullptr) return std::nullopt;
        if (auto i = node->value_exact<std::int64_t>()) return static_cast<double>(*i);
        if (auto d = node->value_exact<double>()) {
            // TOML allows inf and nan as floats, so finiteness has to be checked here; the integer
            // branch cannot produce them.
            if (const auto why = NetworkRules::finite(context, key, *d)) fail(node, key, *why);
            return *d;
        }
        fail(node, key,
             std::string(context) + ": " + std::string(key) + " must be a number (" +
                 std::string(meaning) + "), not " + std::string(type_name(node->type())));
    }

    // The exact read does not convert, so 2.0 is refused where 2 is accepted.
    std::optional<std::int64_t> integer(const toml::table& table, std::string_view key,
                                        std::string_view context) const {
        const toml::node* node = table.get(key);
        if (node == nullptr) return std::nullopt;
        if (auto i = node->value_exact<std::int64_t>()) return *i;
        fail(node, key,
             std::string(context) + ": " + std::string(key) + " must be an integer, not " +
                 std::string(type_name(node->type())));
    }

    // An empty string is returned as a value, distinct from an absent key; required_text is the
    // one that refuses it.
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
            // An empty value is blamed on its own line or override, a missing key on the table
            // that should hold it.
            fail(value ? table.get(key) : &table, key,
                 std::string(context) +
                     (value ? ": " + std::string(key) + " is empty"
                            : " has no " + std::string(key)) +
                     "; add " + std::string(key) + " = " + std::string(hint));
        }
        return *value;
    }

    // Attribute names are free, so there is no check for unknown keys. The result gets the values
    // and `sources` gets, under the same name, where each was set.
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
            // The exact reads keep the type as written: 5 stays an integer and 5.0 stays a float.
            // With converting reads, the first branch could swallow values meant for a later one.
            if (auto i = value.value_exact<std::int64_t>()) {
                result.emplace(name, *i);
            } else if (auto d = value.value_exact<double>()) {
                if (!std::isfinite(*d))
                    fail(
                        &value, name,
                        std::string(context) + ": " + in_quotes(name) + " must be a finite number");
                result.emplace(name, *d);
            } else if (auto b = value.value_exact<bool>()) {
                // Booleans are stored as integers, so true and 1 are the same from here on.
                result.emplace(name, std::int64_t{*b ? 1 : 0});
            } else if (auto s = value.value_exact<std::string>()) {
                result.emplace(name, *s);
            } else {
                // What is left are arrays, tables, dates and times.
                fail(&value, name,
                     std::string(context) + ": " + in_quotes(name) +
                         " must be an integer, a float, a boolean or a string, not " +
                         std::string(type_name(value.type())));
            }
        }
        return result;
    }

    // Builds one node and registers its name with the rules. The model is read before the interval
    // and the sends, because both checks depend on it.
    NodeSpec read_node(const toml::table& table, NetworkRules& rules) const {
        NodeSpec node;
        node.line = static_cast<int>(table.source().begin.line);
        // The name is read leniently first, only to label the key check. With a misspelt nmae =
        // "x" the user is then told of the unknown key and not just of a missing name; the strict
        // read follows.
        const auto given_name = table["name"].value_exact<std::string>();
        check_keys(table, {"name", "model", "interval", "attributes", "send"},
                   given_name ? "node " + in_quotes(*given_name)
                              : "[[node]] at line " + std::to_string(node.line));
        node.name = required_text(table, "name", "[[node]] at line " + std::to_string(node.line),
                                  "\"NAME\" (unique)");
        const std::string context = "node " + in_quotes(node.name);
        // Names go into the trace, CSV and JSON lines and the report: a tab, line break or NUL
        // there would split or cut a record.
        if (const auto why = NetworkRules::name(context, node.name))
            fail(table.get("name"), "name", *why);
        // The result is the line of an earlier node with this name, or nothing when the name is
        // new.
        if (const auto earlier = rules.add_node(node.name, node.line)) {
            // When an override renamed the earlier node, that override is what to blame.
            if (!origins_.contains(table.get("name"))) {
                for (const auto& [where, setting] : origins_) {
                    const auto* text = where->as_string();
                    const std::string key = setting.substr(0, setting.find('='));
                    // The pointer is null for an override whose value is not a string, so it is
                    // tested before use.
                    if (text != nullptr && text->get() == node.name && key.starts_with("node.") &&
                        key.ends_with(".name")) {
                        throw ScenarioError(
                            0, "name",
                            context + ": --set " + shown_setting(setting) +
                                " gives the node at line " + std::to_string(*earlier) +
                                " the name of the node at line " + std::to_string(node.line) +
                                "; node names must be unique");
                    }
                }
            }
            fail(table.get("name"), "name", NetworkRules::name_taken(context, *earlier));
        }
        node.model = required_text(table, "model", context,
                                   "\"MODEL\" (a model of the plug-in, or \"script\")");
        // The interval stays an optional: a node without one is kept apart from a node with a
        // value, and the rule is applied only to a value given.
        node.interval = number(table, "interval", context, "seconds between regular interrupts");
        if (node.interval) {
            if (const auto why = NetworkRules::interval(context, *node.interval, node.model))
                fail(table.get("interval"), "interval", *why);
        }
        if (const toml::node* attrs = table.get("attributes")) {
            node.attributes =
                attributes(as_table(*attrs, "attributes", context), context + " attributes",
                           node.attribute_sources);
        }
        const std::vector<const toml::table*> sends = tables(table, "send", context);
        // An empty send = [] counts as no sends, so it is accepted whatever the model.
        if (!sends.empty()) {
            if (const auto why = NetworkRules::sends(context, node.model))
                fail(table.get("send"), "send", *why);
        }
        // File order is kept: the position in this list becomes the k in the "send k ..."
        // attributes.
        for (const toml::table* send : sends) node.sends.push_back(read_send(*send, context));
        // The script model reads its sends as attributes; the kernel knows no model.
        add_script_sends(node);
        return node;
    }

    // Reads one send, its text coming either inline or from a file. The context joins the node and
    // the send's line, since a send has no name of its own.
    ScriptSend read_send(const toml::table& table, const std::string& node_context) const {
        ScriptSend send;
        send.line = static_cast<int>(table.source().begin.line);
        std::string context = node_context + ": send at line " + std::to_string(send.line);
        check_keys(table, {"at", "to", "text", "text_file"}, context);
        const auto at = number(table, "at", context, "simulated seconds");
        if (!at) fail(&table, "at", context + " has no at; add at = SECONDS");
        if (const auto why = NetworkRules::send_at(context, *at)) fail(table.get("at"), "at", *why);
        send.at = *at;
        send.to = required_text(table, "to", context, "\"DOTTED ADDRESS\"");
        if (const auto why = NetworkRules::send_to(node_context, send.to))
            fail(table.get("to"), "to", *why);
        const auto text_value = text(table, "text", context);
        const auto text_file = text(table, "text_file", context);
        // Both tests look at whether the key is present, not at its content, so text = "" is a
        // valid send with an empty text.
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
        // In a scenario at runs/a.toml, "hello.txt" means runs/hello.txt, wherever the program was
        // started. An absolute path is used as it is.
        if (path.is_relative()) path = file_.parent_path() / path;
        std::string why;
        auto content = read_bytes(path, why);
        if (!content)
            fail(where, "text_file",
                 context + ": cannot read text_file " + in_quotes(name) + ": " + why);
        // Recorded as resolved, and only after a successful read. A file used by two sends is
        // listed twice.
        text_files_.push_back(path);
        return std::move(*content);
    }

    // Reads one link and claims one output stream at each of its ends, so it changes the rules
    // object for the links after it.
    LinkSpec read_link(const toml::table& table, NetworkRules& rules) const {
        LinkSpec link;
        link.line = static_cast<int>(table.source().begin.line);
        // Used until both end names are known; from then on messages name the link by its ends.
        const std::string unnamed = "[[link]] at line " + std::to_string(link.line);
        check_keys(table,
                   {"a", "b", "a_stream", "b_stream", "data_rate", "delay", "loss", "loss_ab",
                    "loss_ba", "jitter", "jitter_ab", "jitter_ba", "impairs"},
                   unnamed);
        link.a = required_text(table, "a", unnamed, "\"NODE\"");
        link.b = required_text(table, "b", unnamed, "\"NODE\"");
        const std::string context = "link " + in_quotes(link.a) + "\u2013" + in_quotes(link.b);
        // By now every node of the file has been given to the rules, so a link may name a node
        // that is written below it.
        for (const auto& [key, name] : {std::pair{"a", &link.a}, std::pair{"b", &link.b}}) {
            if (const auto why = rules.end(context, *name)) fail(table.get(key), key, *why);
        }
        if (const auto why = NetworkRules::ends(context, link.a, link.b))
            fail(table.get("b"), "b", *why);
        // Both ends share one pass: the tuple carries the key, the node's name and the field to
        // fill.
        for (const auto& [key, name, stream] : {std::tuple{"a_stream", &link.a, &link.a_stream},
                                                std::tuple{"b_stream", &link.b, &link.b_stream}}) {
            // A missing stream means 0. If two links end at the node hub and neither gives
            // b_stream, both claim stream 0 of hub and the second is refused.
            const std::int64_t value = integer(table, key, context).value_or(0);
            // Checked while still 64 bits wide, before the value is narrowed to the link's int.
            if (const auto why = NetworkRules::stream(context, key, value))
                fail(table.get(key), key, *why);
            if (const auto earlier = rules.add_output(*name, value, link.line)) {
                // A stream taken by default has no value in the file to point at, so the link's
                // table gives the line instead.
                fail(table.get(key) != nullptr ? table.get(key) : &table, key,
                     NetworkRules::stream_taken(context, key, *name, value, *earlier));
            }
            *stream = static_cast<int>(value);
        }
        // When data_rate or delay is absent, the link keeps the default of LinkSpec.
        if (const auto rate = number(table, "data_rate", context, "bits per second")) {
            if (const auto why = NetworkRules::data_rate(context, *rate))
                fail(table.get("data_rate"), "data_rate", *why);
            link.data_rate = *rate;
        }
        if (const auto delay = number(table, "delay", context, "propagation delay in seconds")) {
            if (const auto why = NetworkRules::delay(context, *delay))
                fail(table.get("delay"), "delay", *why);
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
            // Reads and checks one impairment key; the loss or jitter rule is picked by the outer
            // loop. An absent key gives nothing, so the caller leaves the target as it was.
            const auto read = [&](const std::string& name) -> std::optional<double> {
                const auto value = number(table, name, context, what);
                if (!value) return std::nullopt;
                if (const auto why = is_loss ? NetworkRules::loss(context, name, *value)
                                             : NetworkRules::jitter(context, name, *value)) {
                    fail(table.get(name), name, *why);
                }
                return value;
            };
            // The common key is applied first so that the one-way keys can overwrite it; another
            // order would let it undo them. With loss = 0.1 and loss_ba = 0.3, both directions
            // become 0.1 and then only B to A becomes 0.3. The order of the keys in the file plays
            // no part.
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
        // Without the key, both the formats and the kind keep the defaults of LinkSpec.
        if (!kind) return;
        auto formats = impaired_formats_of(*kind);
        // No result means an unknown word, which is answered with the list of accepted ones.
        if (!formats) {
            std::string list;
            for (std::string_view k : kImpairedKinds) list += (list.empty() ? "\"" : ", \"") + std::string(k) + "\"";
            fail(table.get("impairs"), "impairs",
                 context + ": impairs must be one of " + list + ", not " + in_quotes(*kind));
        }
        link.impaired_formats = std::move(*formats);
        // For "all" the kind is left at its default, the same as when impairs is not written.
        if (*kind != "all") link.impaired_kind = *kind;
    }

    // Maps the address of a document node to the --set text that produced it.
    const Origins& origins_;
    std::filesystem::path file_;
    mutable std::vector<std::filesystem::path> text_files_;  // every text_file read
};

}  // namespace

// The plan pointer must be set before read, which fills it once the calls are compiled. If reading
// throws, the caller's plan is not assigned.
Scenario read_scenario(const toml::table& doc, const Origins& origins,
                       const std::filesystem::path& file, CallPlan* calls) {
    Reader reader(origins, file);
    reader.calls_ = calls;
    return reader.read(doc);
}

}  // namespace kv::loader
