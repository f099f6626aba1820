// A small network of one controller and three gateways, run through the test driver.
//
// The nodes exchange their packets directly (the routing the hub would do, by destination
// address), so a test or a fuzz target can bring the models into a chosen phase of a call and
// then hand one of them a foreign message text. Every node ticks once per simulated second; a
// packet sent at time t arrives 10 ms later. The timeline is fixed, so each phase is reached the
// same way on every run:
//   gw-a (10.0.0.2) goes off-hook at tick 10 and dials gw-b (10.0.0.3), which rings and answers
//   at tick 18; gw-c (10.0.0.4) goes off-hook at tick 26 and dials gw-a, which then holds two
//   calls; gw-a flashes at tick 34 and hangs up at tick 42.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "kernel/driver.h"

namespace kv::fuzz {

// Phases a foreign text can arrive in.
enum class CallPhase : std::uint8_t {
    Registered,  // every gateway registered and armed for off-hook, no call
    Ringing,     // gw-b rings for gw-a's call
    Connected,   // gw-a and gw-b talk
    TwoLines,    // gw-a talks to gw-b while gw-c waits on its second line
};
inline constexpr int kCallPhases = 4;

// When the phase holds with nothing in flight, or (command_in_flight) 5 ms after the controller
// sent a command whose reply has not arrived yet:
//   Registered  9.5 / 7.005 (gw-c's Modify)    Ringing   15.5 / 15.005 (gw-a's Modify)
//   Connected  23.5 / 20.005 (gw-a's Modify)   TwoLines  31.5 / 31.005 (gw-c's Modify)
double phase_time(CallPhase phase, bool command_in_flight = false);

class CallNetwork {
public:
    // With debug on, every model writes its debug output (to standard output).
    explicit CallNetwork(bool debug = false);
    CallNetwork(const CallNetwork&) = delete;
    CallNetwork& operator=(const CallNetwork&) = delete;

    // Runs every event up to and including time t, or until a model ends the simulation.
    void run_until(double t);
    // Hands `text` to the node at `address` as a message arriving now on input stream 0.
    void inject(std::string_view address, std::string_view text);
    // Keeps the network's state (the driver's and the packets in flight); rollback() brings it
    // back, undoing everything run and injected since.
    void checkpoint();
    void rollback();
    // Whether a model ended the simulation.
    bool ended() const { return driver_.ended(); }
    double now() const { return now_; }

    // Called for every packet routed between the nodes, with its sender and receiver.
    using Observer = std::function<void(const kv::SentPacket&, int from, int to)>;
    void observe(Observer observer) { observer_ = std::move(observer); }

    kv::Driver& driver() { return driver_; }
    int controller() const { return mgc_; }
    int gateway(char which) const;  // 'a', 'b' or 'c'

private:
    // A sent packet on its way to the process that owns its destination address. The packet is
    // released from its SentPacket when routed; the driver's pool keeps it (and its rollback
    // restores it) until it is delivered.
    struct Pending {
        double at;
        int proc;
        Packet* packet;
    };
    void route_sent(int proc);
    int process_at(int address) const;

    // What the network adds to the driver's checkpoint.
    struct Kept {
        double now;
        int next_tick;
        std::vector<Pending> in_flight;
    };

    kv::Driver driver_;
    std::unique_ptr<Kept> kept_;
    int mgc_ = -1;
    int gw_[3] = {-1, -1, -1};
    double now_ = 0.0;
    int next_tick_ = 1;
    Observer observer_;
    std::deque<Pending> in_flight_;  // in arrival order (every packet takes the same delay)
    std::vector<kv::SentPacket> taken_;  // what route_sent takes, its storage kept between calls
};

}  // namespace kv::fuzz
