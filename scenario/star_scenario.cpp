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

#include "scenario/call_plan.h"
#include "scenario/input_checks.h"
#include "scenario/model_catalogue.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace kv {

namespace {

// The longest message: 1023 characters of text behind the 32-bit destination address.
constexpr double kLongestMessageBits = 1023.0 * 8.0 + 32.0;
// A voice packet: the 32-bit destination address around a 1369-bit RTP packet.
constexpr double kVoicePacketBits = 1401.0;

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

// Every tick count of the plan (hook times, the last tick) must fit a plan's int.
constexpr double kMaxTick = 2147483647.0;

// The plan's tick counts in doubles, which hold every integer up to 2^53 exactly and saturate
// beyond: nothing here overflows, whatever the options.
struct TickPlan {
    double c = 0;
    double registration_end = 0;
    double window = 0;
    double talk = 0;
    double end = 0;
};

TickPlan tick_plan(const StarOptions& o) {
    // A command crosses four link directions (controller, hub, gateway and back) at the most,
    // each with its transmission and propagation delay; 50% margin for queueing behind voice.
    const double round_trip = 4.0 * (o.link_delay + kLongestMessageBits / o.data_rate) * 1.5;
    TickPlan p;
    p.c = std::floor(round_trip / o.tick) + 1.0;
    // Gateway i's off-hook event is armed by its second registration command, command 2i + 2,
    // which leaves by tick 1 + (2i + 2) c and is received within c more ticks.
    p.registration_end = 1.0 + (2.0 * o.gateways + 1.0) * p.c + 1.0;
    p.window = 14.0 * p.c;
    const double release_offset = 9.0 * p.c;
    const double wanted = std::max(std::ceil(o.call_length / o.tick), release_offset);
    // Smallest talk time >= wanted that puts the release in a window's release slot.
    const double over = std::ceil((wanted - release_offset) / p.window);
    p.talk = release_offset + over * p.window;
    const double pairs = o.gateways / 2;
    p.end = p.registration_end + (pairs - 1.0) * p.window + p.talk + 5.0 * p.c + 2.0;
    return p;
}

// Whether every tick count of the plan fits a plan's int; false for a NaN or infinite count. It
// holds from some tick upwards: a longer tick needs fewer of them.
bool counts_fit(const StarOptions& o) {
    return tick_plan(o).end <= kMaxTick;
}

// Whether the run's last time, a tick past the last release, is a finite number of seconds.
bool time_fits(const StarOptions& o) {
    return std::isfinite((tick_plan(o).end + 1.0) * o.tick);
}

bool fits(const StarOptions& o) {
    return counts_fit(o) && time_fits(o);
}

// The last value from `good` towards `bad` (two non-negative doubles, in either order) for which
// `holds` is true, found by halving the interval between their bit patterns, which order
// non-negative doubles as their values.
template <typename Holds>
double boundary(double good, double bad, Holds holds) {
    std::uint64_t g = std::bit_cast<std::uint64_t>(good);
    std::uint64_t b = std::bit_cast<std::uint64_t>(bad);
    while ((g > b ? g - b : b - g) > 1) {
        const std::uint64_t mid = std::min(g, b) + (g > b ? g - b : b - g) / 2;
        (holds(std::bit_cast<double>(mid)) ? g : b) = mid;
    }
    return std::bit_cast<double>(g);
}

// The largest value of `field` (from 0 up to its current, refused value) with which the plan
// fits; none when even 0 does not fit.
std::optional<double> largest_fitting(StarOptions o, double StarOptions::*field) {
    const double refused = o.*field;
    const auto holds = [&o, field](double value) {
        o.*field = value;
        return fits(o);
    };
    if (!holds(0.0)) return std::nullopt;
    return boundary(0.0, refused, holds);
}

// The smallest --tick, from the refused one up to the largest finite double, with which every
// tick count fits; none when that tick does not fit as a whole.
std::optional<double> smallest_fitting_tick(StarOptions o) {
    const auto holds = [&o](double tick) {
        o.tick = tick;
        return counts_fit(o);
    };
    const double tick = boundary(std::numeric_limits<double>::max(), o.tick, holds);
    o.tick = tick;
    if (!fits(o)) return std::nullopt;
    return tick;
}

// The largest --tick below the refused one with which the plan fits, for a tick so long that the
// run's end in seconds is beyond the largest double; none when no shorter tick fits either.
std::optional<double> largest_fitting_tick(StarOptions o) {
    const double refused = o.tick;
    const auto holds = [&o](double tick) {
        o.tick = tick;
        return fits(o);
    };
    // Shorter ticks by halves until one fits (time shrinks with the tick, counts grow).
    double good = refused;
    for (int i = 0; i < 2200 && good > 0.0 && !holds(good); ++i) good /= 2.0;
    if (!(good > 0.0) || !holds(good)) return std::nullopt;
    return boundary(good, refused, holds);
}

// "--tick must be ...": whether value is finite and at least (or above) the lower bound 0.
void require_finite(const char* option, double value, bool positive, const char* unit) {
    const bool ok = std::isfinite(value) && (positive ? value > 0.0 : value >= 0.0);
    if (!ok) {
        throw std::invalid_argument(std::string(option) + " must be a finite number of " + unit +
                                    (positive ? ", more than 0" : ", 0 or more") + ", not " +
                                    shortest(value));
    }
}

}  // namespace

