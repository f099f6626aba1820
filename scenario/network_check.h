// The rules a network description meets before a network is built from it, each stated once.
//
// Who applies them: the loader, value by value as it reads (scenario/scenario_reader.cpp), so that
// a fault names the key's own line or the --set that gave it and the first fault in the file is
// the one reported; anyone who builds a kv::Scenario by hand (tests, tools) calls check_network
// before handing it to kv::Simulation, which does not repeat them (see kernel/simulation.h), and
// add_script_sends (scenario/script_sends.h), which applies the send rules again as it turns the
// sends into attributes.
//
// Each rule returns why a value breaks it, as a message that names the node or link (`context`:
// "node \"gw-a\"", "link \"a\"–\"b\"", "node \"s\": send at line 12") and the key, or nothing
// when the value keeps it. Messages quote names as the loader does (control characters escaped).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kernel/scenario.h"

namespace kv {

// A hub has output streams 0 to 254 (addresses ending in .1 to .255); no node needs more.
inline constexpr std::int64_t kMaxOutputStream = 254;

class NetworkRules {
public:
    // Any number of the description: "KEY must be a finite number".
    static std::optional<std::string> finite(std::string_view context, std::string_view key,
                                             double value);

    // [simulation]: duration more than 0 seconds.
    static std::optional<std::string> duration(double seconds);

    // A node's name holds no control character (names go into the trace, CSV and JSON lines).
    static std::optional<std::string> name(std::string_view context, std::string_view name);
    // Records a node's name; when an earlier node has it, records nothing and gives that node's
    // line (name_taken says so).
    std::optional<int> add_node(const std::string& name, int line);
    static std::string name_taken(std::string_view context, int earlier_line);
    // A node's interval: more than 0 seconds, and none on a script node.
    static std::optional<std::string> interval(std::string_view context, double seconds,
                                               std::string_view model);
    // Send entries belong to script nodes.
    static std::optional<std::string> sends(std::string_view context, std::string_view model);
    // A send's time, 0 seconds or later.
    static std::optional<std::string> send_at(std::string_view context, double seconds);
    // The same rule where a script node's sends become its attributes (scenario/script_sends.h),
    // for a scenario built by hand that skipped check_network: a finite time of 0 seconds or
    // later. `context` names the node.
    static std::optional<std::string> send_time(std::string_view context, double seconds);
    // A send's destination, a dotted address ("10.0.0.2"); `context` names the node.
    static std::optional<std::string> send_to(std::string_view context, std::string_view to);

    // A link's end names a node added before (every node comes before the links).
    std::optional<std::string> end(std::string_view context, const std::string& node) const;
    // A link joins two different nodes.
    static std::optional<std::string> ends(std::string_view context, std::string_view a,
                                           std::string_view b);
    // A link's a_stream or b_stream: 0 to kMaxOutputStream.
    static std::optional<std::string> stream(std::string_view context, std::string_view key,
                                             std::int64_t stream);
    // Records that the link at `line` takes output stream `stream` of `node`; when an earlier
    // link took it, records nothing and gives that link's line (stream_taken says so).
    std::optional<int> add_output(const std::string& node, std::int64_t stream, int line);
    static std::string stream_taken(std::string_view context, std::string_view key,
                                    std::string_view node, std::int64_t stream, int earlier_line);
    static std::optional<std::string> data_rate(std::string_view context, double bits_per_second);
    static std::optional<std::string> delay(std::string_view context, double seconds);
    // loss, loss_ab, loss_ba: a probability from 0 to 1.
    static std::optional<std::string> loss(std::string_view context, std::string_view key,
                                           double probability);
    // jitter, jitter_ab, jitter_ba: 0 seconds or more.
    static std::optional<std::string> jitter(std::string_view context, std::string_view key,
                                             double seconds);

private:
    std::map<std::string, int, std::less<>> node_lines_;
    std::map<std::pair<std::string, std::int64_t>, int> used_outputs_;
};

// Applies every rule to a finished scenario in file order ([simulation], each node and its sends,
// each link) and throws ScenarioError at the first fault, with the line of the [simulation]
// table, node, send or link at fault and the key; a loaded scenario always passes. The models
// are not looked up here: kv::Simulation does that when it loads the plug-in.
void check_network(const Scenario& scenario);

}  // namespace kv
