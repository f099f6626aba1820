// Following the controllers' commands and their replies, and the gateways' registrations.
#include "report/controller_watch.h"

#include <cstdio>

namespace kv::report {

namespace {

// Tracks each controller's commands until their replies arrive, to tell which command left a
// controller waiting. on_arrival and on_loss enter a command in pending_ at its first sighting; a
// reply reaching the controller removes it, while a loss or a wrong delivery writes its fate.
// stalls then reports, for each controller, the earliest command still pending with a fate. Beside
// this, on_arrival follows the gateways' registrations, which controller_of reads. Events must be
// fed in the order they happen, since the first fate stays.
std::string at_time(double t) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "t=%.6f", t);
    return buffer;
}

// A request without a transaction is left out, because pending_ is keyed by controller and
// transaction.
bool is_command(const MessageFacts& f) {
    return f.kind == MessageKind::Request && !f.transaction.empty() && !f.command.empty() &&
           f.command != "Notify" && f.command != "ServiceChange";
}

}  // namespace

ControllerWatch::ControllerWatch(std::span<const std::string> names,
                                 std::span<const NodeRole> roles)
    : names_(names.begin(), names.end()), roles_(roles.begin(), roles.end()) {}

// An index of -1 or past the roles has no role, so callers may pass an unknown node.
bool ControllerWatch::is(int node, NodeRole role) const {
    return node >= 0 && static_cast<std::size_t>(node) < roles_.size() && roles_[node] == role;
}

std::string ControllerWatch::name_of(int node) const {
    return node >= 0 && static_cast<std::size_t>(node) < names_.size() ? names_[node]
                                                                        : std::string("?");
}

// The pointer stays valid while other commands are added, until this entry is erased.
ControllerWatch::Command* ControllerWatch::find(int controller, std::string_view transaction) {
    const auto it = pending_.find(std::pair(controller, std::string(transaction)));
    return it != pending_.end() ? &it->second : nullptr;
}

// The reply of `gateway` whose controller is unknown: the unanswered command of that
// transaction sent to the gateway.
ControllerWatch::Command* ControllerWatch::find_for_reply(int gateway,
                                                          std::string_view transaction) {
    // Two controllers may use the same transaction, so the gateway must match too. If both still
    // match, the controller with the lower index is found first.
    for (auto& [key, c] : pending_) {
        if (key.second == transaction && c.gateway == gateway) {
            return &c;
        }
    }
    return nullptr;
}

// A command seen again keeps the time and gateway of its first sighting. The name joins command
// and transaction, such as "Add T17".
ControllerWatch::Command* ControllerWatch::sighted(double sent, int controller, int gateway,
                                                   const MessageFacts& f) {
    if (Command* c = find(controller, f.transaction)) {
        return c;
    }
    Command c;
    c.controller = controller;
    c.gateway = gateway;
    c.name = std::string(f.command) + " T" + std::string(f.transaction);
    c.sent = sent;
    return &pending_.emplace(std::pair(controller, std::string(f.transaction)), std::move(c))
                .first->second;
}

void ControllerWatch::note_registration(double sent, double arrived, int sender, int receiver,
                                        const MessageFacts& f) {
    if (f.kind == MessageKind::Request && f.command == "ServiceChange" &&
        is(sender, NodeRole::Gateway)) {
        GatewayRegistration& r = registrations_[sender];
        // Repeated requests keep the time of the first.
        if (!r.request_sent) {
            r.request_sent = sent;
        }
        return;
    }
    if (!is(sender, NodeRole::Controller) || !is(receiver, NodeRole::Gateway)) {
        return;
    }
    const auto it = registrations_.find(receiver);
    // A registration begins only with a delivered ServiceChange request, so controller messages to
    // other gateways are ignored.
    if (it == registrations_.end()) {
        return;
    }
    GatewayRegistration& r = it->second;
    // The reply names the controller, but the registration is complete only at the first Modify
    // that asks for exactly "key/kd". Entries are made together with request_sent, so reading it
    // below always finds a value.
    if (f.kind == MessageKind::Reply && f.command == "ServiceChange") {
        r.controller = sender;
    } else if (f.kind == MessageKind::Request && f.command == "Modify" &&
               f.requested_events == "key/kd" && !r.complete && arrived >= *r.request_sent) {
        r.complete = arrived;
        r.controller = sender;
    }
}

