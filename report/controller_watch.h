// What the controllers waited for: each command a controller sent to a gateway, whether its reply
// came back, and where the command or its reply was lost; and when each gateway's registration
// was complete.
//
// A controller sends its commands one at a time and never retransmits: a command whose reply
// never reaches it holds back every later command for the rest of the run. Such a command is a
// stall when the run shows why its reply never came: a link lost the command or the reply, a hub
// had no link for its address, or the reply was delivered to another node. A command merely
// still under way when the run stopped is no stall.
//
// A gateway's registration is complete when the controller's Modify arming "key/kd" on "ui"
// reaches it after its ServiceChange request; its registration time runs from that request's
// send to that arrival (seconds of simulated time).
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "report/megaco_scan.h"
#include "report/report_data.h"

namespace kv::report {

struct Stall {
    int controller = -1;  // node indices
    int gateway = -1;     // the command's destination, -1 when no node has its address
    double sent = 0.0;
    // "Modify T17 to gw-4, sent at t=1.234000: lost on the link from hub to gw-4 at t=1.235000"
    std::string detail;
};

struct GatewayRegistration {
    std::optional<double> request_sent;  // the gateway's first ServiceChange request
    std::optional<double> complete;      // "key/kd" armed on it after that request
    int controller = -1;                 // who answered or armed it
};

class ControllerWatch {
public:
    ControllerWatch() = default;
    // Node names and roles in scenario order.
    ControllerWatch(std::span<const std::string> names, std::span<const NodeRole> roles);

    // A message delivered to a node that is no hub: sent by `sender` (the node that first sent
    // it) at `sent`, arrived at `receiver` at `arrived`.
    void on_arrival(double sent, double arrived, int sender, int receiver,
                    const MessageFacts& facts);
    // A message that will never arrive: lost on the link from `from` to `to` (to -1: `from`
    // sent it on a stream without a link) at `when`; `sender` first sent it at `sent`;
    // `addressed_to` is the node its destination address names (-1 when none).
    void on_loss(double sent, double when, int sender, int from, int to, int addressed_to,
                 const MessageFacts& facts);

    // Each controller's first stalled command, in controller order.
    std::vector<Stall> stalls() const;
    // The controller a gateway registered with (-1 when none answered it).
    int controller_of(int gateway) const;

    const std::map<int, GatewayRegistration>& registrations() const { return registrations_; }

private:
    struct Command {
        int controller = -1;
        int gateway = -1;
        std::string name;         // "Modify T17"
        double sent = 0.0;
        std::string fate;         // why its reply never came; empty while none is known
    };
    bool is(int node, NodeRole role) const;
    std::string name_of(int node) const;
    Command* find(int controller, std::string_view transaction);
    Command* find_for_reply(int gateway, std::string_view transaction);
    void note_registration(double sent, double arrived, int sender, int receiver,
                           const MessageFacts& facts);
    Command* sighted(double sent, int controller, int gateway, const MessageFacts& facts);

    std::vector<std::string> names_;
    std::vector<NodeRole> roles_;
    // The commands not yet answered, by controller and transaction: an answered one is dropped,
    // so that a long run keeps only the few under way and the stalls.
    std::map<std::pair<int, std::string>, Command, std::less<>> pending_;
    std::map<int, GatewayRegistration> registrations_;
};

}  // namespace kv::report
