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
// A link must carry a call's voice packet in at most half a tick; slower links would queue voice
// without bound and delay every command behind it, so such options are refused.
#include "scenario/star_scenario.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace kv {

namespace {

// The longest message: 1023 characters of text behind the 32-bit destination address.
constexpr double kLongestMessageBits = 1023.0 * 8.0 + 32.0;
// A voice packet: the 32-bit destination address around a 1369-bit RTP packet.
constexpr double kVoicePacketBits = 1401.0;

// The first transaction id of the gateway with this address octet. The controller numbers its
// own transactions 1 to 999999 (wrapping), and a gateway's id grows by one per request answered
// (a handful per call), so each gateway starts in a block of 1000 ids of its own above the
// controller's range: no two senders of the run share an id, and tools that match replies to
// requests by id see every request answered.
std::int64_t gateway_transaction_base(int octet) {
    return 1000000 + 1000 * static_cast<std::int64_t>(octet);
}

std::string address_of(int octet) {
    return "10.0.0." + std::to_string(octet);
}

// The shortest text that reads back as v (55.9, not 55.899999999999999).
std::string shortest(double v) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, ec == std::errc() ? end : buf);
}

// The same as a TOML float: 2.0, not 2.
std::string number(double v) {
    std::string s = shortest(v);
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
    // Each gateway sends one voice packet per tick in each call. A link that needs more than half
    // a tick to carry it would build a queue that grows for the whole call and delays every
    // command behind it without bound, so such a network is refused.
    if (kVoicePacketBits / o.data_rate > o.tick / 2.0) {
        throw std::invalid_argument(
            "--data-rate " + shortest(o.data_rate) + " is too low for one voice packet (" +
            shortest(kVoicePacketBits) + " bits) per tick of " + shortest(o.tick) +
            " s: give at least " + shortest(std::ceil(2.0 * kVoicePacketBits / o.tick)) +
            " bits/s or a longer --tick");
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
    const int wanted =
        std::max(static_cast<int>(std::ceil(o.call_length / o.tick)), release_offset);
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
    // Default length: one tick past the last answered release, rounded to the microsecond.
    const double ticks_end = (p.end_tick + 1) * o.tick;
    const double rounded = std::round(ticks_end * 1e6) / 1e6;
    const double duration = o.duration > 0.0 ? o.duration : std::max(rounded, p.end_tick * o.tick);
    std::string s;
    auto line = [&s](const std::string& text) {
        s += text;
        s += '\n';
    };
    const auto at = [&o](int tick) {
        return "tick " + std::to_string(tick) + " (" +
               shortest(std::round(tick * o.tick * 1e6) / 1e6) + " s)";
    };
    char last_name[16];
    std::snprintf(last_name, sizeof last_name, "gw-%03d", o.gateways + 1);

    line("# Star scenario: one controller (mgc, 10.0.0.1 on hub stream 0), one hub and " +
         std::to_string(o.gateways) + " gateways");
    line("# gw-002 .. " + std::string(last_name) +
         " (10.0.0.2 upwards: gateway 10.0.0.k on hub stream k - 1),");
    line("# paired into " + std::to_string(pairs) + " call" + (pairs == 1 ? "" : "s") +
         " (gw-002 calls gw-003" + (pairs > 1 ? ", gw-004 calls gw-005" : "") +
         (pairs > 2 ? ", ..." : "") + ")" +
         (o.gateways % 2 != 0 ? "; " + std::string(last_name) + " only registers." : "."));
    line("# Every node ticks every " + shortest(o.tick) +
         " s; hook times count ticks (tick n comes at n * " + shortest(o.tick) + " s).");
    line("# Every gateway registers at tick 1; the controller's queue then sends the " +
         std::to_string(2 * o.gateways) + " registration");
    line("# commands one at a time (" + std::to_string(c) + " tick" + (c == 1 ? "" : "s") +
         " per command at this link delay and data rate),");
    line("# so every off-hook event is armed by " + at(p.registration_end) + ".");
    line("# Call k (k = 0 .. " + std::to_string(pairs - 1) +
         "): the caller goes off-hook at tick " + std::to_string(p.registration_end) + " + " +
         std::to_string(p.window) + "k, the callee answers " + std::to_string(6 * c) +
         " ticks later,");
    line("# the caller hangs up " + std::to_string(p.talk_ticks) + " ticks after its off-hook.");
    line("# The last release is answered by " + at(p.end_tick) + "; the run lasts " +
         shortest(duration) + " s.");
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
        line("\"MG Transaction ID\" = " + std::to_string(gateway_transaction_base(octet)));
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
