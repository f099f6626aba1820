// What the run report shows, gathered during the run: the drawn messages, the voice bands, the
// statistics series and the calls; and the writer of the self-contained HTML page.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "report/call_table.h"

namespace kv::report {

struct LadderMessage {
    double sent = 0.0;
    double arrived = 0.0;
    int from = -1;  // node indices
    int to = -1;
    int via = -1;  // the forwarding hub, -1 when it came straight
    MessageKind kind = MessageKind::Unknown;
    std::string label;
    std::string text;
};

// Voice between two nodes a < b, counted per bin of the report's bin width.
struct VoiceBand {
    int a = -1;
    int b = -1;
    std::vector<std::uint32_t> a_to_b;
    std::vector<std::uint32_t> b_to_a;
    // Per bin and direction: the mean one-way delay (ms) of the packets that arrived in it and the
    // RFC 3550 jitter estimate (ms) after its last one; NaN in bins without a packet.
    std::vector<float> delay_a_to_b;
    std::vector<float> delay_b_to_a;
    std::vector<float> jitter_a_to_b;
    std::vector<float> jitter_b_to_a;
};

// One statistic of one node: the last value written in each bin; bins without a write are NaN.
struct StatSeries {
    int node = -1;
    std::string statistic;
    std::vector<float> last;
    double max = 0.0;
};

enum class NodeRole : std::uint8_t { Other, Controller, Hub, Gateway };

struct ReportData {
    std::string title;                   // the scenario file as given
    std::vector<std::string> names;      // every node, scenario order
    std::vector<NodeRole> roles;         // per node, empty when unknown
    std::vector<std::string> addresses;  // per node: its IPv4 address, empty when it has none
    std::vector<int> lifelines;          // nodes drawn, left to right: controllers, hubs, gateways
    double end_time = 0.0;
    double sim_time = 0.0;
    std::uint64_t events = 0;
    double bin = 1.0;                     // seconds per bin of bands and plots
    std::vector<LadderMessage> messages;  // in arrival order
    std::uint64_t messages_not_drawn = 0;
    std::vector<VoiceBand> bands;
    std::vector<StatSeries> series;
    std::span<const CallRecord> calls;      // with their measured voice (CallRecord::voice)
    std::span<const StreamRecord> streams;  // every stream measured, StreamRecord::call -> calls
    std::vector<std::string> summary;  // lines of the run summary
    bool partial = false;              // the run was interrupted: the page says so at its top
    bool ended_by_model = false;
    std::vector<std::string> end_lines;  // what the model printed as it ended the run
};

// The whole page. Same data, same bytes.
std::string render_report(const ReportData& data);

}  // namespace kv::report
