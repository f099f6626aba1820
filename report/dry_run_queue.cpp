// The command that holds the controller's queue; see dry_run_queue.h.
#include "report/dry_run_queue.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <vector>

#include "scenario/model_catalogue.h"

namespace kv::report {
namespace {

// Both names are compared with the model text of a node throughout this file: controllers are the
// nodes whose queue is examined, and hubs are the nodes that choose an output stream by
// destination address.
constexpr std::string_view kControllerModel = models::kController;
constexpr std::string_view kHubModel = models::kHub;
// The advice for a message that a link dropped. It is fixed text because no address or stream is
// at fault there; fix_for_lost picks it when the record names a link.
constexpr std::string_view kLossFix =
    "Every lost command or reply holds the controller's queue for good (nothing is sent again): "
    "lower the link's loss, or try another --seed.";

// Six decimals, so 0.5 becomes t=0.500000. snprintf keeps within the buffer and cuts a longer
// number short instead of overrunning.
std::string at(double t) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "t=%.6f", t);
    return buffer;
}

// Writes the fewest digits that read back as the same double, so a loss of 0.1 prints as 0.1 and
// not 0.100000.
std::string shortest(double v) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    // to_chars writes no terminating zero, so the end pointer sets the length; on an error the
    // range is empty and so is the string.
    return std::string(buffer, ec == std::errc() ? end : buffer);
}

// The highest byte comes first: 0x0A000003 becomes 10.0.0.3.
std::string dotted(std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." +
           std::to_string((a >> 8) & 0xff) + "." + std::to_string(a & 0xff);
}

// A node without an address yields an empty string, which node_of_address must not take for a
// match.
std::string own_address(const NodeSpec& node) {
    return models::own_address(node).value_or("");
}

// Returns the index of the first node with this address, or -1. The comparison is of text, so the
// caller passes the form that dotted gives.
int node_of_address(const Scenario& scenario, std::string_view address) {
    for (std::size_t i = 0; i < scenario.nodes.size(); ++i) {
        // A hub only passes packets on here, so it is not considered as the owner of a destination
        // address.
        if (scenario.nodes[i].model == kHubModel) continue;
        if (!address.empty() && own_address(scenario.nodes[i]) == address) return static_cast<int>(i);
    }
    return -1;
}

// The output stream of `hub` whose link leads to `node`, if one does.
std::optional<int> hub_stream_to(const Scenario& scenario, int hub, int node) {
    // Both indices must already be valid, as nothing here checks them. Links refer to nodes by
    // name, hence the two lookups.
    const std::string& h = scenario.nodes[static_cast<std::size_t>(hub)].name;
    const std::string& n = scenario.nodes[static_cast<std::size_t>(node)].name;
    for (const LinkSpec& l : scenario.links) {
        // A link may list the hub at either end, and the stream wanted is the one at the hub's
        // end.
        if (l.a == h && l.b == n) return l.a_stream;
        if (l.b == h && l.a == n) return l.b_stream;
    }
    return std::nullopt;
}

// The reference points into the scenario and lives as long as it does; call valid first when the
// index comes from a record.
const std::string& name_of(const Scenario& scenario, int node) {
    return scenario.nodes[static_cast<std::size_t>(node)].name;
}

// Records use negative indices for an unknown node, so the sign is tested before the cast to an
// unsigned type.
bool valid(const Scenario& scenario, int node) {
    return node >= 0 && static_cast<std::size_t>(node) < scenario.nodes.size();
}

