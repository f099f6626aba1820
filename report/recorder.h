// The runner's observer of a run: follows the calls (CallTracker, ControllerWatch), measures voice
// per stream (VoiceMeter) when an output asks for it, and feeds one part per output asked for:
// the report (ReportBuilder), the capture (CaptureOutput), the call and stream tables
// (table_outputs.h) and progress lines (ProgressLines); at the end it rates the calls, has each
// part write its file and gives the summary lines.
//
// One observer for all the outputs, not one each: they share one scan of each message (the
// tracker, the controller watch, the report and the capture read the same MessageFacts), one map
// of the packets in flight through hubs (where a forwarded packet first came from), and the
// voice meter (the tables and the report show its streams, the capture writes their SSRCs).
// observes() and takes_carried_at() subscribe to the union of what the parts in use take.
//
// Memory stays bounded on long runs: the call flow keeps at most kMaxDrawnMessages messages
// (later ones are counted only), voice and statistics are kept as per-bin counts and values, and
// the capture is written as it goes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel/run_observer.h"
#include "kernel/scenario.h"
#include "kernel/simulation.h"
#include "report/call_table.h"
#include "report/controller_watch.h"
#include "report/packet_fields.h"
#include "report/report_data.h"
#include "report/streams.h"

namespace kv::report {

class CallTableOutput;
class CaptureOutput;
class ProgressLines;
class ReportBuilder;
class StreamTableOutput;

struct RecorderOptions {
    std::optional<std::filesystem::path> report_file;  // --report FILE.html
    std::optional<std::filesystem::path> calls_file;   // --calls FILE.csv
    std::optional<std::filesystem::path> pcap_file;    // --pcap FILE
    std::optional<std::filesystem::path> streams_file;  // --streams FILE.csv
    bool measure_voice = false;  // measure streams for voice() even when no file asks for them
    VoiceOptions voice;          // --jitter-buffer, --mos-threshold
    // The capture's time origin: the run's wall clock (pinned or real), seconds since 1970 UTC.
    double capture_epoch = 0.0;
    // The latest simulated time the run can reach (the scenario's duration or --until); with the
    // epoch it must stay within the capture's 32-bit seconds.
    std::optional<double> run_end;
    bool report_hub = false;                           // draw the hub as a relay in the call flow
    bool progress = false;                             // progress lines
    double progress_interval = 2.0;                    // wall seconds between progress lines
    std::FILE* progress_out = stderr;
    std::string title;  // how the report names the scenario
};

class Recorder final : public RunObserver {
public:
    static constexpr std::size_t kMaxDrawnMessages = 50000;  // ReportBuilder's

    // Opens the output files; throws OutputError naming a file that cannot be written.
    Recorder(const Scenario& scenario, RecorderOptions options);
    ~Recorder() override;
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Messages and their losses always; voice packets one by one, and their losses, only when
    // voice is measured (the report, the capture, the call table, the stream table,
    // voice_summary) or drawn (the summary counts them from on_end); statistics writes only for
    // the report; event ticks only for progress lines.
    std::uint32_t observes() const override;
    // Voice at a hub only for the report and the capture (to know where a forwarded packet came
    // from); the measurement has the sender from the kernel.
    bool takes_carried_at(int node) const override;
    // The voice packets are the carried packets it takes.
    bool takes_carried(int format) const override;
    void on_formats(const PacketFormats& formats) override;
    void on_start(std::span<const std::string> nodes, double end_time) override;
    void on_delivery(const Delivery& d) override;
    // Voice measured and neither drawn nor captured: only the arrivals at the endpoints count.
    void on_carried_arrival(const CarriedArrival& a) override;
    void on_stat_write(double time, int stat, int node, std::string_view statistic,
                       double value) override;
    void on_events(double sim_time, std::uint64_t events) override;
    void on_loss(const Delivery& d) override;
    void on_end(std::span<const std::uint64_t> voice_received) override;

    // Writes the call table and the report (each replaces its file only when complete; the
    // report of an interrupted run says at its top that it is partial) and ends the capture;
    // returns the lines the run summary adds. A file that could not be written is named in
    // errors().
    std::vector<std::string> finish(const RunResult& result);
    // "cannot write FILE: REASON" for each output file that failed in finish().
    const std::vector<std::string>& errors() const { return errors_; }

    const CallTracker& tracker() const { return tracker_; }
    const ControllerWatch& controller_watch() const { return watch_; }
    // The calls after finish(): with their measured voice and their controller's stall.
    std::span<const CallRecord> calls() const { return rated_calls_; }
    // The run's registration and call outcome figures (report/run_figures.h), after finish().
    std::vector<std::pair<std::string_view, double>> figures() const;
    // The measured voice after finish(); empty when voice was not measured.
    const VoiceResults& voice() const { return voice_results_; }
    bool measures_voice() const { return meter_ != nullptr; }

private:
    struct Node {
        std::string name;
        bool hub = false;
        bool gateway = false;
        std::optional<std::uint32_t> ip;
    };
    struct Origin {
        double sent;
        int from;
    };
    int voice_sender(int origin) const;
    int node_of_ip(std::uint32_t ip) const;
    void measure_voice();
    bool several_controllers() const;
    std::string_view controller_name(int node) const;
    std::vector<std::string> summary() const;

    RecorderOptions options_;
    std::vector<Node> nodes_;
    std::vector<std::uint8_t> endpoint_;  // per node: not a hub (where voice is sent and measured)
    double min_gateway_interval_ = 0.0;
    double end_time_ = 0.0;
    PacketFields fields_;  // where the voice and message fields are in this run's formats
    CallTracker tracker_;
    ControllerWatch watch_;
    double finished_at_ = 0.0;  // when the run stopped, from finish()
    std::unordered_map<const void*, Origin> in_flight_;  // packets a hub received
    std::uint64_t messages_ = 0;
    std::uint64_t voice_packets_ = 0;

    std::vector<std::string> names_;  // per node, scenario order
    std::vector<NodeRole> roles_;     // per node

    // The outputs asked for; null when not.
    std::unique_ptr<ReportBuilder> report_;
    std::unique_ptr<CallTableOutput> calls_out_;
    std::unique_ptr<CaptureOutput> capture_;
    std::unique_ptr<StreamTableOutput> streams_out_;
    std::unique_ptr<ProgressLines> progress_;
    std::unique_ptr<VoiceMeter> meter_;
    std::unordered_map<std::uint32_t, int> node_of_ip_;
    std::vector<double> interval_ms_;  // each node's tick
    VoiceResults voice_results_;
    std::vector<CallRecord> rated_calls_;
    std::vector<std::string> errors_;
};

}  // namespace kv::report
