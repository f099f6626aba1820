// The fuzz entry functions of the two model targets: a message text into the call network.
#include <cstring>
#include <memory>
#include <string_view>

#include "mgc/mgc_console.h"
#include "fuzz/call_network.h"
#include "fuzz/fuzz_entries.h"

namespace kv::fuzz {

namespace {

// Seconds the network runs on after the foreign text, so that what the text changed is used.
// The run is not cut at the last packet the text caused: what a text leaves in a model's state
// may show only at a later tick (a gateway's hook plan, the controller's timers), so a shorter
// run could miss a fault this one finds. Nor does it stop when the network's state meets that of
// the untouched continuation from the checkpoint: measured, no text a model reads brings it back
// within the run-on (docs/developing.md, "Fuzzing"). A text a model cannot read ends the
// simulation, and the run stops there at once.
constexpr double kRunOn = 3.0;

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

}  // namespace

int controller_input(const std::uint8_t* data, std::size_t size) {
    return text_into_network(data, size, true);
}

int gateway_input(const std::uint8_t* data, std::size_t size) {
    return text_into_network(data, size, false);
}

}  // namespace kv::fuzz
