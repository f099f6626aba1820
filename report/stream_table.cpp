// The stream table (--streams): one CSV line per measured stream.
#include <cmath>
#include <cstdio>
#include <iterator>

#include "kernel/csv.h"
#include "report/streams.h"

namespace kv::report {

namespace {

// Builds the stream table as one string: a header line, then a line per record in the order given.
// The column list below serves the header, callers of stream_columns and a compile-time check on
// the row's cell count. Each value becomes text first, empty where it has no meaning, and then
// goes through append_csv_field. Cells meet their columns by position alone, so both lists must
// change together.
constexpr std::string_view kStreamColumns[] = {
    "call",          "from",          "to",           "src_ip",        "dst_ip",
    "ssrc",          "start",         "end",          "packets_sent",  "packets_received",
    "lost",          "duplicated",    "reordered",    "delay_min_ms",  "delay_mean_ms",
    "delay_p50_ms",  "delay_p95_ms",  "delay_p99_ms", "delay_max_ms",  "jitter_ms",
    "jitter_max_ms", "r_factor",      "mos",          "loss_pct",      "seq_first",
    "seq_last",      "packet_interval_ms", "jitter_mean_ms", "lost_rfc3550",
    "seq_last_arrived", "rating", "jitter_buffer_ms", "late_discarded", "discard_pct",
    "mouth_to_ear_ms", "controller",
};

std::string dotted(std::uint32_t ip) {
    return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xff) + "." +
           std::to_string((ip >> 8) & 0xff) + "." + std::to_string(ip & 0xff);
}

}  // namespace

std::string figure_cell(double value, int decimals) {
    // Infinities leave an empty cell too, not just NaN. A finite value is rounded to the decimals
    // asked for: 4.32156 with 4 gives "4.3216".
    if (!std::isfinite(value)) {
        return {};
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

// The span views a constant array that lives as long as the program, so callers may keep it.
std::span<const std::string_view> stream_columns() {
    return kStreamColumns;
}

std::string streams_csv(std::span<const StreamRecord> streams, std::span<const std::string> names,
                        std::span<const std::string> call_contexts) {
    std::string out;
    for (std::size_t i = 0; i < std::size(kStreamColumns); ++i) {
        // The comma goes before every name but the first, so the line has no trailing one.
        out += i == 0 ? "" : ",";
        out += kStreamColumns[i];
    }
    out += '\n';
    // An index of -1 or past the end of names gives an empty cell, so a stream without a known
    // controller still gets its full line.
    const auto name = [&](int node) {
        return node >= 0 && static_cast<std::size_t>(node) < names.size() ? names[node]
                                                                           : std::string();
    };
    for (const StreamRecord& r : streams) {
        // Without an arrival the sequence fields still hold their initial 0, which would read as a
        // real number; their cells stay empty instead.
        const bool got = r.packets_received > 0;
        // Same order as kStreamColumns. The sent count is summed here: 98 received and 2 lost
        // print 100.
        const std::string cells[] = {
            r.call >= 0 && static_cast<std::size_t>(r.call) < call_contexts.size()
                ? call_contexts[r.call]
                : std::string(),
            name(r.from),
            name(r.to),
            r.src_ip != 0 ? dotted(r.src_ip) : std::string(),
            r.dst_ip != 0 ? dotted(r.dst_ip) : std::string(),
            std::to_string(r.ssrc),
            figure_cell(r.start, 9),
            figure_cell(r.end, 9),
            std::to_string(r.packets_received + r.lost),
            std::to_string(r.packets_received),
            std::to_string(r.lost),
            std::to_string(r.duplicated),
            std::to_string(r.reordered),
            figure_cell(r.delay_min_ms, 6),
            figure_cell(r.delay_mean_ms, 6),
            figure_cell(r.delay_p50_ms, 6),
            figure_cell(r.delay_p95_ms, 6),
            figure_cell(r.delay_p99_ms, 6),
            figure_cell(r.delay_max_ms, 6),
            figure_cell(r.jitter_ms, 6),
            figure_cell(r.jitter_max_ms, 6),
            figure_cell(r.r_factor, 3),
            figure_cell(r.mos, 4),
            figure_cell(r.loss_percent(), 4),
            got ? std::to_string(r.seq_first) : std::string(),
            got ? std::to_string(r.seq_last) : std::string(),
            figure_cell(r.packet_interval_ms, 3),
            figure_cell(r.jitter_mean_ms, 6),
            got ? std::to_string(r.lost_rfc3550()) : std::string(),
            got ? std::to_string(r.seq_last_arrived) : std::string(),
            r.rating,
            figure_cell(r.jitter_buffer_ms, 3),
            r.packets_sent > 0 ? std::to_string(r.late_discarded) : std::string(),
            figure_cell(r.discard_percent(), 4),
            figure_cell(r.mouth_to_ear_ms, 3),
            name(r.controller),
        };
        // Compares counts only: a cell added without its column stops the build, but two swapped
        // cells pass.
        static_assert(std::size(cells) == std::size(kStreamColumns));
        bool first = true;
        for (const std::string& cell : cells) {
            out += first ? "" : ",";
            first = false;
            append_csv_field(out, cell);
        }
        out += '\n';
    }
    return out;
}

}  // namespace kv::report
