// A scenario as the loader hands it to the kernel: the simulation, its nodes and its links.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernel/attr_value.h"

namespace kv {

// Where an attribute's value came from, for messages about it: the line of its key in the file
// (or of the scenario entry that produced it), or the --set override that gave it (line 0).
// An attribute that a [[call]] key produced records the call and the key as written, so that
// messages can speak of what the user wrote ("call 1 (line 93): at = 0.04 s"): the value written
// is base + ticks x interval seconds, where base is 0 for a time counted from the start of the run
// and the time the key counts from for a relative key.
struct CallKeySource {
    int call = 0;          // the call's number, from 1 in file order
    int call_line = 0;     // line of its [[call]] table
    std::string key;       // the key as written: "at", "answer", "hang_up", "flash", ...
    double written = 0.0;  // the value written, seconds
    double base = 0.0;     // seconds the value counts from (0: from the start of the run)
    double interval = 0.0; // the acting gateway's interval, seconds
};

struct AttrSource {
    int line = 0;
    std::string set_by;  // "KEY=VALUE" of the override; empty when the file gave it
    std::optional<CallKeySource> call;  // when a [[call]] key produced it
};
using AttrSources = std::map<std::string, AttrSource, std::less<>>;

// One timed send of a script node, as the loader reads it. The kernel does not read these: the
// script model reads its sends as attributes, which the scenario library adds to the node
// (scenario/script_sends.h) before the kernel sees the scenario.
struct ScriptSend {
    double at = 0.0;
    std::string to;    // dotted destination address
    std::string text;  // the message text (from `text` or read from `text_file`)
    int line = 0;
};

struct NodeSpec {
    std::string name;
    std::string model;                // the model the node runs
    std::optional<double> interval;   // period of regular interrupts; none when absent
    AttrMap attributes;
    AttrSources attribute_sources;    // per attribute; an attribute without one has line 0
    std::vector<ScriptSend> sends;    // script nodes only; not read by the kernel
    int line = 0;                     // line of the [[node]] table in the file
};

// A duplex point-to-point link: what a sends on a_stream arrives at b, and what b sends on
// b_stream arrives at a. Input streams of a node are numbered by its links in file order.
struct LinkSpec {
    std::string a;
    std::string b;
    int a_stream = 0;
    int b_stream = 0;
    double data_rate = 10e6;  // bits per second
    double delay = 0.001;     // propagation delay, seconds
    // Impairments per direction (ab: what a sends to b; ba: what b sends to a). loss: the
    // probability that a packet is lost (0 to 1); jitter: the bound of a uniform extra delay per
    // packet, seconds. 0 keeps the direction perfect and draws no random numbers.
    double loss_ab = 0.0;
    double loss_ba = 0.0;
    double jitter_ab = 0.0;
    double jitter_ba = 0.0;
    // The packets that loss and jitter apply to, named by the format of the innermost packet a
    // sent packet carries (the sent packet itself when it carries none): a format's name, or
    // "NONE" for an unformatted payload. Empty: every packet. Delay and data rate apply to every
    // packet. A packet the link does not impair draws no random numbers, so a direction's draws
    // are those of its impaired packets in the order they are sent.
    std::vector<std::string> impaired_formats{};
    std::string impaired_kind{};  // what the scenario calls those packets ("voice"), for messages
    int line = 0;
};

struct Scenario {
    std::filesystem::path file;  // the file it was read from (for messages and relative paths)
    double duration = 0.0;       // simulated seconds
    std::uint64_t seed = 1;      // seed of the link impairments' random streams (kDefaultSeed)
    AttrMap sim_attributes;
    AttrSources sim_attribute_sources;
    int simulation_line = 0;     // line of the [simulation] table
    std::vector<NodeSpec> nodes;
    std::vector<LinkSpec> links;
    std::vector<std::filesystem::path> text_files;  // every text_file read, as opened
};

// A scenario that cannot run: where (line 0 when unknown), which key, and what is wrong. The
// runner prints it as "FILE:LINE: MESSAGE" and exits with status 1.
struct ScenarioError : std::runtime_error {
    ScenarioError(int line_, std::string key_, const std::string& message)
        : std::runtime_error(message), line(line_), key(std::move(key_)) {}
    int line;
    std::string key;
};

}  // namespace kv
