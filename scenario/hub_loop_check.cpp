// Finding loops of hubs: the hub-to-hub links form a graph; a link whose two hubs are already
// joined by a path closes a loop, and that path is the loop.
#include "scenario/hub_loop_check.h"

#include <algorithm>
#include <map>
#include <queue>
#include <string>
#include <string_view>

#include "scenario/model_catalogue.h"

namespace kv {
namespace {

using models::kHub;

// The hubs on a path from `from` to `to` over the links taken so far, both ends included.
std::vector<std::string> path_between(const std::multimap<std::string, std::string>& edges,
                                      const std::string& from, const std::string& to) {
    std::map<std::string, std::string> parent{{from, from}};
    std::queue<std::string> pending;
    pending.push(from);
    while (!pending.empty()) {
        const std::string at = pending.front();
        pending.pop();
        if (at == to) break;
        const auto [begin, end] = edges.equal_range(at);
        for (auto it = begin; it != end; ++it) {
            if (parent.emplace(it->second, at).second) pending.push(it->second);
        }
    }
    std::vector<std::string> path;
    if (!parent.contains(to)) return path;
    for (std::string at = to; at != from; at = parent.at(at)) path.push_back(at);
    path.push_back(from);
    std::reverse(path.begin(), path.end());
    return path;
}

}  // namespace

std::vector<ScenarioWarning> hub_loop_warnings(const Scenario& scenario) {
    std::map<std::string_view, bool> hub;
    for (const NodeSpec& node : scenario.nodes) hub[node.name] = node.model == kHub;
    std::multimap<std::string, std::string> edges;
    std::vector<ScenarioWarning> warnings;
    for (const LinkSpec& link : scenario.links) {
        if (!hub[link.a] || !hub[link.b]) continue;
        const std::vector<std::string> loop = path_between(edges, link.a, link.b);
        edges.emplace(link.a, link.b);
        edges.emplace(link.b, link.a);
        if (loop.empty()) continue;
        std::string names;
        for (const std::string& name : loop) names += (names.empty() ? "\"" : ", \"") + name + "\"";
        warnings.push_back(
            {link.line, "link \"" + link.a + "\"\u2013\"" + link.b + "\" closes a loop of hubs (" +
                            names + "): a hub forwards by the destination's last octet alone, so "
                            "a packet sent into the loop can go round it without end"});
    }
    return warnings;
}

}  // namespace kv
