// What the HTML report (--report) draws, gathered during the run from what the recorder shows
// it: the call flow (at most kMaxDrawnMessages messages, later ones counted only), the voice
// bands and the statistics series, both kept per bin; at the end it writes the page.
//
// The recorder (report/recorder.h) feeds it: the recorder scans each message once and follows
// packets through hubs once for all its outputs, so this part takes what it draws as arguments.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/committed_file.h"
#include "kernel/simulation.h"
#include "report/megaco_scan.h"
#include "report/report_data.h"
#include "report/streams.h"

namespace kv::report {

class ReportBuilder {
public:
    static constexpr std::size_t kMaxDrawnMessages = 50000;
    static constexpr std::size_t kMaxBins = 400;

    // Opens the report file (throws what CommittedFile throws); names, roles and addresses per
    // node in scenario order; report_hub draws the hubs as relays in the call flow.
    ReportBuilder(const std::filesystem::path& file, std::string title,
                  std::vector<std::string> names, std::vector<NodeRole> roles,
                  std::vector<std::string> addresses, bool report_hub);

    // Before the first event: picks the bin width for the run's span (at least the gateways'
    // shortest tick, min_interval).
    void start(double end_time, double min_interval);
    // A message that arrived at a node that is not a hub; via is the hub it came through (-1).
    void on_message(double sent, double arrived, int from, int to, int via,
                    const MessageFacts& facts, std::string_view text);
    // A voice packet sent by origin (the node that first sent it) that arrived at `to`.
    void on_voice(double arrival_time, int origin, int to, double time_stamp);
    void on_stat_write(double time, int stat, int node, std::string_view statistic, double value);

    // Writes the page (replacing the file only when complete) with the calls, their streams and
    // the run summary lines; returns the error text of a file that could not be written, or "".
    std::string finish(const RunResult& result, std::span<const CallRecord> calls,
                       std::span<const StreamRecord> streams,
                       const std::vector<std::string>& summary);

    double bin() const { return bin_; }

private:
    std::size_t bin_of(double t) const;

    CommittedFile out_;
    double bin_ = 1.0;
    std::size_t bins_ = 1;
    ReportData data_;
    std::map<std::pair<int, int>, std::size_t> band_index_;
    std::vector<std::array<JitterEstimator, 2>> band_jitter_;  // per band: a to b, b to a
    std::vector<int> series_of_stat_;  // stat handle -> index in data_.series, -1 none
};

// The bin width: the smallest of 1, 2 and 5 times a power of ten that is at least span / 100
// and at least floor (the gateways' tick, so that bins do not alternate between 0 and 1 packet).
double nice_bin(double span, double floor);

}  // namespace kv::report
