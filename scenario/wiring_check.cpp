// The wiring checks: hub streams, shared last octets, unknown peers, hook times.
#include "scenario/wiring_check.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>

#include "kernel/attr_value.h"
#include "scenario/message_text.h"
#include "scenario/model_catalogue.h"

namespace kv {
namespace {

using loader::in_quotes;

namespace attr = models::attr;
constexpr std::string_view kHubModel = models::kHub;
constexpr std::string_view kGatewayModel = models::kGateway;
constexpr std::string_view kControllerModel = models::kController;

std::optional<std::string> attr_text(const NodeSpec& node, std::string_view name) {
    return kv::attr_text(node.attributes, name);
}

std::optional<double> attr_number(const NodeSpec& node, std::string_view name) {
    return kv::attr_number(node.attributes, name);
}

// The attribute that holds a node's own address, and its value: the catalogue's, or for a node
// of neither model (a script node playing the controller) its "MGC IP Address".
std::optional<std::pair<std::string_view, std::string>> own_address(const NodeSpec& node) {
    const std::string_view first = models::own_address_attribute(node.model);
    if (auto value = models::own_address(node)) return std::pair{first, *value};
    if (node.model != kGatewayModel && node.model != kControllerModel) {
        if (auto value = attr_text(node, attr::kControllerAddress))
            return std::pair{attr::kControllerAddress, *value};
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
            if (auto address = attr_text(node, attr::kControllerAddress)) controllers.insert(*address);
        } else if (node.model == kGatewayModel) {
            if (auto address = attr_text(node, attr::kGatewayAddress)) gateways.insert(*address);
        }
    }

    for (const NodeSpec& node : scenario.nodes) {
        if (node.model != kGatewayModel) continue;
        const std::string context = "node " + in_quotes(node.name) + ": ";
        if (auto mgc = attr_text(node, attr::kControllerAddress); mgc && !controllers.contains(*mgc)) {
            warn(node.line, context + models::quoted(attr::kControllerAddress) + " " + *mgc +
                                " names no controller (" +
                                std::string(kControllerModel) + ") of the scenario");
        }
        if (auto dial = attr_text(node, attr::kDialled); dial && !gateways.contains(*dial)) {
            warn(node.line, context + models::quoted(attr::kDialled) + " " + *dial +
                                " names no gateway (" + std::string(kGatewayModel) +
                                ") of the scenario");
        }
        // Hook times count the gateway's ticks; 0 or less means the action never comes.
        bool any_hook = false;
        for (std::string_view hook : models::kHookActions) {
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
