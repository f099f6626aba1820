// A scenario run built: its processes from the nodes, its links joined to their ports, the
// output files opened and the observers sorted, then every process allocated.
#include "kernel/simulation_impl.h"

#include <cmath>
#include <map>

namespace kv {

using detail::in_quotes;
using detail::kEveryKind;
using detail::Impairment;
using detail::LinkPorts;

namespace {

// A hub can reach addresses ending in .1 to .255: output streams 0 to 254.
constexpr int kMaxStreams = 255;

}  // namespace

Simulation::Impl::Impl(const Scenario& scenario, const RunOptions& opts)
    : options(opts), scenario_file(scenario.file), seed(scenario.seed), link_specs(scenario.links) {
    // isfinite is needed beside the comparison, since a NaN is not below 0 and would pass it.
    if (!std::isfinite(scenario.duration) || scenario.duration < 0.0) {
        throw ScenarioError(0, "duration", "simulation duration must be a finite number >= 0");
    }
    end_time = scenario.duration;
    if (options.until) {
        if (!std::isfinite(*options.until) || *options.until < 0.0) {
            throw ScenarioError(0, "until", "--until must be a finite number >= 0");
        }
        // --until can only shorten the run: a duration of 100 ends at 30 with --until 30, and
        // still at 100 with --until 200.
        end_time = std::min(end_time, *options.until);
    }
    sim_attributes = scenario.sim_attributes;
    invocation.tracing = options.trace;
    wall_clock = options.wall_clock;

    // Nodes. The network's rules are the scenario's (scenario/network_check.h); what is checked
    // here guards the kernel's own tables and the event list's times (see simulation.h).
    std::map<std::string, int, std::less<>> index;
    bool needs_plugin = false;
    for (const NodeSpec& n : scenario.nodes) {
        // The value is the map's size before the insertion, so names get 0, 1, 2 in file order.
        // The later loop fills procs in the same order, which makes this number the node's index
        // there.
        if (!index.emplace(n.name, static_cast<int>(index.size())).second) {
            throw ScenarioError(n.line, "name",
                                "node name " + in_quotes(n.name) + " is used twice");
        }
        if (n.interval && (!std::isfinite(*n.interval) || *n.interval <= 0.0)) {
            throw ScenarioError(n.line, "interval",
                                "node " + in_quotes(n.name) + ": interval must be a number > 0");
        }
        const auto is_local = [&](const std::string& m) {
            for (const auto& [name, entry] : options.local_models) {
                if (name == m) {
                    return true;
                }
            }
            return false;
        };
        needs_plugin = needs_plugin || !is_local(n.model);
    }
    // The packet formats come with the plug-in, so it is loaded even when no node runs one of
    // its models (a test's own models build packets of its formats).
    {
        const std::filesystem::path path =
            options.plugin.empty() ? detail::default_plugin_path() : options.plugin;
        try {
            plugin = std::make_unique<detail::Plugin>(path);
        } catch (const std::runtime_error& e) {
            // A plug-in that fails to load is fatal only when some node's model is not local.
            // Otherwise the run goes on with plugin null, so later code must test it before use.
            if (needs_plugin) {
                throw ScenarioError(0, "plugin", e.what());
            }
        }
        if (plugin) {
            try {
                // Once the plug-in is loaded, a failure to read its formats ends the build even if
                // all models are local.
                use_formats(plugin->formats());
            } catch (const std::runtime_error& e) {
                throw ScenarioError(0, "plugin", plugin->path().string() + ": " + e.what());
            }
        }
    }
    for (const NodeSpec& n : scenario.nodes) {
        detail::Process p;
        p.name = n.name;
        p.attributes = n.attributes;
        {
            std::optional<ModelEntryPoints> entry;
            // Local models are searched first, so one with the same name as a plug-in model
            // replaces it.
            for (const auto& [name, local] : options.local_models) {
                if (name == n.model) {
                    entry = local;
                    break;
                }
            }
            if (!entry) {
                // plugin cannot be null here: a model that is not local set needs_plugin, and a
                // failed load has then already thrown.
                entry = plugin->find_model(n.model);
            }
            if (!entry) {
                throw ScenarioError(n.line, "model",
                                    "node " + in_quotes(n.name) + ": model " + in_quotes(n.model) +
                                        " is not a model of the plug-in " +
                                        plugin->path().string());
            }
            p.model = model_type(n.model, *entry);
        }
        // 0 stands for "no interval given"; a given one was checked above to be greater than 0.
        p.interval = n.interval.value_or(0.0);
        procs.push_back(std::move(p));
    }

    // Links: input streams of a node are numbered by its links in file order.
    std::vector<int> inputs(procs.size(), 0);
    for (const LinkSpec& l : scenario.links) {
        const auto a = index.find(l.a);
        if (a == index.end()) {
            throw ScenarioError(l.line, "a", "link to unknown node " + in_quotes(l.a));
        }
        const auto b = index.find(l.b);
        if (b == index.end()) {
            throw ScenarioError(l.line, "b", "link to unknown node " + in_quotes(l.b));
        }
        const std::string what = "link " + in_quotes(l.a) + "-" + in_quotes(l.b) + ": ";
        // Checked before join(), which sizes the port vector by this number and indexes with it.
        if (l.a_stream < 0 || l.a_stream >= kMaxStreams) {
            throw ScenarioError(l.line, "a_stream", what + "output stream must be 0 to 254");
        }
        if (l.b_stream < 0 || l.b_stream >= kMaxStreams) {
            throw ScenarioError(l.line, "b_stream", what + "output stream must be 0 to 254");
        }
        if (!std::isfinite(l.data_rate) || l.data_rate <= 0.0) {
            throw ScenarioError(l.line, "data_rate", what + "data_rate must be a number > 0");
        }
        if (!std::isfinite(l.delay) || l.delay < 0.0) {
            throw ScenarioError(l.line, "delay", what + "delay must be a number >= 0");
        }
        for (const auto& [key, value] :
             {std::pair{"jitter_ab", l.jitter_ab}, std::pair{"jitter_ba", l.jitter_ba}}) {
            if (!std::isfinite(value) || value < 0.0) {
                throw ScenarioError(l.line, key, what + key + " must be a number >= 0");
            }
        }
        // One bit per packet kind: bit 0 for "NONE", bit id + 1 for a format. "NONE" with the
        // format of id 2 gives 1 | 8 = 9. An empty list selects every kind.
        std::uint8_t kinds = l.impaired_formats.empty() ? kEveryKind : 0;
        for (const std::string& name : l.impaired_formats) {
            if (name == "NONE") {
                kinds |= 1u;
            } else if (const detail::PacketFormat* f = packet_formats.find(name)) {
                kinds |= static_cast<std::uint8_t>(1u << (f->id + 1));
            } else {
                throw ScenarioError(l.line, "impairs",
                                    what + "impaired packets of unknown format " + in_quotes(name));
            }
        }
        // One random stream per direction, numbered by the link's place in the file.
        const auto impairment = [&](double loss, double jitter, int direction) {
            // -1 marks a direction without loss or jitter; otherwise the result is an index into
            // impairments, which stays valid as that vector grows.
            if (loss <= 0.0 && jitter <= 0.0) return -1;
            // The third link has two before it, so its directions use streams 4 and 5. An
            // unimpaired direction leaves its number unused, so impairing one link does not shift
            // the random streams of the others. Both calls must come before this link is added to
            // link_ports.
            const auto stream = 2 * static_cast<std::uint64_t>(link_ports.size()) +
                                static_cast<std::uint64_t>(direction);
            impairments.push_back(
                Impairment{loss, jitter, Xoshiro256::for_stream(seed, stream), kinds, 0, 0});
            return static_cast<int>(impairments.size()) - 1;
        };
        const int ab = impairment(l.loss_ab, l.jitter_ab, 0);
        const int ba = impairment(l.loss_ba, l.jitter_ba, 1);
        link_ports.push_back(LinkPorts{a->second, l.a_stream, b->second, l.b_stream, ab, ba});
        // Gives the sender's output port its destination and the input stream there. Output
        // streams may be sparse: using stream 3 first creates ports 0 to 3, and the unused ones
        // keep a negative dest, which is how a second link on the same stream is told apart.
        const auto join = [&](int from, int stream, int to, const char* key, int impaired) {
            auto& out = procs[from].out;
            if (static_cast<int>(out.size()) <= stream) {
                out.resize(static_cast<std::size_t>(stream) + 1);
            }
            if (out[stream].dest >= 0) {
                throw ScenarioError(l.line, key,
                                    what + "output stream " + std::to_string(stream) + " of " +
                                        procs[from].name + " already feeds another link");
            }
            out[stream] = detail::OutPort{to, inputs[to], l.data_rate, l.delay, 0.0, 0, impaired};
        };
        join(a->second, l.a_stream, b->second, "a_stream", ab);
        join(b->second, l.b_stream, a->second, "b_stream", ba);
        // Counted only after both joins, since the second one still reads the input number of node
        // a. A node on the first and third links of the file receives on input streams 0 and 1.
        ++inputs[a->second];
        ++inputs[b->second];
    }
    std::size_t port_count = 0;
    for (const detail::Process& p : procs) {
        port_count += p.out.size();
    }
    // The spans below point into all_ports, so its whole size is reserved first: a reallocation
    // while filling would leave the earlier spans dangling.
    all_ports.reserve(port_count);
    port_spans.reserve(procs.size());
    for (detail::Process& p : procs) {
        // Taken before the insertion, so the span starts where this process's ports will land.
        // With 1 and 3 ports, the first two spans start at 0 and 1. Spans are in the order of
        // procs.
        port_spans.push_back(PortSpan{all_ports.data() + all_ports.size(),
                                      static_cast<std::uint32_t>(p.out.size())});
        all_ports.insert(all_ports.end(), p.out.begin(), p.out.end());
        // The ports now live in all_ports; a change made to p.out from here on would not reach
        // them.
        p.out.clear();
        p.out.shrink_to_fit();
    }

    open_outputs();
    sort_observers();
    // Set ahead of the allocation loop, so that it already holds when the models' own code first
    // runs.
    invocation.stat_writes_seen = stats_out != nullptr || !stat_observers.empty();

    // Processes: init once per model, then alloc, in node order.
    for (std::size_t i = 0; i < procs.size(); ++i) {
        allocate(static_cast<int>(i));
    }
}

Simulation::Simulation(const Scenario& scenario, const RunOptions& options)
    : impl_(std::make_unique<Impl>(scenario, options)) {}

// Defined here, where Impl is a complete type, as unique_ptr needs in order to delete it.
Simulation::~Simulation() = default;

}  // namespace kv