StarPlan plan_star(const StarOptions& o) {
    if (o.gateways < 2 || o.gateways > 254) {
        throw std::invalid_argument("--gateways must be from 2 to 254");
    }
    if (o.stars < 1 || o.stars > 256) {
        throw std::invalid_argument("--stars must be from 1 to 256");
    }
    require_finite("--tick", o.tick, true, "seconds");
    require_finite("--data-rate", o.data_rate, true, "bits/s");
    require_finite("--duration", o.duration, false, "seconds");
    require_finite("--call-length", o.call_length, false, "seconds");
    require_finite("--link-delay", o.link_delay, false, "seconds");
    // Each gateway sends one voice packet per tick in each call. A link that needs more than half
    // a tick to carry it would build a queue that grows for the whole call and delays every
    // command behind it without bound, so such a network is refused.
    const auto carries_voice = [](double rate, double tick) {
        return !(kVoicePacketBits / rate > tick / 2.0);
    };
    if (!carries_voice(o.data_rate, o.tick)) {
        // The least rate at this tick and the least tick at this rate, each where it is a finite
        // number (a tick of 1e-320 s needs more bits/s than a double holds).
        const double least_rate = std::ceil(2.0 * kVoicePacketBits / o.tick);
        double least_tick = 2.0 * kVoicePacketBits / o.data_rate;
        while (std::isfinite(least_tick) && !carries_voice(o.data_rate, least_tick)) {
            least_tick = std::nextafter(least_tick, std::numeric_limits<double>::infinity());
        }
        const std::string rate = "at least " + shortest(least_rate) + " bits/s";
        const std::string tick = "a --tick of at least " + shortest(least_tick) + " s";
        const std::string remedy =
            std::isfinite(least_rate) && std::isfinite(least_tick) ? rate + " or " + tick
            : std::isfinite(least_rate) ? rate + " or a longer --tick"
            : std::isfinite(least_tick) ? tick
                                        : "a higher --data-rate and a longer --tick";
        throw std::invalid_argument("--data-rate " + shortest(o.data_rate) +
                                    " is too low for one voice packet (" +
                                    shortest(kVoicePacketBits) + " bits) per tick of " +
                                    shortest(o.tick) + " s: give " + remedy);
    }
    const TickPlan t = tick_plan(o);
    if (!counts_fit(o)) {
        const std::string beyond =
            std::isfinite(t.end)
                ? "the last tick would be " + shortest(t.end) +
                      ", beyond the largest tick count " + shortest(kMaxTick)
                : "the run would need more ticks than the largest tick count " +
                      shortest(kMaxTick);
        for (const auto& [option, field] :
             {std::pair{"--call-length", &StarOptions::call_length},
              std::pair{"--link-delay", &StarOptions::link_delay}}) {
            const auto largest = largest_fitting(o, field);
            if (largest && o.*field > *largest) {
                throw std::invalid_argument(std::string(option) + " " + shortest(o.*field) +
                                            " does not fit: " + beyond + "; the largest " +
                                            option + " with these options is " +
                                            shortest(*largest) + " (or give a longer --tick)");
            }
        }
        const auto smallest = smallest_fitting_tick(o);
        throw std::invalid_argument(
            "--tick " + shortest(o.tick) + " does not fit: " + beyond +
            (smallest ? "; the smallest --tick with these options is " + shortest(*smallest)
                      : "; give a shorter --call-length or --link-delay"));
    }
    if (!time_fits(o)) {
        const auto largest = largest_fitting_tick(o);
        throw std::invalid_argument(
            "--tick " + shortest(o.tick) + " does not fit: the run's " + shortest(t.end + 1.0) +
            " ticks of " + shortest(o.tick) + " s last longer than the largest number of "
            "seconds (about 1.8e308)" +
            (largest ? "; the largest --tick with these options is " + shortest(*largest)
                     : "; give a shorter --tick"));
    }
    StarPlan p{};
    p.ticks_per_command = static_cast<int>(t.c);
    p.registration_end = static_cast<int>(t.registration_end);
    p.window = static_cast<int>(t.window);
    p.talk_ticks = static_cast<int>(t.talk);
    p.end_tick = static_cast<int>(t.end);
    return p;
}

