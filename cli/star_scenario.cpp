// Writes star scenarios whose hook times respect the controller's one-command-at-a-time queue.
//
// The controller sends one queued command per regular interrupt and only after the previous one
// was answered, so calls are laid out one after the other in windows of ticks that leave room for
// every command of a call's setup and of another call's release:
//   c  = ticks a command needs (transmitted at one controller tick, answered before tick + c;
//        also bounds a one-way message);
//   registration: 2 commands per gateway, all queued at tick 1;
//   setup of a call from its caller's off-hook at b: dial tone by b+2c, the caller's dial report
//        and the three Add/ring-back commands by b+6c, the called user's off-hook at b+6c, the
//        answer's two commands by b+9c;
//   a release (on-hook and four commands) fits in the 5c ticks after b+9c.
// A window is 14c ticks; each call is released in the release slot of a later (or its own)
// window, so setups and releases never contend for the queue.
#include "cli/star_scenario.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace kv {

namespace {

constexpr double kLongestMessageBits = 1024.0 * 8.0;

std::string address_of(int octet) {
    return "10.0.0." + std::to_string(octet);
}

std::string number(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    std::string s = buf;
    if (s.find_first_of(".eEn") == std::string::npos) {
        s += ".0";
    }
    return s;
}

}  // namespace

StarPlan plan_star(const StarOptions& o) {
    if (o.gateways < 2 || o.gateways > 254) {
        throw std::invalid_argument("--gateways must be from 2 to 254");
    }
    if (!(o.tick > 0.0) || !(o.call_length >= 0.0) || !(o.link_delay >= 0.0) ||
        !(o.data_rate > 0.0) || !(o.duration >= 0.0)) {
        throw std::invalid_argument(
            "--tick and --data-rate must be positive; --duration, --call-length and "
            "--link-delay must not be negative");
    }
    // A command crosses four link directions (controller, hub, gateway and back) at the most,
    // each with its transmission and propagation delay; 50% margin for queueing behind voice.
    const double round_trip = 4.0 * (o.link_delay + kLongestMessageBits / o.data_rate) * 1.5;
    StarPlan p{};
    p.ticks_per_command = static_cast<int>(std::floor(round_trip / o.tick)) + 1;
    const int c = p.ticks_per_command;
    // Gateway i's off-hook event is armed by its second registration command, command 2i + 2,
    // which leaves by tick 1 + (2i + 2) c and is received within c more ticks.
    p.registration_end = 1 + (2 * o.gateways + 1) * c + 1;
    p.window = 14 * c;
    const int release_offset = 9 * c;
    const int wanted = std::max(static_cast<int>(std::ceil(o.call_length / o.tick)), release_offset);
    // Smallest talk time >= wanted that puts the release in a window's release slot.
    const int over = (wanted - release_offset + p.window - 1) / p.window;
    p.talk_ticks = release_offset + over * p.window;
    const int pairs = o.gateways / 2;
    const int last_on_hook = p.registration_end + (pairs - 1) * p.window + p.talk_ticks;
    p.end_tick = last_on_hook + 5 * c + 2;
    return p;
}

std::string make_star_scenario(const StarOptions& o) {
    const StarPlan p = plan_star(o);
    const int c = p.ticks_per_command;
    const int pairs = o.gateways / 2;
    const double duration = o.duration > 0.0 ? o.duration : p.end_tick * o.tick;
    std::string s;
    auto line = [&s](const std::string& text) { s += text; s += '\n'; };

    line("# Star scenario: one controller (mgc, 10.0.0.1), one hub and " +
         std::to_string(o.gateways) + " gateways (10.0.0.2 upwards),");
    line("# paired into " + std::to_string(pairs) + " calls (gw-002 calls gw-003, gw-004 calls gw-005, ...)" +
         (o.gateways % 2 != 0 ? "; the last gateway only registers." : "."));
    line("# Every node ticks every " + number(o.tick) + " s; hook times count ticks.");
    line("# All gateways register at tick 1; the controller's queue sends one command per tick");
    line("# (" + std::to_string(c) + " tick(s) per command at this link delay), so registration ends by tick " +
         std::to_string(p.registration_end) + ".");
    line("# Call k (from 0): caller off-hook at tick " + std::to_string(p.registration_end) + " + " +
         std::to_string(p.window) + "k, callee answers " + std::to_string(6 * c) +
         " ticks later, caller hangs up " + std::to_string(p.talk_ticks) + " ticks after its off-hook.");
    line("# The last release is answered by tick " + std::to_string(p.end_tick) + ".");
    line("");
    line("[simulation]");
    line("duration = " + number(duration));
    line("");
    line("[simulation.attributes]");
    line("\"MGC debug information\" = 0");
    line("\"MG debug information\" = 0");
    line("\"Voice debug information\" = 0");
    line("");
    line("[[node]]");
    line("name = \"hub\"");
    line("model = \"megaco_hub_node\"");
    line("");
    line("[[node]]");
    line("name = \"mgc\"");
    line("model = \"megaco_mgc_node\"");
    line("interval = " + number(o.tick));
    line("[node.attributes]");
    line("\"MGC IP Address\" = \"10.0.0.1\"");
    line("\"MGC UDP Port\" = \"2944\"");
    for (int i = 0; i < o.gateways; ++i) {
        const int octet = i + 2;
        const int pair = i / 2;
        const bool paired = pair < pairs;
        const bool caller = paired && i % 2 == 0;
        const int base = p.registration_end + pair * p.window;
        const int peer_octet = caller ? octet + 1 : octet - 1;
        double off_hook = 0.0;
        double on_hook = 0.0;
        if (paired) {
            off_hook = caller ? base : base + 6 * c;
            on_hook = caller ? base + p.talk_ticks : 0;
        }
        char name[16];
        std::snprintf(name, sizeof name, "gw-%03d", octet);
        line("");
        line("[[node]]");
        line(std::string("name = \"") + name + "\"");
        line("model = \"megaco_mg_node\"");
        line("interval = " + number(o.tick));
        line("[node.attributes]");
        line("\"MGC IP Address\" = \"10.0.0.1\"");
        line("\"MGC IP Port\" = \"2944\"");
        line("\"MG IP Address\" = \"" + address_of(octet) + "\"");
        line("\"MG IP Port\" = \"2944\"");
        line("\"MG Transaction ID\" = 1");
        line("\"User Dial-Up IP Address\" = \"" + address_of(paired ? peer_octet : octet) + "\"");
        line("\"User Off-Hook Time (sec)\" = " + number(off_hook));
        line("\"User Flash-Hook 1 Time (sec)\" = 0.0");
        line("\"User Flash-Hook 2 Time (sec)\" = 0.0");
        line("\"User On-Hook Time (sec)\" = " + number(on_hook));
    }
    const auto link = [&](const std::string& node, int hub_stream) {
        line("");
        line("[[link]]");
        line("a = \"" + node + "\"");
        line("b = \"hub\"");
        line("a_stream = 0");
        line("b_stream = " + std::to_string(hub_stream));
        line("data_rate = " + number(o.data_rate));
        line("delay = " + number(o.link_delay));
    };
    link("mgc", 0);
    for (int i = 0; i < o.gateways; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "gw-%03d", i + 2);
        link(name, i + 1);
    }
    return s;
}

}  // namespace kv
