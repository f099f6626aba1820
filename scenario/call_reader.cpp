// Reads [[call]] tables into CallSpec records: keys, types and required entries.
#include "scenario/call_reader.h"

#include <cmath>
#include <optional>
#include <string>
#include <string_view>

namespace kv {
namespace {

// The keys a [[call]] table may hold, in the order the unknown-key message lists them. A key that
// read() learns to handle must be added here too, or every table using it is refused before its
// value is looked at.
constexpr std::string_view kCallKeys[] = {
    "from",          "to",           "at",          "answer",          "hang_up", "hang_up_by",
    "flash",         "after_registration", "answer_after", "hang_up_after", "flash_after"};

int line_of(const toml::node& node) {
    return static_cast<int>(node.source().begin.line);
}

// Supplies the words after "not" in type errors. The default branch serves TOML's separate date,
// time and date-time types.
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

// Reads one table and throws at the first fault. Call read() once per object: it lengthens
// context_, so a second call would repeat the node names in messages.
class CallReader {
public:
    CallReader(const toml::table& table, int index) : table_(table), index_(index) {
        context_ = "call " + std::to_string(index_);
    }

    CallSpec read() {
        CallSpec call;
        call.line = line_of(table_);
        // Unknown keys are refused before required ones are looked for, so a misspelt "form" is
        // reported as unknown rather than as a missing "from". toml++ iterates a table in key
        // order, so of several unknown keys the alphabetically first is reported, not the first in
        // the file.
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
            call.key_lines.emplace(std::string(key.str()), line_of(value));
        }
        call.from = required_text("from", "the caller's node, \"NODE\"");
        call.to = required_text("to", "the callee's node, \"NODE\"");
        // From here on messages name both ends, as in "call 2 (gw-a to gw-b)"; faults found
        // earlier can give only the number.
        context_ += " (" + call.from + " to " + call.to + ")";
        const auto at = seconds("at");
        call.after_registration = relative("after_registration");
        if (!at && !call.after_registration) {
            missing("at", "at = SECONDS, when the caller goes off-hook (or after_registration = "
                          "SECONDS, that long after its registration)");
        }
        // With after_registration alone, at becomes 0.0, the same value as a written at = 0. Test
        // after_registration to tell the two apart.
        call.at = at.value_or(0.0);
        call.answer = seconds("answer");
        call.hang_up = seconds("hang_up");
        call.answer_after = relative("answer_after");
        call.hang_up_after = relative("hang_up_after");
        // A time is written either absolute or relative to its anchor, not both.
        for (const auto& [absolute, rel] :
             {std::pair{"at", "after_registration"}, std::pair{"answer", "answer_after"},
              std::pair{"hang_up", "hang_up_after"}, std::pair{"flash", "flash_after"}}) {
            // Tests for the keys in the table rather than the parsed values, so an empty flash =
            // [] beside flash_after still counts as giving both.
            if (table_.contains(absolute) && table_.contains(rel)) {
                throw ScenarioError(line_of(*table_.get(rel)), rel,
                                    context_ + ": give either " + absolute + " or " + rel +
                                        ", not both");
            }
        }
        if (const toml::node* by = table_.get("hang_up_by")) {
            // Only the type is checked here; the text is passed on as written.
            const auto text = by->value_exact<std::string>();
            if (!text) wrong(*by, "hang_up_by", "\"from\" or \"to\"");
            call.hang_up_by = *text;
        }
        if (const toml::node* flash = table_.get("flash")) {
            // A lone number is shorthand for a list of one: flash = 5 and flash = [5] give the
            // same vector, and an empty array gives no flashes.
            if (const toml::array* list = flash->as_array()) {
                for (const toml::node& element : *list) call.flash.push_back(time_value(element, "flash"));
            } else {
                call.flash.push_back(time_value(*flash, "flash"));
            }
        }
        if (const toml::node* flash = table_.get("flash_after")) {
            if (const toml::array* list = flash->as_array()) {
                for (const toml::node& element : *list) {
                    call.flash_after.push_back(relative_value(element, "flash_after"));
                }
            } else {
                call.flash_after.push_back(relative_value(*flash, "flash_after"));
            }
            // The order is strict: [2, 2] is refused at i = 1. Starting at 1 lets lists of none or
            // one pass without a comparison.
            for (std::size_t i = 1; i < call.flash_after.size(); ++i) {
                if (call.flash_after[i] <= call.flash_after[i - 1]) {
                    throw ScenarioError(line_of(*flash), "flash_after",
                                        context_ + ": flash_after must list its times in "
                                                   "increasing order (seconds after the waiting "
                                                   "call reached the callee)");
                }
            }
        }
        return call;
    }

private:
    // An absent key has no line of its own, so the error points at the table's.
    [[noreturn]] void missing(std::string_view key, std::string_view hint) const {
        throw ScenarioError(line_of(table_), std::string(key),
                            context_ + " has no " + std::string(key) + "; add " + std::string(hint));
    }

