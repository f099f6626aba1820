// A script node's sends turned into its model's attributes.
#include "scenario/script_sends.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "kernel/dotted_address.h"
#include "scenario/message_text.h"
#include "scenario/model_catalogue.h"
#include "scenario/network_check.h"

namespace kv {

void add_script_sends(NodeSpec& node) {
    if (node.model != models::kScript) return;
    const std::string context = "node " + loader::in_quotes(node.name);
    // The count is written even when it is 0. Assigning replaces an attribute of the same name, so
    // a second call with the same sends changes nothing.
    node.attributes.insert_or_assign("send count", static_cast<std::int64_t>(node.sends.size()));
    for (std::size_t k = 0; k < node.sends.size(); ++k) {
        const ScriptSend& send = node.sends[k];
        // Checked again here because a scenario built by hand has not passed through the loader's
        // checks.
        if (const auto why = NetworkRules::send_time(context, send.at)) {
            throw ScenarioError(send.line, "at", *why);
        }
        if (const auto why = NetworkRules::send_to(context, send.to)) {
            throw ScenarioError(send.line, "to", *why);
        }
        // send_to has already accepted the text, so the parser's result is not examined.
        int address = 0;
        detail::parse_dotted_address(send.to, &address);
        // The first send gives "send 0 at", "send 0 address" and "send 0 text".
        const std::string key = "send " + std::to_string(k) + " ";
        node.attributes.insert_or_assign(key + "at", send.at);
        node.attributes.insert_or_assign(key + "address", static_cast<std::int64_t>(address));
        node.attributes.insert_or_assign(key + "text", send.text);
    }
}

void add_script_sends(Scenario& scenario) {
    for (NodeSpec& node : scenario.nodes) add_script_sends(node);
}

}  // namespace kv
