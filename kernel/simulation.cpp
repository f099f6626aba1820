// A scenario run: processes and links built from the scenario, the event loop, self interrupts
// and the run's output files.
#include "kernel/simulation.h"

#include <array>
#include <bit>
#include <limits>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "kernel/csv.h"
#include "kernel/event_list.h"
#include "kernel/kernel_core.h"
#include "kernel/dotted_address.h"
#include "kernel/output_file.h"
#include "kernel/plugin.h"
#include "kernel/random.h"
#include "kernel/stop_request.h"

namespace kv {

namespace {

// A hub can reach addresses ending in .1 to .255: output streams 0 to 254.
constexpr int kMaxStreams = 255;
// Events before the zero-time bound whose nodes the report names.
constexpr std::uint64_t kLoopWitnesses = 256;

std::string in_quotes(std::string_view s) {
    return "\"" + std::string(s) + "\"";
}

// "1 message", "2 messages": the plural only where the count is not one.
std::string count_of(std::uint64_t count, std::string_view noun) {
    return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

// Output times and values are written with std::to_chars, which gives exactly what printf gives
// for the same format ("%.9f", "%.15g") and is several times faster.
char* put_time(char* first, char* last, double t) {
    return std::to_chars(first, last, t, std::chars_format::fixed, 9).ptr;
}

void put_time(std::string& out, double t) {
    char buf[400];  // room for the largest finite double in fixed notation
    out.append(buf, put_time(buf, buf + sizeof buf, t));
}

constexpr std::uint64_t kFnvOffset = 1469598103934665603ULL;
constexpr std::uint64_t kFnvPrime = 1099511628211ULL;

inline void fnv(std::uint64_t& h, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        h ^= (v >> (8 * i)) & 0xff;
        h *= kFnvPrime;
    }
}

}  // namespace

namespace {

// The kind of a packet for a link's impairments: the slot of the innermost packet it carries
// (0: an unformatted payload, format id + 1 otherwise), as a bit of an Impairment's `kinds`.
constexpr std::uint8_t kEveryKind = (1u << (detail::kMaxFormats + 1)) - 1;
static_assert(detail::kMaxFormats + 1 <= 8);

inline std::uint8_t kind_of(const Packet* pk) {
    while (const Packet* inner = detail::packet_inner(pk)) {
        pk = inner;
    }
    return static_cast<std::uint8_t>(1u << (pk->format_id + 1));
}

// Loss and jitter of one impaired link direction, with its own random stream.
struct Impairment {
    double loss = 0.0;
    double jitter = 0.0;
    Xoshiro256 rng;
    std::uint8_t kinds = kEveryKind;  // the packets it applies to
    std::uint64_t lost = 0;
    std::uint64_t impaired = 0;  // packets it applied to, counted when kinds is not every kind
};

// Where a link's two directions live, for the counts at the end.
struct LinkPorts {
    int a_proc, a_stream, b_proc, b_stream;
    int ab, ba;  // impairment records, -1: perfect
};

}  // namespace

struct Simulation::Impl final : detail::Kernel {
    const RunOptions options;
    std::filesystem::path scenario_file;
    double end_time = 0.0;
    std::unique_ptr<detail::Plugin> plugin;
    std::uint64_t seed = kDefaultSeed;
    std::vector<LinkSpec> link_specs;
    std::vector<LinkPorts> link_ports;
    std::vector<Impairment> impairments;
    // Each process's output ports, densely (a send reads this and the port, not the process);
    // made once the links are joined, after which no process or port is added. The ports of all
    // processes lie in one array in process order (they move there from the processes), so that
    // the sends of processes that run one after the other read neighbouring memory.
    struct PortSpan {
        detail::OutPort* first;
        std::uint32_t count;
    };
    std::vector<PortSpan> port_spans;
    std::vector<detail::OutPort> all_ports;
    detail::EventList events;
    std::unique_ptr<detail::OutputFile> stats_out;
    std::unique_ptr<detail::OutputFile> messages_out;
    std::unique_ptr<detail::OutputFile> trace_out;
    std::uint64_t logged_packets = 0;  // lines of the messages file, the packet ids given
    std::string line;  // reused output line
    std::vector<std::string> stat_columns;  // ",node,statistic," of each statistic, when written
    bool ran = false;
    // The observers sorted by the calls they take (RunObserver::observes), once at construction.
    std::vector<RunObserver*> message_observers;
    std::vector<RunObserver*> carried_observers;
    std::vector<RunObserver*> carried_arrival_observers;
    std::vector<RunObserver*> other_observers;
    std::vector<RunObserver*> stat_observers;
    std::vector<RunObserver*> event_observers;
    std::vector<RunObserver*> loss_observers;
    std::vector<std::uint64_t> carried_received;  // per node, counted while observed
    std::vector<std::uint8_t> carried_taken_at;   // per node: some observer takes carried there
    // By format id + 1 (0: unformatted, never carried): 1 when a packet of that format carried
    // inside another is a Carried delivery (some observer takes it as one), 0: Other.
    std::array<std::uint8_t, detail::kMaxFormats + 1> carried_slot{};

