// A scenario run: processes and links built from the scenario, the event loop, script nodes and
// the run's output files.
#include "kernel/simulation.h"

#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "kernel/event_list.h"
#include "kernel/kernel_core.h"
#include "kernel/message_packet.h"
#include "kernel/output_file.h"
#include "kernel/plugin.h"

namespace kv {

namespace {

// A hub can reach addresses ending in .1 to .255: output streams 0 to 254.
constexpr int kMaxStreams = 255;

struct ScriptState {
    int proc = -1;
    std::vector<ScriptSend> sends;
    std::vector<int> dest;  // address integer of each send
    std::uint64_t messages = 0;
    std::uint64_t voice = 0;
    std::uint64_t other = 0;
};

std::string in_quotes(std::string_view s) {
    return "\"" + std::string(s) + "\"";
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

struct Simulation::Impl final : detail::Kernel {
    const RunOptions options;
    std::filesystem::path scenario_file;
    double end_time = 0.0;
    std::unique_ptr<detail::Plugin> plugin;
    std::vector<ScriptState> scripts;
    detail::EventList events;
    std::unique_ptr<detail::OutputFile> stats_out;
    std::unique_ptr<detail::OutputFile> messages_out;
    std::unique_ptr<detail::OutputFile> trace_out;
    std::string line;  // reused output line
    std::vector<std::string> stat_columns;  // ",node,statistic," of each statistic, when written
    bool ran = false;

    Impl(const Scenario& scenario, const RunOptions& opts);
    ~Impl() override {
        if (!ran) {
            terminate_all();
        }
        release_all();  // before the plug-in (free procedures) is unloaded
    }

    void on_send(Packet* pk, int out_strm) override;
    void on_stat_write(int stat, double value) override;
    void trace(std::string_view text) override {
        if (trace_out) {
            trace_out->write(text);
            trace_out->write("\n");
        } else {
            detail::Kernel::trace(text);
        }
    }

    void log_delivery(const Packet* pk, int proc, int stream);
    void script_receive(ScriptState& s, Packet* pk);
    void script_send(ScriptState& s, std::size_t index);
    RunResult run();
};

Simulation::Impl::Impl(const Scenario& scenario, const RunOptions& opts)
    : options(opts), scenario_file(scenario.file) {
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

    // Nodes.
    std::map<std::string, int, std::less<>> index;
    bool needs_plugin = false;
    for (const NodeSpec& n : scenario.nodes) {
        if (n.name.empty()) {
            throw ScenarioError(n.line, "name", "a node needs a non-empty name");
        }
        if (!index.emplace(n.name, static_cast<int>(index.size())).second) {
            throw ScenarioError(n.line, "name", "node name " + in_quotes(n.name) + " is used twice");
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
        } else if (n.interval) {
            throw ScenarioError(n.line, "interval",
                                "node " + in_quotes(n.name) + ": a script node takes no interval");
        }
        if (n.model != "script" && !n.sends.empty()) {
            throw ScenarioError(n.sends.front().line, "send",
                                "node " + in_quotes(n.name) + ": only script nodes have sends");
        }
    }
    if (needs_plugin) {
        const std::filesystem::path path =
            options.plugin.empty() ? detail::default_plugin_path() : options.plugin;
        try {
            plugin = std::make_unique<detail::Plugin>(path);
        } catch (const std::runtime_error& e) {
            throw ScenarioError(0, "plugin", e.what());
        }
    }
    for (const NodeSpec& n : scenario.nodes) {
        detail::Process p;
        p.name = n.name;
        p.attributes = n.attributes;
        if (n.model == "script") {
            ScriptState s;
            s.proc = static_cast<int>(procs.size());
            for (const ScriptSend& send : n.sends) {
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
                s.dest.push_back(dest);
            }
            s.sends = n.sends;
            p.script = static_cast<int>(scripts.size());
            scripts.push_back(std::move(s));
        } else {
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
        if (a->second == b->second) {
            throw ScenarioError(l.line, "b", what + "a link joins two different nodes");
        }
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
        const auto join = [&](int from, int stream, int to, const char* key) {
            auto& out = procs[from].out;
            if (static_cast<int>(out.size()) <= stream) {
                out.resize(static_cast<std::size_t>(stream) + 1);
            }
            if (out[stream].dest >= 0) {
                throw ScenarioError(l.line, key,
                                    what + "output stream " + std::to_string(stream) + " of " +
                                        procs[from].name + " already feeds another link");
            }
            out[stream] = detail::OutPort{to, inputs[to], l.data_rate, l.delay, 0.0};
        };
        join(a->second, l.a_stream, b->second, "a_stream");
        join(b->second, l.b_stream, a->second, "b_stream");
        ++inputs[a->second];
        ++inputs[b->second];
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
        }
    } catch (const std::runtime_error& e) {
        throw OutputError(e.what());
    }

    // Processes: init once per model, then alloc, in node order.
    for (std::size_t i = 0; i < procs.size(); ++i) {
        allocate(static_cast<int>(i));
    }
}

void Simulation::Impl::on_send(Packet* pk, int out_strm) {
    detail::Process& p = procs[cur_proc];
    if (out_strm < 0 || out_strm >= static_cast<int>(p.out.size()) || p.out[out_strm].dest < 0) {
        ++unconnected_sends;
        report("kestrelvox: " + format_time() + ": node " + in_quotes(p.name) +
               " sent a packet on output stream " + std::to_string(out_strm) +
               ", which has no link; the packet is released");
        pool.destroy(pk);
        return;
    }
    detail::OutPort& port = p.out[out_strm];
    const double start = std::max(now, port.busy_until);
    port.busy_until = start + static_cast<double>(detail::packet_total_bits(pk)) / port.data_rate;
    detail::Event e{};
    e.time = port.busy_until + port.delay;
    e.proc = static_cast<std::uint32_t>(port.dest);
    e.type = OPC_INTRPT_STRM;
    e.stream = static_cast<std::int16_t>(port.dest_stream);
    e.pk = pk;
    events.push(e);
}

void Simulation::Impl::on_stat_write(int stat, double value) {
    if (!stats_out) {
        return;
    }
    const auto index = static_cast<std::size_t>(stat);
    if (index >= stat_columns.size()) {
        stat_columns.resize(stats.size());
    }
    std::string& columns = stat_columns[index];
    if (columns.empty()) {
        columns = "," + procs[stats[index].node].name + "," + stat_names[index] + ",";
    }
    line.clear();
    put_time(line, now);
    line += columns;
    char buf[32];
    line.append(buf, std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15).ptr);
    line += '\n';
    stats_out->write(line);
}

void Simulation::Impl::log_delivery(const Packet* pk, int proc, int stream) {
    line.clear();
    line += "{\"send_time\":";
    put_time(line, pk->send_time);
    line += ",\"arrival_time\":";
    put_time(line, now);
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
    line += "}\n";
    messages_out->write(line);
}

void Simulation::Impl::script_receive(ScriptState& s, Packet* pk) {
    const Packet* inner = detail::packet_inner(pk);
    const char* text = detail::packet_message_text(inner);
    if (text != nullptr) {
        ++s.messages;
        std::printf("%.6f %s\n", now, procs[s.proc].name.c_str());
        const std::size_t n = std::strlen(text);
        std::fwrite(text, 1, n, stdout);
        if (n == 0 || text[n - 1] != '\n') {
            std::fputc('\n', stdout);
        }
    } else if (inner != nullptr && inner->format == &detail::rtp_format()) {
        ++s.voice;
    } else {
        ++s.other;
    }
    pool.destroy(pk);
}

void Simulation::Impl::script_send(ScriptState& s, std::size_t index) {
    set_current(s.proc);
    Packet* pk = detail::make_message_packet(s.dest[index], s.sends[index].text);
    if (pk != nullptr) {
        prim_pk_send(pk, 0);
    }
}

RunResult Simulation::Impl::run() {
    RunResult result;
    if (ran) {
        return result;
    }
    ran = true;
    activate();
    const auto wall_start = std::chrono::steady_clock::now();

    // Begin interrupts first, in node order; then the first regular interrupts and the script
    // sends, so that equal-time events keep this order.
    for (std::size_t i = 0; i < procs.size(); ++i) {
        detail::Event e{};
        e.time = 0.0;
        e.proc = static_cast<std::uint32_t>(i);
        e.type = OPC_INTRPT_BEGSIM;
        e.stream = -1;
        events.push(e);
    }
    for (std::size_t i = 0; i < procs.size(); ++i) {
        if (procs[i].interval > 0.0 && procs[i].interval <= end_time) {
            detail::Event e{};
            e.time = procs[i].interval;
            e.proc = static_cast<std::uint32_t>(i);
            e.type = OPC_INTRPT_REGULAR;
            e.stream = -1;
            e.k = 1;
            events.push(e);
        }
    }
    for (const ScriptState& s : scripts) {
        for (std::size_t j = 0; j < s.sends.size(); ++j) {
            if (s.sends[j].at <= end_time) {
                detail::Event e{};
                e.time = s.sends[j].at;
                e.proc = static_cast<std::uint32_t>(s.proc);
                e.type = detail::OPC_INTRPT_SELF;
                e.stream = -1;
                e.k = j;
                events.push(e);
            }
        }
    }

    std::uint64_t executed = 0;
    std::uint64_t hash = kFnvOffset;
    const bool fingerprint = options.fingerprint;
    // A model may already have ended the run while its process was being allocated.
    while (!ended && !events.empty() && events.top().time <= end_time) {
        const detail::Event e = events.pop();
        now = e.time;
        ++executed;
        if (fingerprint) {
            fnv(hash, std::bit_cast<std::uint64_t>(e.time), 8);
            fnv(hash, e.proc, 4);
            fnv(hash, static_cast<std::uint16_t>(e.type), 2);
            fnv(hash, static_cast<std::uint16_t>(e.stream), 2);
        }
        detail::Process& p = procs[e.proc];
        if (e.type == OPC_INTRPT_REGULAR) {
            const double interval = p.interval;
            const double next = static_cast<double>(e.k + 1) * interval;
            if (next <= end_time) {
                detail::Event r = e;
                r.time = next;
                r.k = e.k + 1;
                events.push(r);
            }
        }
        if (e.type == OPC_INTRPT_STRM && messages_out) {
            log_delivery(e.pk, static_cast<int>(e.proc), e.stream);
        }
        if (p.script >= 0) {
            ScriptState& s = scripts[p.script];
            set_current(s.proc);
            cur_type = e.type;
            cur_strm = e.stream;
            if (e.type == OPC_INTRPT_STRM) {
                script_receive(s, e.pk);
            } else if (e.type == detail::OPC_INTRPT_SELF) {
                script_send(s, e.k);
            }
        } else {
            invoke(static_cast<int>(e.proc), e.type, e.stream,
                   e.type == OPC_INTRPT_STRM ? e.pk : nullptr);
        }
        if (ended) {
            break;
        }
    }
    result.sim_time = ended ? now : end_time;
    std::fflush(stdout);
    terminate_all();

    result.events = executed;
    result.ended_by_model = ended;
    for (const detail::KernelEndLine& l : end_lines) {
        result.end_lines.push_back(
            EndLine{l.time, l.node >= 0 ? procs[l.node].name : std::string("kernel"), l.text});
    }
    result.fingerprint = fingerprint ? hash : 0;
    for (const ScriptState& s : scripts) {
        result.summary_lines.push_back("script node " + in_quotes(procs[s.proc].name) + " received " +
                                       std::to_string(s.messages) + " messages, " +
                                       std::to_string(s.voice) + " voice packets, " +
                                       std::to_string(s.other) + " other packets");
    }
    for (std::size_t i = 0; i < stats.size(); ++i) {
        const detail::StatSlot& s = stats[i];
        result.statistics.push_back(StatSummary{procs[s.node].name, stat_names[i], s.count, s.last,
                                                s.min, s.max,
                                                s.count > 0 ? s.sum / static_cast<double>(s.count)
                                                            : 0.0});
    }
    result.unread_packets = unread_packets;
    result.unconnected_sends = unconnected_sends;
    if (unread_packets > 0) {
        result.summary_lines.push_back(std::to_string(unread_packets) +
                                       " arrived packets were not taken by their receiver");
    }
    if (unconnected_sends > 0) {
        result.summary_lines.push_back(std::to_string(unconnected_sends) +
                                       " packets were sent on output streams with no link");
    }
    bool output_ok = true;
    for (auto* f : {stats_out.get(), messages_out.get(), trace_out.get()}) {
        if (f != nullptr && !f->finish()) {
            output_ok = false;
        }
    }
    if (!output_ok) {
        result.summary_lines.push_back("writing an output file failed (disk full?)");
    }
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
