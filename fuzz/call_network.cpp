// The four-node call network of the fuzz targets and their replay tests.
#include "fuzz/call_network.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "codec/megaco_packet.h"
#include "kernel/dotted_address.h"
#include "scenario/model_catalogue.h"

namespace kv::fuzz {

namespace {

// Runs one controller and three gateways on a simulated clock by merging two event sources:
// whole-second ticks counted in next_tick_ and packets queued in in_flight_. The constructor
// creates and begins the nodes; run_until then picks the earlier event, and after each tick or
// delivery route_sent queues what that node sent. inject hands in a text at now_, and checkpoint
// and rollback save and restore the clock, the tick counter and the queue along with the driver.
constexpr double kArrivalDelay = 0.01;

struct GatewayPlan {
    const char* name;
    const char* address;
    const char* dials;
    double off_hook, flash_1, flash_2, on_hook;  // ticks; 0 = never
};

// The order is shared: row i becomes gw_[i], answers to letter 'a' + i in gateway() and fills slot
// i + 1 in process_at().
constexpr GatewayPlan kGateways[3] = {
    {"gw-a", "10.0.0.2", "10.0.0.3", 10, 34, 0, 42},
    {"gw-b", "10.0.0.3", "10.0.0.2", 18, 0, 0, 0},
    {"gw-c", "10.0.0.4", "10.0.0.2", 26, 0, 0, 0},
};

namespace attr = kv::models::attr;

// An attribute map key from a catalogued name.
std::string key(std::string_view name) {
    return std::string(name);
}

kv::AttrMap gateway_attributes(const GatewayPlan& g) {
    return {
        {key(attr::kControllerAddress), std::string("10.0.0.1")},
        {key(attr::kControllerPort), std::string("2944")},
        {key(attr::kGatewayAddress), std::string(g.address)},
        {key(attr::kGatewayPort), std::string("2944")},
        {key(attr::kTransactionId), std::int64_t{1}},
        {key(attr::kDialled), std::string(g.dials)},
        {key(attr::kOffHook), g.off_hook},
        {key(attr::kFlash1), g.flash_1},
        {key(attr::kFlash2), g.flash_2},
        {key(attr::kOnHook), g.on_hook},
    };
}

int address_of(std::string_view dotted) {
    int value = 0;
    if (!kv::detail::parse_dotted_address(dotted, &value)) {
        throw std::invalid_argument("not a dotted address: " + std::string(dotted));
    }
    return value;
}

}  // namespace

// Depends on kArrivalDelay and the hook ticks in kGateways. A command sent at 7.0 arrives at 7.01,
// so at 7.005 it is still queued; 9.5 falls before gw-a's off-hook at tick 10.
double phase_time(CallPhase phase, bool command_in_flight) {
    switch (phase) {
        case CallPhase::Registered: return command_in_flight ? 7.005 : 9.5;
        case CallPhase::Ringing: return command_in_flight ? 15.005 : 15.5;
        case CallPhase::Connected: return command_in_flight ? 20.005 : 23.5;
        case CallPhase::TwoLines: return command_in_flight ? 31.005 : 31.5;
    }
    return 0.0;
}

CallNetwork::CallNetwork(bool debug) {
    mgc_ = driver_.create(kv::models::kController,
                          {{key(attr::kControllerAddress), std::string("10.0.0.1")},
                           {key(attr::kControllerUdpPort), std::string("2944")}},
                          "mgc");
    for (int i = 0; i < 3; ++i) {
        gw_[i] = driver_.create(kv::models::kGateway, gateway_attributes(kGateways[i]),
                                kGateways[i].name);
    }
    for (const std::string_view name :
         {attr::kControllerDebug, attr::kGatewayDebug, attr::kVoiceDebug}) {
        driver_.set_sim_attr(std::string(name), std::int64_t{debug ? 1 : 0});
    }
    // Fixed wall clock, so that the Notify timestamps repeat.
    driver_.pin_wall_clock(1292000000);
    for (int proc : {mgc_, gw_[0], gw_[1], gw_[2]}) {
        driver_.begin(proc, 0.0);
    }
}

int CallNetwork::gateway(char which) const {
    if (which < 'a' || which > 'c') {
        throw std::out_of_range("gateways are 'a', 'b' and 'c'");
    }
    return gw_[which - 'a'];
}

int CallNetwork::process_at(int address) const {
    // Read once: every routed packet asks.
    static const int kAddresses[4] = {address_of("10.0.0.1"), address_of(kGateways[0].address),
                                      address_of(kGateways[1].address),
                                      address_of(kGateways[2].address)};
    // Must list the nodes in the order of kAddresses. The addresses are the same for every network
    // and so static, while the process ids belong to this one.
    const int procs[4] = {mgc_, gw_[0], gw_[1], gw_[2]};
    for (int i = 0; i < 4; ++i) {
        if (address == kAddresses[i]) {
            return procs[i];
        }
    }
    return -1;
}

void CallNetwork::route_sent(int proc) {
    driver_.take_sent(proc, taken_);
    for (kv::SentPacket& p : taken_) {
        const int to = process_at(static_cast<int>(p.field("dest_address")));
        if (to < 0) {
            // A packet for an address that is not in the network is dropped (destroyed now).
            kv::SentPacket dropped = std::move(p);
            continue;
        }
        if (observer_) {
            // The observer runs before release(), while p still holds its packet. It must not run
            // or inject into this network, since that would reuse taken_ during this loop.
            observer_(p, proc, to);
        }
        in_flight_.push_back(Pending{p.time + kArrivalDelay, to, p.release()});
    }
    taken_.clear();
}

void CallNetwork::run_until(double t) {
    while (!driver_.ended()) {
        const double tick_at = next_tick_;
        // On a tie the delivery goes before the tick. With a packet due at 9.01 and next_tick_ at
        // 10, run_until(9.5) delivers the packet and leaves the tick for a later call.
        const bool delivery_first = !in_flight_.empty() && in_flight_.front().at <= tick_at;
        const double at = delivery_first ? in_flight_.front().at : tick_at;
        if (at > t) {
            break;
        }
        now_ = at;
        if (delivery_first) {
            const Pending next = in_flight_.front();
            in_flight_.pop_front();
            driver_.deliver(next.proc, 0, next.packet, at);
            route_sent(next.proc);
        } else {
            for (int proc : {mgc_, gw_[0], gw_[1], gw_[2]}) {
                driver_.regular(proc, at);
                route_sent(proc);
                if (driver_.ended()) {
                    break;
                }
            }
            ++next_tick_;
        }
    }
    // Moves the clock past the last event to t, so that a following inject happens at t, for
    // example 7.005. An earlier t leaves now_ alone, and an ended simulation keeps the time of its
    // last event.
    if (!driver_.ended() && t > now_) {
        now_ = t;
    }
}

void CallNetwork::checkpoint() {
    // Built before the driver's checkpoint, so a failed allocation leaves the previous checkpoint
    // whole.
    auto kept = std::make_unique<Kept>(
        Kept{now_, next_tick_, std::vector<Pending>(in_flight_.begin(), in_flight_.end())});
    driver_.checkpoint();
    kept_ = std::move(kept);
}

void CallNetwork::rollback() {
    if (kept_ == nullptr) {
        throw std::logic_error("rollback without a checkpoint");
    }
    // The packets in flight now are the pool's: its rollback restores those of the checkpoint
    // and discards the others.
    driver_.rollback();
    now_ = kept_->now;
    next_tick_ = kept_->next_tick;
    // Copies rather than moves: kept_ stays filled, so one checkpoint serves repeated rollbacks.
    in_flight_.assign(kept_->in_flight.begin(), kept_->in_flight.end());
}

void CallNetwork::inject(std::string_view address, std::string_view text) {
    const int proc = process_at(address_of(address));
    if (proc < 0) {
        throw std::invalid_argument("no node at " + std::string(address));
    }
    // The create call below takes no process argument, so the receiver is made current first.
    driver_.make_current(proc);
    driver_.deliver(proc, 0, megaco_message_packet_create(0, std::string(text).c_str()), now_);
    route_sent(proc);
}

}  // namespace kv::fuzz
