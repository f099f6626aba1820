// The star scenario generator: one controller, one hub and N gateways paired into calls, or K such
// stars side by side, each with its own controller, hub and subnet.
#pragma once

#include <string>

namespace kv {

struct StarOptions {
    int gateways = 2;           // 2 to 254, in each star
    int stars = 1;              // 1 to 256 independent stars, star k in the subnet 10.0.(k-1).0
    double tick = 0.02;         // regular interrupt interval of every gateway and the controller
    double duration = 0.0;      // 0: just long enough for every call to end
    double call_length = 10.0;  // minimum talk time of each call, seconds
    double link_delay = 0.001;  // propagation delay of every link, seconds
    double data_rate = 10e6;    // bits per second of every link
};

// When each call's actions happen, in ticks (a gateway's hook times count its ticks).
struct StarPlan {
    int ticks_per_command;  // controller ticks a queued command needs to leave and be answered
    int registration_end;   // tick by which every gateway has its off-hook event armed
    int window;             // ticks between two calls' off-hooks
    int talk_ticks;         // ticks from a caller's off-hook to its on-hook
    int end_tick;           // tick by which the last release has been answered
};

// Throws std::invalid_argument for options out of range or not finite, for a data rate too low to
// carry one voice packet in half a tick, and for a plan whose tick counts or end time do not fit,
// naming the value that would.
StarPlan plan_star(const StarOptions& options);

// The scenario as TOML text, with a comment block that says what happens and when. Throws as
// plan_star does, and for a text longer than run and check read (kMaxInputFileBytes), naming the
// most --stars (and --gateways) that fit.
std::string make_star_scenario(const StarOptions& options);

}  // namespace kv
