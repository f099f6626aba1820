// The four fuzz entry functions.
#include "fuzz/fuzz_entries.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec/ip_address.h"
#include "codec/mgc_console.h"
#include "codec/mgc_ip_address.h"
#include "fuzz/call_network.h"
#include "scenario/scenario_loader.h"
#include "mg/megaco_mg_node.h"

namespace kv::fuzz {

namespace {

// Seconds the network runs on after the foreign text, so that what the text changed is used.
// The run is not cut at the last packet the text caused: what a text leaves in a model's state
// may show only at a later tick (a gateway's hook plan, the controller's timers), so a shorter
// run could miss a fault this one finds. A text a model cannot read ends the simulation, and the
// run stops there at once.
constexpr double kRunOn = 3.0;

// An exact-size, NUL-terminated heap copy of the bytes up to the first NUL.
std::unique_ptr<char[]> guarded_copy(const std::uint8_t* data, std::size_t size) {
    const auto* chars = reinterpret_cast<const char*>(data);
    const std::size_t length = size == 0 ? 0 : ::strnlen(chars, size);
    auto copy = std::make_unique_for_overwrite<char[]>(length + 1);
    std::memcpy(copy.get(), chars, length);
    copy[length] = '\0';
    return copy;
}

struct PhaseInput {
    CallPhase phase = CallPhase::Registered;
    bool debug = false;
    bool in_flight = false;
    std::string_view text;
};

PhaseInput split_phase(const std::uint8_t* data, std::size_t size) {
    PhaseInput in;
    if (size == 0) {
        return in;
    }
    in.phase = static_cast<CallPhase>(data[0] & 3);
    in.debug = (data[0] & 4) != 0;
    in.in_flight = (data[0] & 8) != 0;
    const auto* text = reinterpret_cast<const char*>(data + 1);
    in.text = std::string_view(text, ::strnlen(text, size - 1));
    return in;
}

// A call network brought into one phase once and kept at a checkpoint there, with the
// models' global trace switch as it was then.
struct PreparedPhase {
    std::unique_ptr<CallNetwork> net;
    int verbose = 0;
};

// The network of each (phase, debug, command in flight), prepared on first use: each input
// runs from the checkpoint and is rolled back afterwards, instead of replaying the call up to
// its phase every time.
CallNetwork& prepared(CallPhase phase, bool debug, bool in_flight) {
    // Never destroyed: the networks outlive every input, and the kernel's own statics that a
    // driver's teardown needs may already be gone at exit.
    using Phases = PreparedPhase[kCallPhases][2][2];
    static Phases& phases = *new Phases[1];
    PreparedPhase& p = phases[static_cast<int>(phase)][debug][in_flight];
    if (p.net == nullptr) {
        const int saved = VERBOSE;
        p.net = std::make_unique<CallNetwork>(debug);
        p.net->run_until(phase_time(phase, in_flight));
        p.net->checkpoint();
        p.verbose = VERBOSE;
        VERBOSE = saved;
    }
    VERBOSE = p.verbose;
    return *p.net;
}

int text_into_network(const std::uint8_t* data, std::size_t size, bool to_controller) {
    const PhaseInput in = split_phase(data, size);
    CallNetwork& net = prepared(in.phase, in.debug, to_controller && in.in_flight);
    const char* address = to_controller ? "10.0.0.1"
                          : in.phase == CallPhase::Ringing ? "10.0.0.3"
                                                           : "10.0.0.2";
    // The driver gives the model its own exact-size copy of the text (see fuzz_entries.h).
    net.inject(address, in.text);
    net.run_until(net.now() + kRunOn);
    net.rollback();
    VERBOSE = 0;
    return 0;
}

// The accepted shape, read independently: three dots, at least one character after each, parts
// of at most 15 characters, each part's value as atoi reads it, low 8 bits.
bool reference_address(std::string_view s, int* value) {
    *value = 0;
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t dot = s.find('.', from);
        if (dot == std::string_view::npos) {
            return false;
        }
        parts.push_back(s.substr(from, dot - from));
        from = dot + 1;
        if (from == s.size()) {
            return false;
        }
    }
    parts.push_back(s.substr(from));
    std::uint32_t result = 0;
    for (std::string_view part : parts) {
        if (part.size() > 15) {
            return false;
        }
        std::size_t i = 0;
        while (i < part.size() && (part[i] == ' ' || (part[i] >= '\t' && part[i] <= '\r'))) {
            ++i;
        }
        bool negative = false;
        if (i < part.size() && (part[i] == '+' || part[i] == '-')) {
            negative = part[i] == '-';
            ++i;
        }
        std::uint32_t octet = 0;
        for (; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i) {
            octet = (octet * 10 + static_cast<std::uint32_t>(part[i] - '0')) & 0xFFu;
        }
        if (negative) {
            octet = (0x100u - octet) & 0xFFu;
        }
        result = (result << 8) | octet;
    }
    *value = static_cast<int>(result);
    return true;
}

}  // namespace

int controller_input(const std::uint8_t* data, std::size_t size) {
    return text_into_network(data, size, true);
}

int gateway_input(const std::uint8_t* data, std::size_t size) {
    return text_into_network(data, size, false);
}

int address_input(const std::uint8_t* data, std::size_t size) {
    const std::unique_ptr<char[]> text = guarded_copy(data, size);
    int shared = -1;
    int gateway = -1;
    int controller = -1;
    int reference = -1;
    const bool shared_ok = ip_string_to_int(text.get(), &shared);
    const bool gateway_ok = MG_IPString2IPInt(text.get(), &gateway);
    VERBOSE = size > 0 && (data[0] & 1) != 0;  // the trace lines print the string too
    const bool controller_ok = ip_string_2_ip_int(text.get(), &controller);
    VERBOSE = 0;
    const bool reference_ok = reference_address(text.get(), &reference);
    if (shared_ok != gateway_ok || shared_ok != controller_ok || shared_ok != reference_ok ||
        shared != gateway || shared != controller || shared != reference ||
        (!shared_ok && shared != 0)) {
        std::fprintf(stderr, "address conversions disagree on \"%s\": %d/%d %d/%d %d/%d %d/%d\n",
                     text.get(), shared_ok, shared, gateway_ok, gateway, controller_ok,
                     controller, reference_ok, reference);
        std::abort();
    }
    return 0;
}

int scenario_input(const std::uint8_t* data, std::size_t size) {
    std::string_view document(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> overrides;
    constexpr std::string_view kSet = "--set ";
    while (document.starts_with(kSet)) {
        const std::size_t end = document.find('\n');
        const std::string_view line = document.substr(kSet.size(), end - kSet.size());
        overrides.emplace_back(line);
        document = end == std::string_view::npos ? std::string_view() : document.substr(end + 1);
    }
    // The document is read in place: the input buffer is exactly its size. Relative text_file
    // paths lead into a folder that does not exist.
    try {
        const kv::Scenario s =
            kv::load_scenario_text(document, "no-such-folder/fuzz.toml", overrides);
        (void)kv::check_scenario(s);
    } catch (const kv::ScenarioError& error) {
        (void)kv::format_scenario_error("fuzz.toml", error);
    }
    return 0;
}

Entry entry_named(std::string_view target) {
    if (target == "controller") return controller_input;
    if (target == "gateway") return gateway_input;
    if (target == "address") return address_input;
    if (target == "scenario") return scenario_input;
    return nullptr;
}

}  // namespace kv::fuzz
