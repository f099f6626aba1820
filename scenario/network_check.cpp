// The rules of a network description and their messages, and check_network over a whole scenario.
#include "scenario/network_check.h"

#include <cmath>
#include <tuple>

#include "kernel/dotted_address.h"
#include "scenario/message_text.h"
#include "scenario/model_catalogue.h"

namespace kv {

using loader::in_quotes;

std::optional<std::string> NetworkRules::finite(std::string_view context, std::string_view key,
                                                double value) {
    // NaN and both infinities are refused here, because several range rules below let positive
    // infinity through: it is more than 0.
    if (std::isfinite(value)) return std::nullopt;
    return std::string(context) + ": " + std::string(key) + " must be a finite number";
}

std::optional<std::string> NetworkRules::duration(double seconds) {
    // Written as the condition to keep, so that NaN, for which > is false, is refused. Exactly 0
    // is refused as well.
    if (seconds > 0.0) return std::nullopt;
    return "[simulation]: duration must be more than 0 seconds";
}

std::optional<std::string> NetworkRules::name(std::string_view context, std::string_view name) {
    if (loader::first_control_character(name) == std::string_view::npos) return std::nullopt;
    return std::string(context) +
           ": a node name may not hold control characters (tab, line break, NUL, ...); use "
           "letters, digits and punctuation";
}

std::optional<int> NetworkRules::add_node(const std::string& name, int line) {
    // emplace leaves an existing entry alone, so the line given back is that of the first node
    // with the name, even when a third one repeats it.
    const auto [it, added] = node_lines_.emplace(name, line);
    if (added) return std::nullopt;
    return it->second;
}

std::string NetworkRules::name_taken(std::string_view context, int earlier_line) {
    return std::string(context) + ": the name is already used by the node at line " +
           std::to_string(earlier_line) + "; node names must be unique";
}

std::optional<std::string> NetworkRules::interval(std::string_view context, double seconds,
                                                  std::string_view model) {
    // The negated test also catches NaN, which seconds <= 0.0 would let through. It comes before
    // the script test, so a script node with interval 0 is told about the 0 first.
    if (!(seconds > 0.0)) {
        return std::string(context) +
               ": interval must be more than 0 seconds; leave it out for no regular interrupts";
    }
    if (model == models::kScript) {
        return std::string(context) +
               ": a script node takes no interval; it acts at its send times";
    }
    return std::nullopt;
}

std::optional<std::string> NetworkRules::sends(std::string_view context, std::string_view model) {
    if (model == models::kScript) return std::nullopt;
    return std::string(context) +
           ": send entries belong to script nodes (model = \"script\"), not to model " +
           in_quotes(model);
}

std::optional<std::string> NetworkRules::send_at(std::string_view context, double seconds) {
    // Exactly 0 passes, and so does infinity; check_network asks finite first to cover that.
    if (seconds >= 0.0) return std::nullopt;
    return std::string(context) + ": at must be 0 seconds or later";
}

std::optional<std::string> NetworkRules::send_time(std::string_view context, double seconds) {
    // Unlike send_at, this rule tests finiteness itself, so a caller needs no separate call of
    // finite.
    if (std::isfinite(seconds) && seconds >= 0.0) return std::nullopt;
    return std::string(context) + ": send time must be >= 0";
}

std::optional<std::string> NetworkRules::send_to(std::string_view context, std::string_view to) {
    // Only the success of the parse matters here; the parsed address is dropped.
    int address = 0;
    if (detail::parse_dotted_address(to, &address)) return std::nullopt;
    return std::string(context) + ": " + in_quotes(to) +
           " is not a dotted address such as \"10.0.0.2\"";
}

std::optional<std::string> NetworkRules::end(std::string_view context,
                                             const std::string& node) const {
    // Depends on the add_node calls made so far: a link checked before its nodes are recorded
    // would be refused.
    if (node_lines_.contains(node)) return std::nullopt;
    return std::string(context) + ": no node is named " + in_quotes(node);
}

std::optional<std::string> NetworkRules::ends(std::string_view context, std::string_view a,
                                              std::string_view b) {
    if (a != b) return std::nullopt;
    return std::string(context) + ": a link joins two different nodes";
}

std::optional<std::string> NetworkRules::stream(std::string_view context, std::string_view key,
                                                std::int64_t stream) {
    // Both bounds belong to the range: 254 passes, 255 and -1 are refused.
    if (stream >= 0 && stream <= kMaxOutputStream) return std::nullopt;
    return std::string(context) + ": " + std::string(key) +
           " must be an output stream from 0 to " + std::to_string(kMaxOutputStream);
}

std::optional<int> NetworkRules::add_output(const std::string& node, std::int64_t stream,
                                            int line) {
    // The key is node and stream together, so stream 0 of one node and stream 0 of another do not
    // clash. A second link on the same pair gets the line of the first, which stays recorded.
    const auto [it, added] = used_outputs_.emplace(std::pair{node, stream}, line);
    if (added) return std::nullopt;
    return it->second;
}

std::string NetworkRules::stream_taken(std::string_view context, std::string_view key,
                                       std::string_view node, std::int64_t stream,
                                       int earlier_line) {
    return std::string(context) + ": output stream " + std::to_string(stream) + " of " +
           std::string(node) + " already feeds another link (line " +
           std::to_string(earlier_line) + "); give this link another " + std::string(key);
}

std::optional<std::string> NetworkRules::data_rate(std::string_view context,
                                                   double bits_per_second) {
    if (bits_per_second > 0.0) return std::nullopt;
    return std::string(context) + ": data_rate must be more than 0 bits per second";
}

std::optional<std::string> NetworkRules::delay(std::string_view context, double seconds) {
    if (seconds >= 0.0) return std::nullopt;
    return std::string(context) + ": delay must be 0 seconds or more";
}

std::optional<std::string> NetworkRules::loss(std::string_view context, std::string_view key,
                                              double probability) {
    // 0 and 1 both pass. NaN fails the comparisons and is refused.
    if (probability >= 0.0 && probability <= 1.0) return std::nullopt;
    return std::string(context) + ": " + std::string(key) + " must be a probability from 0 to 1";
}

std::optional<std::string> NetworkRules::jitter(std::string_view context, std::string_view key,
                                                double seconds) {
    if (seconds >= 0.0) return std::nullopt;
    return std::string(context) + ": " + std::string(key) + " must be 0 seconds or more";
}

void check_network(const Scenario& scenario) {
    // Turns a rule's answer into an exception: nothing means the value passed, a message ends the
    // whole check. Later steps may therefore rely on earlier ones having held.
    const auto refuse = [](int line, std::string_view key, std::optional<std::string> why) {
        if (why) throw ScenarioError(line, std::string(key), *why);
    };
    // A number must be finite before its range means anything.
    const auto number = [&](int line, std::string_view context, std::string_view key,
                            double value, std::optional<std::string> why) {
        // The range rule's answer was already worked out when the arguments were built, but finite
        // is reported first. An infinite duration passes duration() and is stopped here; minus
        // infinity breaks both rules and gets the finite message.
        refuse(line, key, NetworkRules::finite(context, key, value));
        refuse(line, key, std::move(why));
    };
    number(scenario.simulation_line, "[simulation]", "duration", scenario.duration,
           NetworkRules::duration(scenario.duration));

    // Carries the names and output streams seen so far through both loops; a fresh object per call
    // keeps scenarios apart.
    NetworkRules rules;
    for (const NodeSpec& node : scenario.nodes) {
        // Tested before the context is built, because a message starting with an empty quoted name
        // would not tell which node is meant; this one gives the line instead.
        if (node.name.empty()) {
            refuse(node.line, "name",
                   "[[node]] at line " + std::to_string(node.line) +
                       ": name is empty; add name = \"NAME\" (unique)");
        }
        const std::string context = "node " + in_quotes(node.name);
        refuse(node.line, "name", NetworkRules::name(context, node.name));
        if (const auto earlier = rules.add_node(node.name, node.line)) {
            refuse(node.line, "name", NetworkRules::name_taken(context, *earlier));
        }
        if (node.interval) {
            number(node.line, context, "interval", *node.interval,
                   NetworkRules::interval(context, *node.interval, node.model));
        }
        // Asked once per node, before the entries are looked at, so sends on another model are
        // reported as misplaced even if their times are wrong too.
        if (!node.sends.empty()) {
            refuse(node.line, "send", NetworkRules::sends(context, node.model));
        }
        for (const ScriptSend& send : node.sends) {
            const std::string at = context + ": send at line " + std::to_string(send.line);
            number(send.line, at, "at", send.at, NetworkRules::send_at(at, send.at));
            refuse(send.line, "to", NetworkRules::send_to(context, send.to));
        }
    }

    // Runs after the node loop has finished, so the order of the nodes does not matter to
    // rules.end.
    for (const LinkSpec& link : scenario.links) {
        const std::string context = "link " + in_quotes(link.a) + "\u2013" + in_quotes(link.b);
        // Unknown ends are refused before equal ones, so a link from a missing node to itself is
        // reported as having no such node.
        refuse(link.line, "a", rules.end(context, link.a));
        refuse(link.line, "b", rules.end(context, link.b));
        refuse(link.line, "b", NetworkRules::ends(context, link.a, link.b));
        // The names go in as pointers, so the tuples hold no copies of them. Since the two ends
        // differ by now, a link's own two streams cannot clash with each other, even when both are
        // 0.
        for (const auto& [key, node, stream] : {std::tuple{"a_stream", &link.a, link.a_stream},
                                                std::tuple{"b_stream", &link.b, link.b_stream}}) {
            refuse(link.line, key, NetworkRules::stream(context, key, stream));
            if (const auto earlier = rules.add_output(*node, stream, link.line)) {
                refuse(link.line, key,
                       NetworkRules::stream_taken(context, key, *node, stream, *earlier));
            }
        }
        number(link.line, context, "data_rate", link.data_rate,
               NetworkRules::data_rate(context, link.data_rate));
        number(link.line, context, "delay", link.delay, NetworkRules::delay(context, link.delay));
        // Each direction has its own value and key, so a fault in loss_ba alone is reported under
        // loss_ba.
        for (const auto& [key, value] :
             {std::pair{"loss_ab", link.loss_ab}, std::pair{"loss_ba", link.loss_ba}}) {
            number(link.line, context, key, value, NetworkRules::loss(context, key, value));
        }
        for (const auto& [key, value] :
             {std::pair{"jitter_ab", link.jitter_ab}, std::pair{"jitter_ba", link.jitter_ba}}) {
            number(link.line, context, key, value, NetworkRules::jitter(context, key, value));
        }
    }
}

}  // namespace kv