    // By format id + 1: the format's packet field, -1 if none (for fetching inner packets ahead).
    const std::int8_t* packet_fields = packet_formats.packet_fields();

    Impl(const Scenario& scenario, const RunOptions& opts);
    ~Impl() override {
        if (!ran) {
            terminate_all();
        }
        release_all();  // before the plug-in (free procedures) is unloaded
    }

    void on_send(Packet* pk, int out_strm) override;
    void send_unconnected(Packet* pk, int out_strm);
    bool impair(const detail::OutPort& port, Packet* pk, double* arrival);
    void on_stat_write(int stat, double value) override;
    void report(std::string_view text) override {
        if (options.report_sink) {
            options.report_sink(text);
        } else {
            detail::Kernel::report(text);
        }
    }
    void trace(std::string_view text) override {
        if (trace_out) {
            trace_out->write(text);
            trace_out->write("\n");
        } else {
            detail::Kernel::trace(text);
        }
    }

    void log_delivery(const Packet* pk, int proc, int stream, bool lost = false);
    void observe_delivery(const Packet* pk, const Packet* inner, int proc, int stream);
    bool is_carried(const Packet* inner) const {
        return inner != nullptr &&
               carried_slot[static_cast<std::size_t>(inner->format_id + 1)] != 0;
    }
    void observe_carried(const Packet* pk, const Packet* inner, int proc, int stream);
    void observe_carried_delivery(const Packet* pk, const Packet* inner, int proc, int stream);
    void fill_delivery(Delivery& d, const Packet* pk, const Packet* inner, const char* text,
                       bool carried, int proc, int stream) const;
    void observe_loss(const Packet* pk, int proc, int stream);
    bool observe_events(std::uint64_t executed);
    bool on_schedule_self(double time, int code) override;
    RunResult run();

