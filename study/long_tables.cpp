// The study's call table and gateway statistics over all its runs, in long form.
#include "study/long_tables.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string_view>

#include "kernel/csv.h"
#include "report/megaco_scan.h"
#include "scenario/model_catalogue.h"
#include "study/sweep_commands.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

// Joins the results of a study's runs into two CSV texts whose lines all start with the run's
// index and key values. calls_csv first reads every run's calls.csv to gather the column names,
// and only then writes rows, since the header must cover all runs. gateways_csv takes its gateways
// and their statistics from the run record and adds the figures of each gateway's last Subtract
// reply, found in the run's message log. A run whose table or result is absent adds no lines.
std::string number_text(double value) {
    char buffer[64];
    // Fifteen significant digits print 0.1 as 0.1, where seventeen would give 0.10000000000000001.
    std::snprintf(buffer, sizeof buffer, "%.15g", value);
    return buffer;
}

// "run,KEY,...," for the header, and the same cells of one run.
std::string front_header(const StudyRuns& study) {
    std::string csv = "run";
    for (const std::string& key : study.keys) {
        csv += ',';
        append_csv_field(csv, key);
    }
    return csv;
}

// Values are matched to front_header's keys by position alone, so run.values must keep the order
// of study.keys: run 3 with values 20 and 5 gives "3,20,5".
std::string front_cells(const StudyRun& run) {
    std::string csv = std::to_string(run.index);
    for (const std::string& value : run.values) {
        csv += ',';
        append_csv_field(csv, value);
    }
    return csv;
}

// The last Subtract reply each gateway sent, taken where the gateway sent it (the hub's
// forwarding lines repeat it). The log is read whole and searched for the reply's anchor, which
// few of its lines hold: a message log is megabytes per run.
std::map<std::string, report::SubtractStatistics> last_subtract_replies(const fs::path& file,
                                                           const std::vector<std::string>& gateways) {
    std::map<std::string, report::SubtractStatistics> replies;
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in) return replies;
    // Opening at the end makes tellg the file's size; a failed tellg gives -1, which becomes an
    // empty buffer. The resize below then cuts the buffer to the bytes really read.
    std::string log(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(log.data(), static_cast<std::streamsize>(log.size()));
    log.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    const std::string_view text = log;
    constexpr std::string_view kAnchor = models::kSubtractReplyAnchor;
    for (std::size_t at = text.find(kAnchor); at != std::string_view::npos;) {
        // Widens the hit to its whole line. In "a\nbXc\n" with the anchor X at 3, the line feed
        // before it is at 1, so start is 2 and stop is 5, giving "bXc". A last line without a line
        // feed stops at the end of the text.
        const std::size_t begin = text.rfind('\n', at);
        const std::size_t start = begin == std::string_view::npos ? 0 : begin + 1;
        const std::size_t stop = std::min(text.find('\n', at), text.size());
        // Moves on before the tests below, so that each continue still advances; searching from
        // the line's end means a line that holds the anchor twice is parsed once.
        at = text.find(kAnchor, stop);
        const nlohmann::json object =
            nlohmann::json::parse(text.substr(start, stop - start), nullptr, false);
        // The parse is told not to throw, so a line that is not whole JSON comes back discarded
        // and is passed over, as is a message marked lost.
        if (object.is_discarded() || !object.is_object() || object.contains("lost")) continue;
        const auto message = object.find("text");
        const auto from = object.find("from");
        if (message == object.end() || from == object.end() || !message->is_string() ||
            !from->is_string())
            continue;
        const std::string& sender = from->get_ref<const std::string&>();
        if (std::find(gateways.begin(), gateways.end(), sender) == gateways.end()) continue;
        // A later reply overwrites an earlier one, which leaves the last; a reply that does not
        // parse leaves the one before it in place.
        if (const auto stats = report::parse_subtract_reply(message->get_ref<const std::string&>()))
            replies[sender] = *stats;
    }
    return replies;
}

constexpr std::string_view kTx = models::kVoiceSentStatistic;
constexpr std::string_view kRx = models::kVoiceReceivedStatistic;

}  // namespace

std::string calls_csv(const StudyRuns& study) {
    std::vector<std::string> columns;
    std::vector<std::pair<const StudyRun*, CsvTable>> tables;
    for (const StudyRun& run : study.runs) {
        std::optional<CsvTable> table = read_csv_file(run_dir(study.out, run.index) / "calls.csv");
        if (!table) continue;
        for (const std::string& name : table->header) {
            // Columns keep the order in which they first appear: runs with a,b and a,c give a,b,c,
            // and the second run's b cells stay empty.
            if (std::find(columns.begin(), columns.end(), name) == columns.end())
                columns.push_back(name);
        }
        tables.emplace_back(&run, std::move(*table));
    }
    std::string csv = front_header(study);
    for (const std::string& name : columns) {
        csv += ',';
        append_csv_field(csv, name);
    }
    csv += '\n';
    for (const auto& [run, table] : tables) {
        // Where each column of the study's header is in this run's table.
        std::vector<std::optional<std::size_t>> at;
        for (const std::string& name : columns) at.push_back(table.column(name));
        const std::string front = front_cells(*run);
        for (const std::vector<std::string>& row : table.rows) {
            csv += front;
            for (const std::optional<std::size_t>& c : at) {
                csv += ',';
                // The index is within the row because the reader pads short rows to the header's
                // length; cells beyond the header are not copied.
                if (c) append_csv_field(csv, row[*c]);
            }
            csv += '\n';
        }
    }
    return csv;
}

std::string gateways_csv(const StudyRuns& study) {
    std::string csv = front_header(study) + ",gateway,statistic,value\n";
    std::error_code ec;
    for (const StudyRun& run : study.runs) {
        if (!run.record || !run.record->result) continue;
        const std::vector<StatSummary>& statistics = run.record->result->statistics;
        std::vector<std::string> gateways;
        for (const StatSummary& s : statistics) {
            // A node counts as a gateway when its record has either voice statistic, and is listed
            // once however many it has.
            if ((s.statistic == kTx || s.statistic == kRx) &&
                std::find(gateways.begin(), gateways.end(), s.node) == gateways.end())
                gateways.push_back(s.node);
        }
        const fs::path dir = run_dir(study.out, run.index);
        // The full log is preferred; once apply_keep has removed it, subtract.jsonl holds the same
        // reply lines. If neither opens, there are no replies.
        const std::map<std::string, report::SubtractStatistics> replies = last_subtract_replies(
            fs::exists(dir / "messages.jsonl", ec) ? dir / "messages.jsonl" : dir / "subtract.jsonl",
            gateways);
        const std::string front = front_cells(run);
        const auto row = [&](const std::string& gateway, std::string_view statistic,
                             const std::string& value) {
            csv += front + ",";
            append_csv_field(csv, gateway);
            csv += ',';
            append_csv_field(csv, statistic);
            // The value goes in without quoting, so callers must pass plain numbers.
            csv += "," + value + "\n";
        };
        for (const std::string& gateway : gateways) {
            for (const StatSummary& s : statistics) {
                // A statistic with no samples is written as 0, not left out.
                if (s.node == gateway) row(gateway, s.statistic, number_text(s.count > 0 ? s.last : 0.0));
            }
            const auto it = replies.find(gateway);
            if (it == replies.end()) continue;
            // Reply figures and their names are paired by index, so both must keep the same order.
            for (std::size_t i = 0; i < models::kRtpStatistics; ++i)
                row(gateway, models::kRtpStatisticNames[i], std::to_string(it->second[i]));
        }
    }
    return csv;
}

}  // namespace kv
