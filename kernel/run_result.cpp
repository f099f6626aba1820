// The result of a run: its counts, end lines, statistics, link traffic and summary lines, and the
// output files finished.
#include "kernel/simulation_impl.h"

#include <tuple>

namespace kv {

using detail::in_quotes;
using detail::kEveryKind;
using detail::LinkPorts;

namespace {

// "1 message", "2 messages": the plural only where the count is not one.
std::string count_of(std::uint64_t count, std::string_view noun) {
    // Zero takes the plural too ("0 packets"), and the noun has to form its plural with a plain
    // "s".
    return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

}  // namespace

// Copies what the event loop, the ports and the models' terminate left behind, so it belongs after
// both the loop and terminate. Most lists are appended to, so a second call on the same result
// would repeat their entries.
void Simulation::Impl::collect_result(RunResult& result) {
    const std::uint64_t executed = loop_executed;
    const std::uint64_t hash = loop_hash;
    const bool fingerprint = options.fingerprint;
    result.events = executed;
    result.ended_by_model = ended;
    for (const detail::KernelEndLine& l : end_lines) {
        // A negative node marks a line from the kernel itself, such as the one for a zero-time
        // loop.
        result.end_lines.push_back(
            EndLine{l.time, l.node >= 0 ? procs[l.node].name : std::string("kernel"), l.text});
    }
    result.fingerprint = fingerprint ? hash : 0;
    // The models' own summary lines (given at their terminate) come first.
    result.summary_lines = summary_lines;
    // stats and stat_names run in parallel: one index names the same statistic in both.
    for (std::size_t i = 0; i < stats.size(); ++i) {
        const detail::StatSlot& s = stats[i];
        // The last field is the mean: a sum of 6 over 4 writes gives 1.5, and a statistic never
        // written gives 0 instead of dividing by zero.
        result.statistics.push_back(StatSummary{procs[s.node].name, stat_names[i], s.count, s.last,
                                                s.min, s.max,
                                                s.count > 0 ? s.sum / static_cast<double>(s.count)
                                                            : 0.0});
    }
    result.seed = seed;
    // The constructor adds one link_ports entry per link in file order, so i matches in both
    // lists.
    for (std::size_t i = 0; i < link_specs.size(); ++i) {
        const LinkSpec& link = link_specs[i];
        const LinkPorts& ports = link_ports[i];
        LinkTraffic t{link.a, link.b};
        // on_send counts a packet before the impairment is drawn, so sent includes the lost ones.
        t.sent_ab = port_spans[ports.a_proc].first[ports.a_stream].sent;
        t.sent_ba = port_spans[ports.b_proc].first[ports.b_stream].sent;
        t.lost_ab = ports.ab >= 0 ? impairments[ports.ab].lost : 0;
        t.lost_ba = ports.ba >= 0 ? impairments[ports.ba].lost : 0;
        t.loss_ab = link.loss_ab;
        t.loss_ba = link.loss_ba;
        t.jitter_ab = link.jitter_ab;
        t.jitter_ba = link.jitter_ba;
        // The tuples point into t for the names, so t may be moved into the result only after this
        // loop.
        for (const auto& [from, to, loss, sent, lost, imp] :
             {std::tuple{&t.a, &t.b, t.loss_ab, t.sent_ab, t.lost_ab, ports.ab},
              std::tuple{&t.b, &t.a, t.loss_ba, t.sent_ba, t.lost_ba, ports.ba}}) {
            // Also protects the index below: a direction with loss above 0 has an impairment
            // record, while a perfect one has -1.
            if (loss <= 0.0) continue;
            std::string text = "link " + in_quotes(*from) + " -> " + in_quotes(*to) + ": " +
                               std::to_string(lost) + " of ";
            // The impaired counter is kept only when some kinds are exempt. With 200 sent, 40 of
            // them "voice" and 3 lost, the text reads "3 of 40 voice packets lost (200 packets
            // sent)".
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
    // One file's error does not keep the others from being finished.
    for (auto* f : {stats_out.get(), messages_out.get(), trace_out.get()}) {
        if (f != nullptr) {
            if (std::string error = f->finish(); !error.empty()) {
                result.output_errors.push_back(std::move(error));
            }
        }
    }
    result.output_failed = !result.output_errors.empty();
}

}  // namespace kv