    enum class LoopEnd { Reached, ZeroTimeLoop, Stopped, ObserverStopped };
    // The fields of a process an event reads (no process ends or changes them during the loop).
    struct HotProcess {
        void (*step)();
        void* block;
        double interval;
    };
    static constexpr std::size_t kLine = 64;
    // At most the first 1 KiB of a state block is prefetched.
    static constexpr std::size_t kPrefetchBytes = 1024;
    void prefetch_ahead(const std::vector<HotProcess>& hot) const;
    // The event loop; Observed: with the fingerprint, the message log and the observers (the
    // lean instance, for a run that nothing watches, has none of their checks).
    template <bool Observed>
    LoopEnd run_loop();
    void drop_unread();
    void requeue(const detail::Event& e);
    bool witness_zero_time_loop(const detail::Event& e, std::uint64_t at_instant,
                                std::uint64_t from, std::uint64_t limit);
    void report_zero_time_loop();
    std::uint64_t loop_executed = 0;
    std::uint64_t loop_hash = 0;
    std::vector<bool> loop_nodes;  // nodes among the last events of a zero-time loop
};

Simulation::Impl::Impl(const Scenario& scenario, const RunOptions& opts)
    : options(opts), scenario_file(scenario.file), seed(scenario.seed), link_specs(scenario.links) {
    if (!std::isfinite(scenario.duration) || scenario.duration < 0.0) {
        throw ScenarioError(0, "duration", "simulation duration must be a finite number >= 0");
    }
    end_time = scenario.duration;
    if (options.until) {
        if (!std::isfinite(*options.until) || *options.until < 0.0) {
            throw ScenarioError(0, "until", "--until must be a finite number >= 0");
        }
        end_time = std::min(end_time, *options.until);
    }
    sim_attributes = scenario.sim_attributes;
    tracing = options.trace;
    wall_clock = options.wall_clock;

    // Nodes. The network's rules are the scenario's (scenario/network_check.h); what is checked
    // here guards the kernel's own tables and the event list's times (see simulation.h).
    std::map<std::string, int, std::less<>> index;
    bool needs_plugin = false;
    for (const NodeSpec& n : scenario.nodes) {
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
        if (n.model != "script") {
            needs_plugin = needs_plugin || !is_local(n.model);
        }
        needs_plugin = needs_plugin || (n.model == "script" && !is_local(n.model));
    }
    // The packet formats come with the plug-in, so it is loaded even when no node runs one of
    // its models (a test's own models build packets of its formats).
    {
        const std::filesystem::path path =
            options.plugin.empty() ? detail::default_plugin_path() : options.plugin;
        try {
            plugin = std::make_unique<detail::Plugin>(path);
        } catch (const std::runtime_error& e) {
            if (needs_plugin) {
                throw ScenarioError(0, "plugin", e.what());
            }
        }
        if (plugin) {
            try {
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
        if (n.model == "script") {
            // The script model reads its sends as attributes (script/script_node.h).
            p.attributes.insert_or_assign("send count", static_cast<std::int64_t>(n.sends.size()));
            for (std::size_t k = 0; k < n.sends.size(); ++k) {
                const ScriptSend& send = n.sends[k];
                if (!std::isfinite(send.at) || send.at < 0.0) {
                    throw ScenarioError(send.line, "at",
                                        "node " + in_quotes(n.name) + ": send time must be >= 0");
                }
                int dest = 0;
                if (!detail::parse_dotted_address(send.to, &dest)) {
                    throw ScenarioError(send.line, "to",
                                        "node " + in_quotes(n.name) + ": " + in_quotes(send.to) +
                                            " is not a dotted address such as \"10.0.0.2\"");
                }
                const std::string key = "send " + std::to_string(k) + " ";
                p.attributes.insert_or_assign(key + "at", send.at);
                p.attributes.insert_or_assign(key + "address", static_cast<std::int64_t>(dest));
                p.attributes.insert_or_assign(key + "text", send.text);
            }
        }
        {
            std::optional<ModelEntryPoints> entry;
            for (const auto& [name, local] : options.local_models) {
                if (name == n.model) {
                    entry = local;
                    break;
                }
            }
            if (!entry) {
                entry = plugin->find_model(n.model);
            }
            if (!entry) {
                throw ScenarioError(n.line, "model",
                                    "node " + in_quotes(n.name) + ": model " + in_quotes(n.model) +
                                        " is neither \"script\" nor a model of the plug-in " +
                                        plugin->path().string());
            }
            p.model = model_type(n.model, *entry);
        }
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
            if (loss <= 0.0 && jitter <= 0.0) return -1;
            const auto stream = 2 * static_cast<std::uint64_t>(link_ports.size()) +
                                static_cast<std::uint64_t>(direction);
            impairments.push_back(
                Impairment{loss, jitter, Xoshiro256::for_stream(seed, stream), kinds, 0, 0});
            return static_cast<int>(impairments.size()) - 1;
        };
        const int ab = impairment(l.loss_ab, l.jitter_ab, 0);
        const int ba = impairment(l.loss_ba, l.jitter_ba, 1);
        link_ports.push_back(LinkPorts{a->second, l.a_stream, b->second, l.b_stream, ab, ba});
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
        ++inputs[a->second];
        ++inputs[b->second];
    }
    std::size_t port_count = 0;
    for (const detail::Process& p : procs) {
        port_count += p.out.size();
    }
    all_ports.reserve(port_count);
    port_spans.reserve(procs.size());
    for (detail::Process& p : procs) {
        port_spans.push_back(PortSpan{all_ports.data() + all_ports.size(),
                                      static_cast<std::uint32_t>(p.out.size())});
        all_ports.insert(all_ports.end(), p.out.begin(), p.out.end());
        p.out.clear();
        p.out.shrink_to_fit();
    }

    // Output files.
    try {
        if (options.stats_file) {
            stats_out = std::make_unique<detail::OutputFile>(*options.stats_file);
            stats_out->write("time,node,statistic,value\n");
        }
        if (options.messages_file) {
            messages_out = std::make_unique<detail::OutputFile>(*options.messages_file);
        }
        if (options.trace && options.trace_file) {
            trace_out = std::make_unique<detail::OutputFile>(*options.trace_file);
            trace_out->write("# kestrelvox run of " + scenario_file.string() + ", seed " +
                             std::to_string(seed) + "\n");
        }
    } catch (const std::runtime_error& e) {
        throw OutputError(e.what());
    }

    const PacketFormats formats(packet_formats);
    for (RunObserver* o : options.observers) {
        o->on_formats(formats);
    }
    for (RunObserver* o : options.observers) {
        const std::uint32_t takes = o->observes();
        const std::pair<std::uint32_t, std::vector<RunObserver*>*> lists[] = {
            {kObserveMessages, &message_observers}, {kObserveCarried, &carried_observers},
            {kObserveOther, &other_observers},       {kObserveStatWrites, &stat_observers},
            {kObserveEvents, &event_observers}, {kObserveLosses, &loss_observers},
            {kObserveCarriedArrivals, &carried_arrival_observers}};
        for (const auto& [flag, list] : lists) {
            if ((takes & flag) != 0) {
                list->push_back(o);
            }
        }
    }
    if (!options.observers.empty()) {
        carried_received.assign(procs.size(), 0);
        carried_taken_at.assign(procs.size(), 0);
        for (std::size_t i = 0; i < procs.size(); ++i) {
            for (const auto* list : {&carried_observers, &carried_arrival_observers}) {
                for (const RunObserver* o : *list) {
                    carried_taken_at[i] |= o->takes_carried_at(static_cast<int>(i)) ? 1 : 0;
                }
            }
        }
        for (std::size_t id = 0; id < packet_formats.size(); ++id) {
            for (const RunObserver* o : options.observers) {
                carried_slot[id + 1] |= o->takes_carried(static_cast<int>(id)) ? 1 : 0;
            }
        }
    }
    stat_writes_seen = stats_out != nullptr || !stat_observers.empty();

    // Processes: init once per model, then alloc, in node order.
    for (std::size_t i = 0; i < procs.size(); ++i) {
        allocate(static_cast<int>(i));
    }
}

// The rare cases of a send apart, so that the common one needs no frame of its own.
[[gnu::noinline]] void Simulation::Impl::send_unconnected(Packet* pk, int out_strm) {
    ++unconnected_sends;
    if (!loss_observers.empty()) {
        observe_loss(pk, -1, -1);
    }
    report("kestrelvox: " + format_time() + ": node " + in_quotes(procs[cur_proc].name) +
           " sent a packet on output stream " + std::to_string(out_strm) +
           ", which has no link; the packet is released");
    pool.destroy(pk);
}

[[gnu::noinline]] bool Simulation::Impl::impair(const detail::OutPort& port, Packet* pk,
                                                double* arrival) {
    Impairment& imp = impairments[port.impairment];
    if (imp.kinds != kEveryKind) {
        if ((imp.kinds & kind_of(pk)) == 0) {
            return true;  // not a packet this direction impairs: no draw
        }
        ++imp.impaired;
    }
    if (imp.loss > 0.0 && imp.rng.bernoulli(imp.loss)) {
        ++imp.lost;
        if (!loss_observers.empty()) {
            observe_loss(pk, port.dest, port.dest_stream);
        }
        if (messages_out) {
            log_delivery(pk, port.dest, port.dest_stream, true);
        }
        pool.destroy(pk);
        return false;
    }
    if (imp.jitter > 0.0) {
        *arrival += imp.rng.uniform(imp.jitter);
    }
    return true;
}

void Simulation::Impl::on_send(Packet* pk, int out_strm) {
    const PortSpan& ports = port_spans[static_cast<std::size_t>(cur_proc)];
    if (static_cast<std::uint32_t>(out_strm) >= ports.count || ports.first[out_strm].dest < 0) {
        send_unconnected(pk, out_strm);
        return;
    }
    detail::OutPort& port = ports.first[out_strm];
    const double start = std::max(now, port.busy_until);
    const std::int64_t bits = detail::packet_total_bits(pk);
    if (bits != port.last_bits) {
        port.last_bits = bits;
        port.last_transmission = static_cast<double>(bits) / port.data_rate;
    }
    port.busy_until = start + port.last_transmission;
    ++port.sent;
    double arrival = port.busy_until + port.delay;
    if (port.impairment >= 0 && !impair(port, pk, &arrival)) {
        return;  // lost
    }
    detail::Event e{};
    e.time = arrival;
    e.proc = static_cast<std::uint32_t>(port.dest);
    e.type = OPC_INTRPT_STRM;
    e.stream = static_cast<std::int16_t>(port.dest_stream);
    e.pk = pk;
    events.push(e);
}

void Simulation::Impl::on_stat_write(int stat, double value) {
    for (RunObserver* o : stat_observers) {
        o->on_stat_write(now, stat, stats[stat].node, stat_names[stat], value);
    }
    if (!stats_out) {
        return;
    }
    const auto index = static_cast<std::size_t>(stat);
    if (index >= stat_columns.size()) {
        stat_columns.resize(stats.size());
    }
    std::string& columns = stat_columns[index];
    if (columns.empty()) {
        columns = ",";
        append_csv_field(columns, procs[stats[index].node].name);
        columns += ',';
        append_csv_field(columns, stat_names[index]);
        columns += ',';
    }
    line.clear();
    put_time(line, now);
    line += columns;
    char buf[32];
    line.append(buf, std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15).ptr);
    line += '\n';
    stats_out->write(line);
}

void Simulation::Impl::log_delivery(const Packet* pk, int proc, int stream, bool lost) {
    line.clear();
    line += "{\"packet\":";
    char id[24];
    line.append(id, std::to_chars(id, id + sizeof id, ++logged_packets).ptr);
    line += ",\"send_time\":";
    put_time(line, pk->send_time);
    line += ",\"arrival_time\":";
    if (lost) {
        line += "null";
    } else {
        put_time(line, now);
    }
    line += ",\"from\":\"";
    if (pk->from_node >= 0) {
        detail::append_json_escaped(line, procs[pk->from_node].name);
    }
    line += "\",\"to\":\"";
    detail::append_json_escaped(line, procs[proc].name);
    line += "\",\"in_stream\":";
    line += std::to_string(stream);
    const Packet* inner = detail::packet_inner(pk);
    line += ",\"format\":\"";
    line += pk->format != nullptr ? pk->format->name : "NONE";
    line += "\",\"inner_format\":";
    if (inner != nullptr) {
        line += "\"";
        line += inner->format != nullptr ? inner->format->name : "NONE";
        line += "\"";
    } else {
        line += "null";
    }
    line += ",\"size_bits\":";
    line += std::to_string(detail::packet_total_bits(pk));
    if (const char* text = detail::packet_message_text(inner)) {
        line += ",\"text\":\"";
        detail::append_json_escaped(line, text);
        line += "\"";
    }
    if (lost) {
        line += ",\"lost\":true";
    }
    line += "}\n";
    messages_out->write(line);
}

// The run loop has counted a carried packet already and calls this for one only when someone
// takes it.
void Simulation::Impl::observe_delivery(const Packet* pk, const Packet* inner, int proc,
                                        int stream) {
    const bool carried = is_carried(inner);
    const char* text = carried ? nullptr : detail::packet_message_text(inner);
    const std::vector<RunObserver*>& takers =
        text != nullptr ? message_observers : carried ? carried_observers : other_observers;
    if (takers.empty()) {
        return;
    }
    Delivery d;
    fill_delivery(d, pk, inner, text, carried, proc, stream);
    for (RunObserver* o : takers) {
        o->on_delivery(d);
    }
}

// A carried packet to a node some observer takes it at: the lean arrival for those that take it
// (inline in the run loop), the whole delivery for those that take that.
[[gnu::always_inline]] inline void Simulation::Impl::observe_carried(const Packet* pk,
                                                                     const Packet* inner, int proc,
                                                                     int stream) {
    if (!carried_arrival_observers.empty()) {
        CarriedArrival a;
        a.arrival_time = now;
        a.origin = inner->from_node;
        a.to = proc;
        a.carried = PacketView(inner);
        for (RunObserver* o : carried_arrival_observers) {
            o->on_carried_arrival(a);
        }
    }
    if (!carried_observers.empty()) {
        observe_carried_delivery(pk, inner, proc, stream);
    }
}

[[gnu::noinline]] void Simulation::Impl::observe_carried_delivery(const Packet* pk,
                                                                  const Packet* inner, int proc,
                                                                  int stream) {
    Delivery d;
    fill_delivery(d, pk, inner, nullptr, true, proc, stream);
    for (RunObserver* o : carried_observers) {
        o->on_delivery(d);
    }
}

void Simulation::Impl::fill_delivery(Delivery& d, const Packet* pk, const Packet* inner,
                                     const char* text, bool carried, int proc, int stream) const {
    d.send_time = pk->send_time;
    d.arrival_time = now;  // the caller of a loss overwrites it
    d.from = pk->from_node;
    d.to = proc;
    d.in_stream = stream;
    d.size_bits = detail::packet_total_bits(pk);
    d.packet = pk;
    d.outer = PacketView(pk);
    d.inner = PacketView(inner);
    if (text != nullptr) {
        d.kind = DeliveryKind::Message;
        d.text = text;
    } else if (carried) {
        // The carried packet keeps its first sender (the run loop notes it at its first
        // delivery); on its first hop that is the outer packet's sender.
        d.origin = inner->from_node >= 0 ? inner->from_node : pk->from_node;
        d.kind = DeliveryKind::Carried;
        d.inner_size_bits = detail::packet_total_bits(inner);
    }
}

[[gnu::noinline]] void Simulation::Impl::observe_loss(const Packet* pk, int proc, int stream) {
    const Packet* inner = detail::packet_inner(pk);
    const bool carried = is_carried(inner);
    const char* text = carried ? nullptr : detail::packet_message_text(inner);
    Delivery d;
    fill_delivery(d, pk, inner, text, carried, proc, stream);
    d.arrival_time = std::numeric_limits<double>::quiet_NaN();
    for (RunObserver* o : loss_observers) {
        o->on_loss(d);
    }
}

bool Simulation::Impl::on_schedule_self(double time, int code) {
    detail::Event e{};
    e.time = time;
    e.proc = static_cast<std::uint32_t>(cur_proc);
    e.type = OPC_INTRPT_SELF;
    e.stream = -1;
    e.k = static_cast<std::uint64_t>(static_cast<std::uint32_t>(code));
    events.push(e);
    return true;
}

// Out of the run loop's line: the periodic call with the event count. True when an observer
// asks the run to stop here.
[[gnu::noinline]] bool Simulation::Impl::observe_events(std::uint64_t executed) {
    bool stop = false;
    for (RunObserver* o : event_observers) {
        o->on_events(now, executed);
        stop = o->stop_requested() || stop;
    }
    return stop;
}

// With thousands of processes, what an event touches (the process's state block, the arrived
// packet and the packet inside it) is rarely still in the caches from the process's last event,
// and the events of one time run in a known order: the bucket of the next event holds the ones
// after it. While an event runs, the state block and the arrived packet of the third event after
// it are fetched, and the inner packet of the second (whose outer packet was fetched while the
// event before ran). Prefetching never faults and changes nothing the models see.
[[gnu::always_inline]] inline void Simulation::Impl::prefetch_ahead(
    const std::vector<HotProcess>& hot) const {
    const std::span<const detail::Event> next = events.following();  // next[0] runs next
    if (next.size() > 2) {
        const detail::Event& a = next[2];
        const char* line = static_cast<const char*>(hot[a.proc].block);
        // Every other line of the block's first kPrefetchBytes: the second-level cache's
        // adjacent-line prefetch brings the line beside each. Unrolled: no loop on the hot path.
#pragma GCC unroll 8
        for (std::size_t offset = 0; offset < kPrefetchBytes; offset += 2 * kLine) {
            __builtin_prefetch(line + offset, 1);
        }
        if (a.type == OPC_INTRPT_STRM) {
            __builtin_prefetch(a.pk, 1);
        }
    }
    if (next.size() > 1) {
        const detail::Event& a = next[1];
        // A packet whose packet field holds an inner packet.
        const int field = a.type == OPC_INTRPT_STRM ? packet_fields[a.pk->format_id + 1] : -1;
        if (field >= 0 && (a.pk->set_mask & (1u << field)) != 0) {
            const char* inner = reinterpret_cast<const char*>(a.pk->fields[field].pk);
            __builtin_prefetch(inner, 1);
            __builtin_prefetch(inner + kLine, 1);
        }
    }
}

// One event of a regular interrupt schedules the node's next one at (k + 1) x interval, computed
// from its ordinal so that ticks never drift. A tick that lands past the end only through
// rounding (0.1 x 7 is 0.7000000000000001) still belongs to the run: ticks up to tick_end run.
template <bool Observed>
Simulation::Impl::LoopEnd Simulation::Impl::run_loop() {
    std::uint64_t executed = 0;
    std::uint64_t hash = kFnvOffset;
    const bool fingerprint = Observed && options.fingerprint;
    const bool observed = Observed && !options.observers.empty();
    const bool carried_taken = !carried_observers.empty() || !carried_arrival_observers.empty();
    const double tick_end = end_time + std::abs(end_time) * kTickEndTolerance;
    // The zero-time loop guard: events run at the current simulated time so far.
    double instant = -1.0;
    std::uint64_t at_instant = 0;
    const std::uint64_t instant_limit = options.max_events_per_instant;
    const std::uint64_t witness_from =
        std::max<std::uint64_t>(instant_limit > kLoopWitnesses ? instant_limit - kLoopWitnesses : 1,
                                1);
    LoopEnd how = LoopEnd::Reached;
    // What an event reads of its process, densely: a model process that can run has its step.
    std::vector<HotProcess> hot;
    hot.reserve(procs.size());
    std::size_t state_bytes = 0;  // of the state blocks, as far as they are prefetched
    for (const detail::Process& p : procs) {
        const bool runs = p.model != nullptr && p.block != nullptr && !p.terminated;
        const std::size_t bytes = runs && p.model->obtype != nullptr ? p.model->obtype->size : 0;
        state_bytes += std::min(bytes, kPrefetchBytes);
        hot.push_back(HotProcess{runs ? p.model->entry.step : nullptr, p.block, p.interval});
    }
    // Fetching ahead pays only once the state blocks outgrow the caches: below that, what it would
    // fetch is already there and its instructions are pure cost.
    const bool fetch_ahead = state_bytes >= options.prefetch_from_bytes;
    try {
        while (!ended && !events.empty()) {
            const detail::Event& top = events.top();
            if (!(top.time <= end_time) &&
                !(top.type == OPC_INTRPT_REGULAR && top.time <= tick_end)) {
                break;
            }
            const detail::Event e = events.pop();
            if (fetch_ahead) {
                prefetch_ahead(hot);
            }
            if (e.time != instant) {
                instant = e.time;
                at_instant = 0;
                // A stop asked for from outside (kv::request_stop, from a signal handler) is seen
                // once per time step.
                if (stop_requested.load(std::memory_order_relaxed)) [[unlikely]] {
                    how = LoopEnd::Stopped;
                    now = e.time;
                    requeue(e);
                    break;
                }
            } else if (++at_instant >= witness_from) [[unlikely]] {
                if (witness_zero_time_loop(e, at_instant, witness_from, instant_limit)) {
                    how = LoopEnd::ZeroTimeLoop;
                    now = e.time;
                    requeue(e);
                    break;
                }
            }
            now = e.time;
            ++executed;
            if (fingerprint) {
                fnv(hash, std::bit_cast<std::uint64_t>(e.time), 8);
                fnv(hash, e.proc, 4);
                fnv(hash, static_cast<std::uint16_t>(e.type), 2);
                fnv(hash, static_cast<std::uint16_t>(e.stream), 2);
            }
            const HotProcess& p = hot[e.proc];
            if (e.type == OPC_INTRPT_REGULAR) {
                const double next = static_cast<double>(e.k + 1) * p.interval;
                if (next <= tick_end) {
                    detail::Event r = e;
                    r.time = next;
                    r.k = e.k + 1;
                    events.push(r);
                }
            }
            if constexpr (Observed) {
                if (e.type == OPC_INTRPT_STRM && messages_out) {
                    log_delivery(e.pk, static_cast<int>(e.proc), e.stream);
                }
                if (observed && e.type == OPC_INTRPT_STRM) {
                    // A carried packet is counted here; what observers see of it is built only
                    // when someone takes it. The carried packet (never sent itself) keeps its
                    // first sender and send time in its own header, so that a forwarded packet
                    // still names them.
                    Packet* inner = detail::packet_inner(e.pk);
                    if (!is_carried(inner)) {
                        observe_delivery(e.pk, inner, static_cast<int>(e.proc), e.stream);
                    } else {
                        ++carried_received[e.proc];
                        if (inner->from_node < 0) {
                            inner->from_node = e.pk->from_node;
                            inner->send_time = e.pk->send_time;
                        }
                        if (carried_taken && carried_taken_at[e.proc] != 0) {
                            observe_carried(e.pk, inner, static_cast<int>(e.proc), e.stream);
                        }
                    }
                }
                if (observed && executed % RunObserver::kEventsPerTick == 0 &&
                    observe_events(executed)) [[unlikely]] {
                    // An observer (check's time budget) stops the run before this event runs.
                    how = LoopEnd::ObserverStopped;
                    requeue(e);
                    break;
                }
            }
            {
                // Kernel::invoke, inline; a livelock's abort is caught around the whole loop.
                cur_proc = static_cast<int>(e.proc);
                cur_block = p.block;
                cur_type = e.type;
                cur_strm = e.stream;
                arrived = e.type == OPC_INTRPT_STRM ? e.pk : nullptr;
                if (e.type == OPC_INTRPT_SELF) [[unlikely]] {
                    cur_code = static_cast<int>(static_cast<std::uint32_t>(e.k));
                }
                budget = detail::kStateEntryBudget;
                if (p.step != nullptr) [[likely]] {
                    p.step();
                }
                if (arrived != nullptr) {
                    drop_unread();
                }
            }
        }
    } catch (const detail::InvocationAbort&) {
        ended = true;
        if (arrived != nullptr) {
            drop_unread();
        }
    }
    loop_executed = executed;
    loop_hash = hash;
    return how;
}

// The arrived packet the receiver did not take is destroyed and counted.
void Simulation::Impl::drop_unread() {
    if (arrived->state == detail::PacketState::Kernel) {
        pool.destroy(arrived);
        ++unread_packets;
    }
    arrived = nullptr;
}

// An event taken off the list but not run (the run stopped before it) goes back, so that its
// packet is released with the others at the end.
void Simulation::Impl::requeue(const detail::Event& e) {
    events.push(e);
}

// The last kLoopWitnesses events before the bound (counted from `from` on) are the loop's
// witnesses: their nodes are named in the report. True when the event is one past the bound of
// events at one simulated time; it is not run.
bool Simulation::Impl::witness_zero_time_loop(const detail::Event& e, std::uint64_t at_instant,
                                              std::uint64_t from, std::uint64_t limit) {
    // The event past the bound is a witness too, so that a bound of 1 still names a node.
    if (at_instant == from) {
        loop_nodes.assign(procs.size(), false);
    }
    loop_nodes[e.proc] = true;
    return at_instant >= limit;
}

[[gnu::noinline]] void Simulation::Impl::report_zero_time_loop() {
    std::string names;
    for (std::size_t i = 0; i < loop_nodes.size(); ++i) {
        if (loop_nodes[i]) {
            names += (names.empty() ? "" : ", ") + in_quotes(procs[i].name);
        }
    }
    const std::string limit = std::to_string(options.max_events_per_instant);
    // Every node begins at time 0: a bound set below what that start-up needs ends every run
    // there, which is no loop of the scenario's.
    if (now == 0.0 && options.max_events_per_instant < kDefaultMaxEventsPerInstant) {
        report("kestrelvox: " + format_time() + ": --max-events-per-instant " + limit +
               " ends the run at its start: more events than that come at time 0, where its " +
               std::to_string(procs.size()) + " nodes begin together (among them " + names +
               "); that is the start-up, not a loop: give a larger bound (the default is " +
               std::to_string(kDefaultMaxEventsPerInstant) + ")");
        end_lines.push_back(detail::KernelEndLine{
            now, -1,
            "--max-events-per-instant " + limit + " is below the start-up's events at time 0"});
        return;
    }
    report("kestrelvox: " + format_time() + ": zero-time loop: more than " + limit +
           " events at this simulated time without time advancing (the bound, set with "
           "--max-events-per-instant), among nodes " + names +
           "; the run ends (a link with delay 0 and a transmission time that rounds to nothing "
           "lets packets circle without time passing)");
    end_lines.push_back(detail::KernelEndLine{now, -1, "zero-time loop among nodes " + names});
}

RunResult Simulation::Impl::run() {
    RunResult result;
    if (ran) {
        return result;
    }
    ran = true;
    activate();
    const auto wall_start = std::chrono::steady_clock::now();

    // Begin interrupts first, in node order; then the first regular interrupts, so that
    // equal-time events keep this order (self interrupts that a begin schedules come after them).
    for (std::size_t i = 0; i < procs.size(); ++i) {
        detail::Event e{};
        e.time = 0.0;
        e.proc = static_cast<std::uint32_t>(i);
        e.type = OPC_INTRPT_BEGSIM;
        e.stream = -1;
        events.push(e);
    }
    for (std::size_t i = 0; i < procs.size(); ++i) {
        if (procs[i].interval > 0.0 &&
            procs[i].interval <= end_time + std::abs(end_time) * kTickEndTolerance) {
            detail::Event e{};
            e.time = procs[i].interval;
            e.proc = static_cast<std::uint32_t>(i);
            e.type = OPC_INTRPT_REGULAR;
            e.stream = -1;
            e.k = 1;
            events.push(e);
        }
    }
    const bool observed = !options.observers.empty();
    if (observed) {
        std::vector<std::string> names;
        names.reserve(procs.size());
        for (const detail::Process& p : procs) {
            names.push_back(p.name);
        }
        for (RunObserver* o : options.observers) {
            o->on_start(names, end_time);
        }
    }

    // A model may already have ended the run while its process was being allocated.
    const bool lean = !options.fingerprint && !messages_out && !observed;
    const LoopEnd how = lean ? run_loop<false>() : run_loop<true>();
    const std::uint64_t executed = loop_executed;
    const std::uint64_t hash = loop_hash;
    const bool fingerprint = options.fingerprint;
    if (how == LoopEnd::ZeroTimeLoop) {
        result.zero_time_loop = true;
        report_zero_time_loop();
    }
    result.interrupted = how == LoopEnd::Stopped;
    result.stopped_by_observer = how == LoopEnd::ObserverStopped;
    result.sim_time = ended || how != LoopEnd::Reached ? now : end_time;
    for (RunObserver* o : options.observers) {
        o->on_end(carried_received);
    }
    std::fflush(stdout);
    terminate_all();

    result.events = executed;
    result.ended_by_model = ended;
    for (const detail::KernelEndLine& l : end_lines) {
        result.end_lines.push_back(
            EndLine{l.time, l.node >= 0 ? procs[l.node].name : std::string("kernel"), l.text});
    }
    result.fingerprint = fingerprint ? hash : 0;
    // The models' own summary lines (given at their terminate) come first.
    result.summary_lines = summary_lines;
    for (std::size_t i = 0; i < stats.size(); ++i) {
        const detail::StatSlot& s = stats[i];
        result.statistics.push_back(StatSummary{procs[s.node].name, stat_names[i], s.count, s.last,
                                                s.min, s.max,
                                                s.count > 0 ? s.sum / static_cast<double>(s.count)
                                                            : 0.0});
    }
    result.seed = seed;
    for (std::size_t i = 0; i < link_specs.size(); ++i) {
        const LinkSpec& link = link_specs[i];
        const LinkPorts& ports = link_ports[i];
        LinkTraffic t{link.a, link.b};
        t.sent_ab = port_spans[ports.a_proc].first[ports.a_stream].sent;
        t.sent_ba = port_spans[ports.b_proc].first[ports.b_stream].sent;
        t.lost_ab = ports.ab >= 0 ? impairments[ports.ab].lost : 0;
        t.lost_ba = ports.ba >= 0 ? impairments[ports.ba].lost : 0;
        t.loss_ab = link.loss_ab;
        t.loss_ba = link.loss_ba;
        t.jitter_ab = link.jitter_ab;
        t.jitter_ba = link.jitter_ba;
        for (const auto& [from, to, loss, sent, lost, imp] :
             {std::tuple{&t.a, &t.b, t.loss_ab, t.sent_ab, t.lost_ab, ports.ab},
              std::tuple{&t.b, &t.a, t.loss_ba, t.sent_ba, t.lost_ba, ports.ba}}) {
            if (loss <= 0.0) continue;
            std::string text = "link " + in_quotes(*from) + " -> " + in_quotes(*to) + ": " +
                               std::to_string(lost) + " of ";
            if (impairments[imp].kinds == kEveryKind) {
                text += count_of(sent, "packet") + " lost";
            } else {
                // Only some packets could be lost: the count they are lost from, and their kind.
                const std::string kind =
                    link.impaired_kind.empty() ? std::string("impaired") : link.impaired_kind;
                text += std::to_string(impairments[imp].impaired) + " " + kind +
                        " packets lost (" + count_of(sent, "packet") + " sent)";
            }
            result.summary_lines.push_back(std::move(text));
        }
        result.links.push_back(std::move(t));
    }
    result.unread_packets = unread_packets;
    result.unconnected_sends = unconnected_sends;
    if (unread_packets > 0) {
        result.summary_lines.push_back(unread_packets == 1
                                           ? "1 arrived packet was not taken by its receiver"
                                           : std::to_string(unread_packets) +
                                                 " arrived packets were not taken by their receiver");
    }
    if (unconnected_sends > 0) {
        result.summary_lines.push_back(unconnected_sends == 1
                                           ? "1 packet was sent on an output stream with no link"
                                           : std::to_string(unconnected_sends) +
                                                 " packets were sent on output streams with no link");
    }
    for (auto* f : {stats_out.get(), messages_out.get(), trace_out.get()}) {
        if (f != nullptr) {
            if (std::string error = f->finish(); !error.empty()) {
                result.output_errors.push_back(std::move(error));
            }
        }
    }
    result.output_failed = !result.output_errors.empty();
    result.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    return result;
}

Simulation::Simulation(const Scenario& scenario, const RunOptions& options)
    : impl_(std::make_unique<Impl>(scenario, options)) {}

Simulation::~Simulation() = default;

RunResult Simulation::run() {
    return impl_->run();
}

}  // namespace kv
