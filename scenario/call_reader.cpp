// Reads [[call]] tables into CallSpec records: keys, types and required entries.
#include "scenario/call_reader.h"

#include <cmath>
#include <optional>
#include <string>
#include <string_view>

namespace kv {
namespace {

// Turns each entry of the document's call array into a CallSpec, stopping with a ScenarioError at
// the first fault. For each table the keys are checked against a fixed list and their lines noted,
// then the values are read by type, with required ones demanded and optional ones left at their
// defaults. Whether the nodes exist, the times fall on ticks or hang_up_by has a valid value is
// left to compile_calls, which uses the noted lines for its own messages.
constexpr std::string_view kCallKeys[] = {
    "from", "to", "at", "answer", "hang_up", "hang_up_by", "flash"};

int line_of(const toml::node& node) {
    return static_cast<int>(node.source().begin.line);
}

std::string_view type_name(toml::node_type type) {
    switch (type) {
        case toml::node_type::table: return "a table";
        case toml::node_type::array: return "an array";
        case toml::node_type::string: return "a string";
        case toml::node_type::integer: return "an integer";
        case toml::node_type::floating_point: return "a float";
        case toml::node_type::boolean: return "a boolean";
        default: return "a date or time";
    }
}

// Reads one table. The prefix of its messages grows from "call 2" to "call 2 (a to b)" once both
// names are known, so faults found later name the gateways too.
class CallReader {
public:
    CallReader(const toml::table& table, int index) : table_(table), index_(index) {
        context_ = "call " + std::to_string(index_);
    }

    CallSpec read() {
        CallSpec call;
        call.line = line_of(table_);
        // Runs before any value is read, so a misspelt "form" is reported as an unknown key with
        // the list of valid ones, not as a missing "from".
        for (auto&& [key, value] : table_) {
            bool known = false;
            for (std::string_view k : kCallKeys) known = known || key.str() == k;
            if (!known) {
                std::string list;
                for (std::string_view k : kCallKeys) list += (list.empty() ? "" : ", ") + std::string(k);
                throw ScenarioError(line_of(value), std::string(key.str()),
                                    context_ + ": unknown key \"" + std::string(key.str()) +
                                        "\"; the known keys are " + list);
            }
            // Holds only keys that were written, at the line where the value starts; a defaulted
            // key has no entry.
            call.key_lines.emplace(std::string(key.str()), line_of(value));
        }
        call.from = required_text("from", "the caller's node, \"NODE\"");
        call.to = required_text("to", "the callee's node, \"NODE\"");
        context_ += " (" + call.from + " to " + call.to + ")";
        const auto at = seconds("at");
        // missing() does not return, so the value can be read on the next line without a further
        // test.
        if (!at) missing("at", "at = SECONDS, when the caller goes off-hook");
        call.at = *at;
        call.answer = seconds("answer");
        call.hang_up = seconds("hang_up");
        if (const toml::node* by = table_.get("hang_up_by")) {
            // value_exact accepts only a real string and converts nothing. Which string it is does
            // not matter here.
            const auto text = by->value_exact<std::string>();
            if (!text) wrong(*by, "hang_up_by", "\"from\" or \"to\"");
            call.hang_up_by = *text;
        }
        if (const toml::node* flash = table_.get("flash")) {
            // A single number is shorthand for a list of one: flash = 9 and flash = [9] give the
            // same result, and an empty list gives no flashes. In a list, a bad element is
            // reported at its own line.
            if (const toml::array* list = flash->as_array()) {
                for (const toml::node& element : *list) call.flash.push_back(time_value(element, "flash"));
            } else {
                call.flash.push_back(time_value(*flash, "flash"));
            }
        }
        return call;
    }

private:
    [[noreturn]] void missing(std::string_view key, std::string_view hint) const {
        throw ScenarioError(line_of(table_), std::string(key),
                            context_ + " has no " + std::string(key) + "; add " + std::string(hint));
    }

    [[noreturn]] void wrong(const toml::node& node, std::string_view key, std::string_view want) const {
        throw ScenarioError(line_of(node), std::string(key),
                            context_ + ": " + std::string(key) + " must be " + std::string(want) +
                                ", not " + std::string(type_name(node.type())));
    }

    // Tells an absent key from one of the wrong type, so the message either says what to add or
    // names the type found. An empty string is accepted here and refused when the calls are
    // compiled.
    std::string required_text(std::string_view key, std::string_view hint) const {
        const toml::node* node = table_.get(key);
        if (node == nullptr) missing(key, std::string(key) + " = " + std::string(hint));
        const auto text = node->value_exact<std::string>();
        if (!text) wrong(*node, key, "a string naming a node");
        return *text;
    }

    double time_value(const toml::node& node, std::string_view key) const {
        // Integers are tried first because an exact read as double would reject them: at = 7 is as
        // good as at = 7.0.
        if (const auto i = node.value_exact<std::int64_t>()) return static_cast<double>(*i);
        if (const auto d = node.value_exact<double>()) {
            // TOML allows inf and nan as floats, so a correct type does not yet make a usable
            // time. Zero and negative times pass here and are refused at compilation.
            if (!std::isfinite(*d)) {
                throw ScenarioError(line_of(node), std::string(key),
                                    context_ + ": " + std::string(key) + " must be a finite time in seconds");
            }
            return *d;
        }
        wrong(node, key, "a time in seconds");
    }

    std::optional<double> seconds(std::string_view key) const {
        const toml::node* node = table_.get(key);
        if (node == nullptr) return std::nullopt;
        return time_value(*node, key);
    }

    const toml::table& table_;
    int index_;
    std::string context_;
};

}  // namespace

std::vector<CallSpec> read_call_tables(const toml::table& doc) {
    std::vector<CallSpec> calls;
    const toml::node* node = doc.get("call");
    // A document without calls is valid and gives an empty list, for which compile_calls changes
    // nothing.
    if (node == nullptr) return calls;
    const toml::array* array = node->as_array();
    // A table headed [call] with single brackets parses as a table, not an array, and ends up
    // here.
    if (array == nullptr) {
        throw ScenarioError(line_of(*node), "call",
                            "the file: call must be written as [[call]] tables, not " +
                                std::string(type_name(node->type())));
    }
    int index = 0;
    for (const toml::node& element : *array) {
        // Counts from 1. Each entry either adds one record or throws, so these numbers agree with
        // those the compiler derives from positions in the list.
        ++index;
        const toml::table* table = element.as_table();
        if (table == nullptr) {
            throw ScenarioError(line_of(element), "call",
                                "the file: each call entry must be a table, not " +
                                    std::string(type_name(element.type())));
        }
        calls.push_back(CallReader(*table, index).read());
    }
    return calls;
}

}  // namespace kv