    // [[noreturn]] matters to the callers: time_value ends in this call without a return, and
    // required_text dereferences its optional right after it.
    [[noreturn]] void wrong(const toml::node& node, std::string_view key, std::string_view want) const {
        throw ScenarioError(line_of(node), std::string(key),
                            context_ + ": " + std::string(key) + " must be " + std::string(want) +
                                ", not " + std::string(type_name(node.type())));
    }

    // Accepts any string, even an empty one; whether a node has that name is not checked here.
    std::string required_text(std::string_view key, std::string_view hint) const {
        const toml::node* node = table_.get(key);
        if (node == nullptr) missing(key, std::string(key) + " = " + std::string(hint));
        const auto text = node->value_exact<std::string>();
        if (!text) wrong(*node, key, "a string naming a node");
        return *text;
    }

    // value_exact does not convert between types, so integers are tried first: at = 7 arrives as
    // an integer and becomes 7.0. TOML floats can also be inf or nan, hence the finite check.
    // Negative times pass; relative_value adds that limit.
    double time_value(const toml::node& node, std::string_view key) const {
        if (const auto i = node.value_exact<std::int64_t>()) return static_cast<double>(*i);
        if (const auto d = node.value_exact<double>()) {
            if (!std::isfinite(*d)) {
                throw ScenarioError(line_of(node), std::string(key),
                                    context_ + ": " + std::string(key) + " must be a finite time in seconds");
            }
            return *d;
        }
        wrong(node, key, "a time in seconds");
    }

    // A time after an anchor: seconds, 0 or more.
    double relative_value(const toml::node& node, std::string_view key) const {
        const double value = time_value(node, key);
        if (value < 0.0) {
            throw ScenarioError(line_of(node), std::string(key),
                                context_ + ": " + std::string(key) +
                                    " must be 0 seconds or more (a time after its anchor)");
        }
        return value;
    }

    // An empty result means the key was not written, which differs from a written 0: zero seconds
    // after the anchor is a valid time.
    std::optional<double> relative(std::string_view key) const {
        const toml::node* node = table_.get(key);
        if (node == nullptr) return std::nullopt;
        return relative_value(*node, key);
    }

    std::optional<double> seconds(std::string_view key) const {
        const toml::node* node = table_.get(key);
        if (node == nullptr) return std::nullopt;
        return time_value(*node, key);
    }

    // Held by reference, so the parsed document must outlive the reader.
    const toml::table& table_;
    int index_;
    std::string context_;
};

}  // namespace

// A document without calls gives an empty list. The first fault in any table throws, so a partial
// list is never returned.
std::vector<CallSpec> read_call_tables(const toml::table& doc) {
    std::vector<CallSpec> calls;
    const toml::node* node = doc.get("call");
    if (node == nullptr) return calls;
    // Single brackets, [call], parse as a table rather than an array and are refused here.
    const toml::array* array = node->as_array();
    if (array == nullptr) {
        throw ScenarioError(line_of(*node), "call",
                            "the file: call must be written as [[call]] tables, not " +
                                std::string(type_name(node->type())));
    }
    int index = 0;
    for (const toml::node& element : *array) {
        ++index;
        // An inline array can mix types: in call = [{...}, 3] the second element is refused as an
        // integer.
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
