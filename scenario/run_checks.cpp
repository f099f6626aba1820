// Checks of what a run will meet; see run_checks.h.
#include "scenario/run_checks.h"

#include <cmath>
#include <string_view>
#include <utility>

#include "scenario/attribute_words.h"
#include "scenario/model_catalogue.h"

namespace kv {
namespace {

// Derives warnings from the nodes and links of a scenario without running it. run_warnings passes
// one list through three checks, each of which walks the nodes in order and appends to it, so
// warnings come grouped by check and then by node. The checks share no other state. Each warning
// carries a line to point at, the node's own or, through line_of, that of the attribute at fault,
// and a message that ends with what to change.
constexpr std::string_view kGatewayModel = models::kGateway;
constexpr std::string_view kControllerModel = models::kController;
using models::attr::kTransactionId;

std::string in_quotes(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// Falls back to the node's own line when the attribute has no recorded source or its recorded line
// is not positive.
int line_of(const NodeSpec& node, std::string_view attribute) {
    const auto it = node.attribute_sources.find(attribute);
    return it != node.attribute_sources.end() && it->second.line > 0 ? it->second.line : node.line;
}

std::optional<double> number(const NodeSpec& node, std::string_view name) {
    return attr_number(node.attributes, name);
}

void link_warnings(const Scenario& scenario, std::vector<ScenarioWarning>& out) {
    for (const NodeSpec& node : scenario.nodes) {
        const bool gateway = node.model == kGatewayModel;
        if (!gateway && node.model != kControllerModel) continue;
        // Kept apart because the message differs between a node with no link and one whose links
        // all use other streams.
        bool any = false;
        bool stream0 = false;
        // Both ends are tested, each with its own stream: a node at end b with b_stream 1 sets any
        // but not stream0, even if a_stream is 0.
        for (const LinkSpec& l : scenario.links) {
            if (l.a == node.name) {
                any = true;
                stream0 = stream0 || l.a_stream == 0;
            }
            if (l.b == node.name) {
                any = true;
                stream0 = stream0 || l.b_stream == 0;
            }
        }
        if (stream0) continue;
        const std::string what = gateway ? "a gateway" : "a controller";
        const std::string effect =
            gateway ? "so it never registers and no call reaches it"
                    : "so no gateway's registration is answered";
        out.push_back({node.line, "node " + in_quotes(node.name) + ": " + what +
                                      (any ? " with no link on output stream 0" : " with no link") +
                                      ": it sends every message on its output stream 0, which then "
                                      "leads nowhere (each is released unsent), " + effect +
                                      "; link it to the hub"});
    }
}

void transaction_warnings(const Scenario& scenario, std::vector<ScenarioWarning>& out) {
    for (const NodeSpec& node : scenario.nodes) {
        if (node.model != kGatewayModel) continue;
        const auto it = node.attributes.find(kTransactionId);
        if (it == node.attributes.end()) continue;
        const auto* id = std::get_if<std::int64_t>(&it->second);
        // The limit leaves room for six requests: 999999994 reaches 999999999 at the sixth, while
        // 999999995 reaches 1000000000 there. A value not held as std::int64_t, or above
        // 2147483647, gets no warning here.
        if (id == nullptr || *id <= kLargestVerifiableTransactionId || *id > 2147483647) continue;
        // The id advances with each request: the k-th carries id + k - 1.
        const std::int64_t first_long = 1'000'000'000 - *id + 1;
        // From 1000000000 upwards the first request is already too long and first_long is not
        // used. Below that, 999999995 gives 1000000000 - 999999995 + 1 = 6, the first request with
        // ten digits.
        const std::string when =
            *id >= 1'000'000'000
                ? "it has ten digits, so the reply to its first request (the ServiceChange) cannot "
                  "be verified"
                : "its request number " + std::to_string(first_long) +
                      " would carry a ten-digit id (the id advances with each request, and a "
                      "gateway sends up to six in a run), whose reply cannot be verified";
        out.push_back({line_of(node, kTransactionId),
                       "node " + in_quotes(node.name) + ": " + in_quotes(kTransactionId) + " = " +
                           std::to_string(*id) + ": " + when +
                           ": the gateway reads a reply's transaction id into nine characters, and "
                           "a reply it cannot verify ends the run; give at most " +
                           std::to_string(kLargestVerifiableTransactionId)});
    }
}

// Collects the hook times of each gateway that has an interval, then compares them pair by pair.
void tick_warnings(const Scenario& scenario, std::vector<ScenarioWarning>& out) {
    for (const NodeSpec& node : scenario.nodes) {
        if (node.model != kGatewayModel || !node.interval) continue;
        // The user's actions: tick, as written, and the attribute.
        struct Act {
            double tick;
            std::string words;
            std::string_view attribute;
        };
        std::vector<Act> acts;
        for (std::string_view hook : models::kHookActions) {
            const auto tick = number(node, hook);
            // Just positive whole numbers count as ticks, so 0, -1 and 2.5 are passed over. This
            // also makes the exact comparison of doubles below sound.
            if (!tick || *tick <= 0.0 || *tick != std::floor(*tick)) continue;
            acts.push_back({*tick, written(node, hook), hook});
        }
        // Each pair is met once, as j starts after i. Three actions in one tick therefore give
        // three warnings.
        for (std::size_t i = 0; i < acts.size(); ++i) {
            for (std::size_t j = i + 1; j < acts.size(); ++j) {
                if (acts[i].tick != acts[j].tick) continue;
                // a is the action that stands later in kHookActions, not the later one in time.
                // The warning points at its line and suggests moving it: for tick 12, the value
                // that stands for tick 13.
                const Act& a = acts[j];
                const Act& b = acts[i];
                out.push_back(
                    {line_of(node, a.attribute),
                     "node " + in_quotes(node.name) + ": " + a.words + " falls in tick " +
                         std::to_string(static_cast<long long>(a.tick)) + " of " + node.name +
                         ", like " + b.words +
                         ": a gateway sends both requests of one tick with one transaction id, and "
                         "the second reply ends the run; move one of them a tick (" +
                         written_as(node, a.attribute, static_cast<std::int64_t>(a.tick) + 1) +
                         ") or more"});
            }
        }
    }
}

}  // namespace

// The order of these calls is the order in which the groups of warnings appear.
std::vector<ScenarioWarning> run_warnings(const Scenario& scenario) {
    std::vector<ScenarioWarning> out;
    link_warnings(scenario, out);
    transaction_warnings(scenario, out);
    tick_warnings(scenario, out);
    return out;
}

}  // namespace kv