void ControllerWatch::on_arrival(double sent, double arrived, int sender, int receiver,
                                 const MessageFacts& f) {
    note_registration(sent, arrived, sender, receiver, f);
    if (is_command(f) && is(sender, NodeRole::Controller)) {
        Command* c = sighted(sent, sender, is(receiver, NodeRole::Gateway) ? receiver : -1, f);
        // A command that reaches its gateway gets no fate here: it merely waits for its reply, and
        // stalls passes over it.
        if (!is(receiver, NodeRole::Gateway) && c->fate.empty()) {
            c->fate = "delivered to " + name_of(receiver) + ", which is no gateway, at " +
                      at_time(arrived);
        }
        return;
    }
    if (f.kind != MessageKind::Reply || f.transaction.empty() || !is(sender, NodeRole::Gateway)) {
        return;
    }
    if (is(receiver, NodeRole::Controller)) {
        // The reply settles the command even if a fate was noted before, for example when one copy
        // was lost and another answered.
        if (const auto it = pending_.find(std::pair(receiver, std::string(f.transaction)));
            it != pending_.end()) {
            pending_.erase(it);
        }
    } else if (Command* c = find_for_reply(sender, f.transaction); c != nullptr && c->fate.empty()) {
        // This reply did not reach a controller, so its command was looked up by gateway and
        // transaction and stays pending.
        c->fate = name_of(sender) + "'s reply was delivered to " + name_of(receiver) + " at " +
                  at_time(arrived);
    }
}

void ControllerWatch::on_loss(double sent, double when, int sender, int from, int to,
                              int addressed_to, const MessageFacts& f) {
    // A negative "to" means the packet found no link to leave by, so only the node it stopped at
    // is named.
    const std::string where =
        to >= 0 ? "lost on the link from " + name_of(from) + " to " + name_of(to) + " at " +
                      at_time(when)
                : "lost at " + at_time(when) + ": " + name_of(from) +
                      " has no link on the stream its address leads to";
    if (is_command(f) && is(sender, NodeRole::Controller)) {
        // A command lost on its way may not have been seen before, so it is entered here;
        // otherwise a controller waiting on it would not show up in stalls.
        Command* c =
            sighted(sent, sender, is(addressed_to, NodeRole::Gateway) ? addressed_to : -1, f);
        if (c->fate.empty()) {
            c->fate = where;
        }
        return;
    }
    if (f.kind != MessageKind::Reply || f.transaction.empty() || !is(sender, NodeRole::Gateway)) {
        return;
    }
    // The address of a lost reply tells which controller was waiting; when it names none, the
    // gateway and transaction must do.
    Command* c = is(addressed_to, NodeRole::Controller) ? find(addressed_to, f.transaction)
                                                        : find_for_reply(sender, f.transaction);
    if (c != nullptr && c->fate.empty()) {
        c->fate = name_of(sender) + "'s reply " + where;
    }
}

std::vector<Stall> ControllerWatch::stalls() const {
    std::map<int, const Command*> first;
    for (const auto& [key, c] : pending_) {
        // Without a fate, nothing is known to have gone wrong with the command or its reply.
        if (c.fate.empty()) {
            continue;
        }
        // The slot is null for a controller met for the first time. Of fates on commands sent at
        // 2.0 and 1.5, the one sent at 1.5 is kept; on equal times the first in key order stays.
        const Command*& slot = first[c.controller];
        if (slot == nullptr || c.sent < slot->sent) {
            slot = &c;
        }
    }
    std::vector<Stall> out;
    // One entry per controller, in ascending node index.
    for (const auto& [controller, c] : first) {
        Stall s;
        s.controller = controller;
        s.gateway = c->gateway;
        s.sent = c->sent;
        s.detail = c->name + " to " +
                   (c->gateway >= 0 ? name_of(c->gateway) : std::string("an address no gateway has")) +
                   ", sent at " + at_time(c->sent) + ": " + c->fate;
        out.push_back(std::move(s));
    }
    return out;
}

// Gives -1 for a gateway from which no ServiceChange request was delivered.
int ControllerWatch::controller_of(int gateway) const {
    const auto it = registrations_.find(gateway);
    return it != registrations_.end() ? it->second.controller : -1;
}

}  // namespace kv::report