// The fix for a packet the hub could not send on: where the addressed node is linked.
std::string fix_for_no_link(const Scenario& scenario, const LostMessage& lost) {
    const std::string address = dotted(lost.dest_address);
    const int owner = node_of_address(scenario, address);
    if (owner < 0) {
        // A ServiceChange to an address nobody has points to the sender's own controller address
        // setting, so the advice lists each controller with its address to copy from.
        if (!lost.reply && valid(scenario, lost.from) && lost.command == "ServiceChange") {
            std::string controllers;
            for (const NodeSpec& n : scenario.nodes) {
                if (n.model != kControllerModel) continue;
                controllers += (controllers.empty() ? "" : ", ") + n.name + ": " + own_address(n);
            }
            return "Set " + name_of(scenario, lost.from) + "'s " +
                   models::quoted(models::attr::kControllerAddress) + " to the controller's" +
                   (controllers.empty() ? std::string(" (the scenario has none)") : " (" + controllers + ")") +
                   "; no node has " + address + ".";
        }
        return "No node of the scenario has the address " + address + ": address a node of the scenario.";
    }
    // The hub takes the output stream from the last address byte minus one: an address ending in
    // .3 leaves on stream 2.
    const int octet = static_cast<int>(lost.dest_address & 0xff);
    const std::string& who = name_of(scenario, owner);
    // Without a known hop there is nothing certain to advise, and the header promises an empty
    // text then.
    if (!valid(scenario, lost.hop)) return "";
    if (scenario.nodes[static_cast<std::size_t>(lost.hop)].model != kHubModel) {
        return "Link " + name_of(scenario, lost.hop) + " to the hub: it sends everything on its output "
               "stream 0, which has no link.";
    }
    const std::string& hub = name_of(scenario, lost.hop);
    // The owner is linked to this hub, but the packet took another stream. With the owner on
    // stream 4 and an address ending in .3, the advice is an address ending in .5, or a link on
    // stream 2.
    if (const auto stream = hub_stream_to(scenario, lost.hop, owner)) {
        return "Give " + who + " an address ending in ." + std::to_string(*stream + 1) + " (" + hub +
               "'s output stream " + std::to_string(*stream) + " + 1), or link it to " + hub +
               " on output stream " + std::to_string(octet - 1) + ".";
    }
    return "Link " + who + " to " + hub + " on " + hub + "'s output stream " +
           std::to_string(octet - 1) + ".";
}

}  // namespace

std::string fix_for_lost(const Scenario& scenario, const LostMessage& lost) {
    // A negative link_to marks a packet that left on a stream without a link; otherwise a link
    // carried it and dropped it.
    return lost.link_to < 0 ? fix_for_no_link(scenario, lost) : std::string(kLossFix);
}

// Returns a clause without a full stop, because queue_stall puts words before it and
// describe_stall goes on after it.
std::string why_lost(const Scenario& scenario, const LostMessage& lost) {
    const std::string hop = valid(scenario, lost.hop) ? name_of(scenario, lost.hop) : "a node";
    if (lost.link_to < 0) {
        const bool hub = valid(scenario, lost.hop) &&
                         scenario.nodes[static_cast<std::size_t>(lost.hop)].model == kHubModel;
        if (!hub) return hop + " sent it on an output stream without a link";
        const int octet = static_cast<int>(lost.dest_address & 0xff);
        // A hub that is itself named hub is written once, to avoid "the hub hub".
        return "its destination " + dotted(lost.dest_address) + " ends in ." + std::to_string(octet) +
               ", so " + (hop == "hub" ? std::string("the hub") : "the hub " + hop) +
               " sent it on output stream " + std::to_string(octet - 1) +
               ", which has no link";
    }
    const std::string to = valid(scenario, lost.link_to) ? name_of(scenario, lost.link_to) : "?";
    double loss = 0.0;
    for (const LinkSpec& l : scenario.links) {
        // Loss is set per direction, so the end at which the hop sits decides which value applies.
        // If several links join the same two nodes, the last one listed gives the number.
        if (l.a == hop && l.b == to) loss = l.loss_ab;
        if (l.b == hop && l.a == to) loss = l.loss_ba;
    }
    return "the link " + hop + "\u2013" + to + " lost it at " + at(lost.lost_at) + " (loss " +
           shortest(loss) + " in that direction; nothing is sent again)";
}