namespace {

namespace attr = models::attr;
using models::kController;
using models::kGateway;
using models::kHub;
using models::quoted;

// Star k of K (0-based): its node names carry a prefix when there is more than one star, and its
// addresses lie in the subnet 10.0.k.0, so that each hub's rule (stream = last octet - 1) holds.
struct Star {
    int index;
    std::string prefix;  // "" for a single star, else "s01-", "s02-", ...

    std::string name(const std::string& node) const { return prefix + node; }
    std::string gateway(int octet) const {
        char name[16];
        std::snprintf(name, sizeof name, "gw-%03d", octet);
        return prefix + name;
    }
    std::string subnet() const { return "10.0." + std::to_string(index) + "."; }
    std::string address(int octet) const { return subnet() + std::to_string(octet); }
};

Star star_of(const StarOptions& o, int index) {
    Star star{index, ""};
    if (o.stars > 1) {
        const std::size_t width = std::max<std::size_t>(std::to_string(o.stars).size(), 2);
        std::string number = std::to_string(index + 1);
        star.prefix = "s" + std::string(width - number.size(), '0') + number + "-";
    }
    return star;
}

// The "MG Transaction ID" a gateway starts from (octet 2 upwards within its star). The controller
// numbers its own transactions 1 to 999999 (wrapping), and a gateway's id grows by one per request
// answered (a handful per call), so each gateway starts in a block of 1000 ids of its own above
// the controller's range: no two senders of a star share an id, and tools that match replies to
// requests by id see every request answered.
std::int64_t first_transaction_id(const Star& /*star*/, int octet) {
    return 1000000 + 1000 * static_cast<std::int64_t>(octet);
}

// The scenario's text, whatever its size.
std::string star_text(const StarOptions& o) {
    const StarPlan p = plan_star(o);
    const int c = p.ticks_per_command;
    const int pairs = o.gateways / 2;
    // Rounded to the microsecond where that stays finite (ticks of 1e300 s do not).
    const auto microseconds = [](double seconds) {
        const double rounded = std::round(seconds * 1e6) / 1e6;
        return std::isfinite(rounded) ? rounded : seconds;
    };
    // Default length: one tick past the last answered release, rounded to the microsecond.
    const double ticks_end = (p.end_tick + 1.0) * o.tick;
    const double rounded = microseconds(ticks_end);
    const double duration = o.duration > 0.0 ? o.duration : std::max(rounded, p.end_tick * o.tick);
    std::string s;
    auto line = [&s](const std::string& text) {
        s += text;
        s += '\n';
    };
    const auto at = [&](int tick) {
        return "tick " + std::to_string(tick) + " (" + shortest(microseconds(tick * o.tick)) +
               " s)";
    };
    // A tick's time as the shortest decimal that the loader reads back as that tick.
    const auto seconds = [&o](int tick) {
        std::string text = seconds_of_tick(tick, o.tick);
        if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
        return text;
    };
    const Star first = star_of(o, 0);
    const std::string first_gw = first.gateway(2);
    const std::string last_name = first.gateway(o.gateways + 1);

    if (o.stars > 1) {
        const Star last = star_of(o, o.stars - 1);
        line("# " + std::to_string(o.stars) +
             " independent stars, each one controller, one hub and " +
             std::to_string(o.gateways) + " gateways (" + std::to_string(o.stars * o.gateways) +
             " gateways).");
        line("# Star k (k = 1 .. " + std::to_string(o.stars) + ") has its nodes named sKK-... (" +
             first.name("mgc") + " .. " + last.name("mgc") + ") and the subnet 10.0.(k - 1).0;");
        line("# in each star, as below for the first:");
    }
    line("# Star scenario: one controller (" + first.name("mgc") + ", " + first.address(1) +
         " on hub stream 0), one hub and " + std::to_string(o.gateways) + " gateways");
    line("# " + first_gw + " .. " + last_name + " (" + first.address(2) +
         " upwards: gateway " + first.subnet() + "k on hub stream k - 1),");
    line("# paired into " + std::to_string(pairs) + " call" + (pairs == 1 ? "" : "s") + " (" +
         first_gw + " calls " + first.gateway(3) +
         (pairs > 1 ? ", " + first.gateway(4) + " calls " + first.gateway(5) : "") +
         (pairs > 2 ? ", ..." : "") + ")" +
         (o.gateways % 2 != 0 ? "; " + last_name + " only registers." : "."));
    line("# Every node ticks every " + shortest(o.tick) + " s (tick n comes at n * " +
         shortest(o.tick) + " s); the [[call]] entries give each call's times");
    line("# in seconds, each a whole tick, and the loader turns them into the gateways' hook ticks.");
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
    line(quoted(attr::kControllerDebug) + " = 0");
    line(quoted(attr::kGatewayDebug) + " = 0");
    line(quoted(attr::kVoiceDebug) + " = 0");
    for (int k = 0; k < o.stars; ++k) {
        const Star star = star_of(o, k);
        line("");
        line("[[node]]");
        line("name = \"" + star.name("hub") + "\"");
        line("model = " + quoted(kHub));
        line("");
        line("[[node]]");
        line("name = \"" + star.name("mgc") + "\"");
        line("model = " + quoted(kController));
        line("interval = " + number(o.tick));
        line("[node.attributes]");
        line(quoted(attr::kControllerAddress) + " = \"" + star.address(1) + "\"");
        line(quoted(attr::kControllerUdpPort) + " = \"2944\"");
        for (int i = 0; i < o.gateways; ++i) {
            const int octet = i + 2;
            line("");
            line("[[node]]");
            line("name = \"" + star.gateway(octet) + "\"");
            line("model = " + quoted(kGateway));
            line("interval = " + number(o.tick));
            line("[node.attributes]");
            line(quoted(attr::kControllerAddress) + " = \"" + star.address(1) + "\"");
            line(quoted(attr::kControllerPort) + " = \"2944\"");
            line(quoted(attr::kGatewayAddress) + " = \"" + star.address(octet) + "\"");
            line(quoted(attr::kGatewayPort) + " = \"2944\"");
            line(quoted(attr::kTransactionId) + " = " +
                 std::to_string(first_transaction_id(star, octet)));
        }
        const auto link = [&](const std::string& node, int hub_stream) {
            line("");
            line("[[link]]");
            line("a = \"" + node + "\"");
            line("b = \"" + star.name("hub") + "\"");
            line("a_stream = 0");
            line("b_stream = " + std::to_string(hub_stream));
            line("data_rate = " + number(o.data_rate));
            line("delay = " + number(o.link_delay));
        };
        link(star.name("mgc"), 0);
        for (int i = 0; i < o.gateways; ++i) link(star.gateway(i + 2), i + 1);
        // Call k: gateway 2k + 2 calls gateway 2k + 3 (octets), in the window of call k.
        for (int pair = 0; pair < pairs; ++pair) {
            const int base = p.registration_end + pair * p.window;
            line("");
            line("[[call]]");
            line("from = \"" + star.gateway(2 * pair + 2) + "\"");
            line("to = \"" + star.gateway(2 * pair + 3) + "\"");
            line("at = " + seconds(base));
            line("answer = " + seconds(base + 6 * c));
            line("hang_up = " + seconds(base + p.talk_ticks));
        }
    }
    return s;
}

// The largest count from `low` (which fits) below the refused `high` for which the text fits the
// size that run and check read; the text's size grows with both counts.
int largest_fitting_count(StarOptions o, int StarOptions::*count, int low, int high) {
    while (high - low > 1) {
        const int mid = low + (high - low) / 2;
        o.*count = mid;
        (star_text(o).size() <= kMaxInputFileBytes ? low : high) = mid;
    }
    return low;
}

}  // namespace

std::string make_star_scenario(const StarOptions& o) {
    std::string text = star_text(o);
    if (text.size() <= kMaxInputFileBytes) return text;
    // Only many stars make a text this long (one star of 254 gateways is about 100 KB), so there
    // is always a fitting --stars, and usually a fitting --gateways.
    const int stars = largest_fitting_count(o, &StarOptions::stars, 1, o.stars);
    StarOptions fewest = o;
    fewest.gateways = 2;
    const bool gateways_can = star_text(fewest).size() <= kMaxInputFileBytes;
    const int gateways =
        gateways_can ? largest_fitting_count(o, &StarOptions::gateways, 2, o.gateways) : 0;
    throw std::invalid_argument(
        "--gateways " + std::to_string(o.gateways) + " --stars " + std::to_string(o.stars) +
        " make a scenario of " + std::to_string(text.size()) + " bytes, more than the " +
        std::to_string(kMaxInputFileBytes >> 20) + " MiB that run and check read: give at most " +
        "--stars " + std::to_string(stars) + " with --gateways " + std::to_string(o.gateways) +
        (gateways_can ? ", or at most --gateways " + std::to_string(gateways) + " with --stars " +
                            std::to_string(o.stars)
                      : ""));
}

}  // namespace kv