// For each controller in node order, gathers the commands it sent by the given time, takes the
// latest, and looks for its reply. The first controller still waiting gives the result; later ones
// are not looked at.
std::optional<QueueStall> queue_stall(const Scenario& scenario, const DryRunOutcome& outcome,
                                      double time) {
    // Exactly one of the two pointers is set, and it tells whether the command arrived or was
    // lost. They point into the outcome, which must outlive them.
    struct Command {
        double sent;
        const SeenMessage* seen;
        const LostMessage* lost;
    };
    for (std::size_t c = 0; c < scenario.nodes.size(); ++c) {
        if (scenario.nodes[c].model != kControllerModel) continue;
        const int ctl = static_cast<int>(c);
        std::vector<Command> commands;
        for (const SeenMessage& m : outcome.messages) {
            if (m.from == ctl && !m.reply && !m.command.empty() && m.sent <= time) {
                commands.push_back({m.sent, &m, nullptr});
            }
        }
        for (const LostMessage& l : outcome.lost) {
            if (l.from == ctl && !l.reply && l.sent <= time) commands.push_back({l.sent, nullptr, &l});
        }
        if (commands.empty()) continue;
        // Commands go out one at a time, so only the latest can still be unanswered. On equal
        // times max_element keeps the first, which puts an arrived command before a lost one.
        const Command& last = *std::max_element(
            commands.begin(), commands.end(),
            [](const Command& a, const Command& b) { return a.sent < b.sent; });
        const std::string& transaction = last.seen ? last.seen->transaction : last.lost->transaction;
        std::optional<double> answered;
        // The search ignores the given time on purpose: a reply that comes later must be told
        // apart from one that never comes.
        for (const SeenMessage& m : outcome.messages) {
            if (m.to == ctl && m.reply && m.transaction == transaction) {
                answered = m.arrived;
                break;
            }
        }
        // With time 5, a reply that arrived at 4.9 clears this controller, while one at 5.2 leaves
        // a stall that is not forever.
        if (answered && *answered <= time) continue;
        QueueStall stall;
        stall.controller = ctl;
        stall.transaction = transaction;
        stall.sent = last.sent;
        stall.forever = !answered;
        if (last.lost != nullptr) {
            stall.command = last.lost->command;
            stall.address = dotted(last.lost->dest_address);
            // Gives -1 when no node has the address; describe_stall then prints the address alone.
            stall.gateway = node_of_address(scenario, stall.address);
            stall.why = "the command never arrived: " + why_lost(scenario, *last.lost);
            stall.fix = fix_for_lost(scenario, *last.lost);
        } else {
            const SeenMessage& m = *last.seen;
            stall.command = m.command;
            stall.gateway = m.to;
            stall.address = valid(scenario, m.to) ? own_address(scenario.nodes[static_cast<std::size_t>(m.to)]) : "";
            const LostMessage* reply = nullptr;
            for (const LostMessage& l : outcome.lost) {
                // The reply is matched by sender and transaction, as the record of the command
                // itself says nothing about its reply.
                if (l.from == m.to && l.reply && l.transaction == transaction) reply = &l;
            }
            if (reply != nullptr) {
                stall.why = "its reply never arrived: " + why_lost(scenario, *reply);
                stall.fix = fix_for_lost(scenario, *reply);
            } else {
                // The reply may have been on its way when the run ended: no proof that it never
                // comes.
                stall.forever = false;
                stall.why = answered ? std::string("its reply was still on its way")
                                     : (valid(scenario, m.to) ? name_of(scenario, m.to)
                                                              : std::string("its receiver")) +
                                           " received it at " + at(m.arrived) +
                                           " and its reply had not arrived by the end of the run";
            }
        }
        return stall;
    }
    return std::nullopt;
}

std::string describe_stall(const Scenario& scenario, const QueueStall& stall) {
    // The node name is added only when the command has a known receiver; otherwise the address
    // must identify it.
    const std::string to = valid(scenario, stall.gateway)
                               ? name_of(scenario, stall.gateway) + " (" + stall.address + ")"
                               : stall.address;
    return "The controller's queue waits on " + stall.command + " " + stall.transaction + " to " + to +
           ", sent at " + at(stall.sent) + ": " + stall.why +
           ". The controller sends its commands one at a time, each after the reply to the one "
           "before, so everything queued behind it waits" +
           (stall.forever ? " to the end of the run." : ".");
}

}  // namespace kv::report
