// The summary of a study: one row per run, from its record and its Subtract replies.
#include "study/sweep_collect.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kernel/csv.h"
#include "report/run_figures.h"
#include "report/streams.h"
#include "study/run_record.h"
#include "study/study_file.h"
#include "study/study_outputs.h"
#include "report/megaco_scan.h"
#include "scenario/model_catalogue.h"
#include "study/sweep_commands.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

// Joins the runs of a study into summary.csv in two passes over the runs. The first pass reads
// each run.json, counts the outcomes and gathers the parameter keys and the names of the gateways;
// the second scans the message logs, which needs the full gateway list to tell a gateway's own
// reply from a forwarded one. Only then are the rows written, with empty cells where a run has no
// record so that the columns stay aligned. report_collection later prints the index lists that
// collect_sweep filled.
std::string number_text(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.15g", value);
    return buffer;
}

// The text on one line: each line break (LF, CR or CR LF) becomes " | ", as in end_lines.
std::string one_line(std::string_view text) {
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            // Skips the LF of a CR LF pair, so the pair gives one separator, not two.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            line += " | ";
        } else {
            line += text[i];
        }
    }
    return line;
}

// Why a run failed: its record's error; for a failed run whose record gives none (one the
// runner could not write), the last line the run wrote on stderr, else its exit status.
std::string error_of(const RunRecord& record, const fs::path& dir) {
    // Status 3 is a run ended by a model, not a failure, so stderr is not searched for a reason.
    if (!record.error.empty() || record.exit_status == 0 || record.exit_status == 3)
        return record.error;
    std::ifstream in(dir / "stderr.txt", std::ios::binary);
    std::string last;
    for (std::string line; std::getline(in, line);) {
        // Blank lines are passed over, so a trailing empty line does not hide the message before
        // it.
        if (line.find_first_not_of(" \t\r") != std::string::npos) last = line;
    }
    return last.empty() ? "exit status " + std::to_string(record.exit_status) : last;
}

// Done means only that a record was read; the run itself may have failed.
enum class RowState { Done, Missing, Unreadable };

struct Row {
    int index;
    std::optional<RunRecord> record;
    // The last Subtract reply of each gateway.
    std::map<std::string, report::SubtractStatistics> subtract;
    std::uint64_t subtract_replies = 0;
    RowState state = RowState::Done;
};

// The Subtract replies each gateway sent, taken on their first link (the line whose sender is
// the gateway; the hub's forwarding lines repeat them).
void read_subtract_replies(const fs::path& file, Row& row,
                           const std::vector<std::string>& gateways) {
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // A plain text search comes first, so that only lines that may hold a reply pay for JSON
        // parsing.
        if (line.find(models::kSubtractReplyAnchor) == std::string::npos) continue;
        // Exceptions are off here: a line that is not whole JSON, such as one cut short when a run
        // was killed, comes back discarded and is skipped.
        const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
        if (object.is_discarded() || !object.is_object() || object.contains("lost")) continue;
        const auto text = object.find("text");
        const auto from = object.find("from");
        if (text == object.end() || from == object.end() || !text->is_string() ||
            !from->is_string())
            continue;
        const std::string sender = from->get<std::string>();
        if (std::find(gateways.begin(), gateways.end(), sender) == gateways.end()) continue;
        const auto stats = report::parse_subtract_reply(text->get<std::string>());
        if (!stats) continue;
        // Counts each reply that parsed, so a gateway that answers three times adds 3.
        ++row.subtract_replies;
        row.subtract[sender] = *stats;
    }
}

constexpr std::string_view kTx = models::kVoiceSentStatistic;
constexpr std::string_view kRx = models::kVoiceReceivedStatistic;

}  // namespace

// Throws before anything is written when the folder holds no runs; a single run that is missing or
// unreadable does not throw but becomes a row and a status of 2.
CollectResult collect_sweep(const fs::path& out) {
    std::error_code ec;
    if (!fs::is_directory(out, ec)) throw std::runtime_error(out.string() + " is not a folder");
    // The runs of the study: study.json says how many; a folder of printed commands' outputs
    // without one has every run-K folder up to the largest K.
    const std::optional<nlohmann::ordered_json> study = read_study_file(out);
    int count = 0;
    std::vector<std::string> keys;
    if (study) {
        count = static_cast<int>((*study)["runs"].get<std::size_t>());
        // Keys from the study come first, so its columns keep the order of the axes even when the
        // first runs have no record.
        for (const SweepAxis& axis : options_of_study(*study, out).axes) keys.push_back(axis.key);
    } else {
        for (const fs::directory_entry& entry : fs::directory_iterator(out, ec)) {
            const std::string name = entry.path().filename().string();
            if (!entry.is_directory() || !name.starts_with("run-") || name.size() == 4) continue;
            int index = 0;
            const auto [last, parse_ec] =
                std::from_chars(name.data() + 4, name.data() + name.size(), index);
            // The whole rest of the name must be a number: run-12x is ignored, while run-7 alone
            // gives a count of 8, and runs 0 to 6 then show as missing.
            if (parse_ec == std::errc() && last == name.data() + name.size() && index >= 0)
                count = std::max(count, index + 1);
        }
        // A folder that could not be opened gives an empty loop, so ec is what tells it from a
        // folder without runs.
        if (ec)
            throw std::runtime_error("cannot read the folder " + out.string() + ": " + ec.message());
    }
    if (count == 0) throw std::runtime_error(out.string() + " holds no study and no run-K folder");

    CollectResult result;
    result.runs = static_cast<std::size_t>(count);
    std::vector<Row> rows;
    std::vector<std::string> gateways;
    for (int index = 0; index < count; ++index) {
        Row row{index, {}, {}, 0, RowState::Done};
        const fs::path record_file = run_dir(out, index) / "run.json";
        row.record = read_run_record(record_file);
        if (!row.record) {
            row.state = fs::exists(record_file, ec) ? RowState::Unreadable : RowState::Missing;
            (row.state == RowState::Missing ? result.missing : result.unreadable).push_back(index);
        } else {
            if (row.record->exit_status == 3) {
                ++result.model_ended;
            } else if (row.record->exit_status != 0) {
                ++result.failed;
            }
            // A status of 128 or more is 128 plus the signal, so such a run is counted in failed
            // above as well as listed here.
            if (row.record->interrupted || row.record->exit_status >= 128)
                result.killed.push_back(index);
            for (const auto& [key, value] : row.record->parameters) {
                // Adds the keys that study.json did not give; without a study file this is where
                // all parameter columns come from, in order of first appearance.
                if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
            }
            if (row.record->result) {
                for (const StatSummary& s : row.record->result->statistics) {
                    // A node counts as a gateway when its results carry a voice sent or voice
                    // received statistic, and is listed once over all runs.
                    if ((s.statistic == kTx || s.statistic == kRx) &&
                        std::find(gateways.begin(), gateways.end(), s.node) == gateways.end()) {
                        gateways.push_back(s.node);
                    }
                }
            }
        }
        rows.push_back(std::move(row));
    }
    // Starts after the loop above has ended, because a gateway may be first seen in the statistics
    // of a later run.
    for (Row& row : rows) {
        // A run without a record has no figures: a partial message log of it says nothing.
        if (row.state != RowState::Done) continue;
        const fs::path dir = run_dir(out, row.index);
        // A run kept with --keep summary or failed has its Subtract replies in subtract.jsonl.
        read_subtract_replies(fs::exists(dir / "messages.jsonl", ec) ? dir / "messages.jsonl"
                                                                     : dir / "subtract.jsonl",
                              row, gateways);
    }
    // The worst finding wins: one failed run among ten ended by a model still gives 2.
    result.status = result.failed > 0 || !result.missing.empty() || !result.unreadable.empty() ? 2
                    : result.model_ended > 0                                                   ? 3
                                                                                               : 0;

    // The header and the rows below list the same columns in the same order; a column added to one
    // must be added to the other, and to the strings of bare commas that stand for absent values.
    std::string csv = "run,state,exit_status,seed,fingerprint,wall_seconds";
    for (const std::string& key : keys) {
        csv += ',';
        append_csv_field(csv, key);
    }
    csv += ",sim_time,events,ended_by_model,end_lines,packets_sent,packets_lost,subtract_replies";
    for (const std::string_view name : report::run_figure_names()) csv += "," + std::string(name);
    csv += ",error";
    for (const std::string_view name : report::voice_figure_names()) csv += "," + std::string(name);
    csv += "\n";
    for (const Row& row : rows) {
        csv += std::to_string(row.index);
        csv += row.state == RowState::Done      ? ",done"
               : row.state == RowState::Missing ? ",missing"
                                                : ",unreadable";
        const RunRecord* r = row.record ? &*row.record : nullptr;
        if (r != nullptr) {
            char fp[32] = "";
            if (r->fingerprint)
                std::snprintf(fp, sizeof fp, "%016llx",
                              static_cast<unsigned long long>(*r->fingerprint));
            csv += "," + std::to_string(r->exit_status) + "," +
                   (r->seed ? std::to_string(*r->seed) : "") + "," + fp + "," +
                   number_text(r->wall_seconds);
        } else {
            // Four empty cells: exit_status, seed, fingerprint and wall_seconds.
            csv += ",,,,";
        }
        for (const std::string& key : keys) {
            // The comma goes out before the value is looked up, so a run without this key still
            // leaves an empty cell.
            csv += ",";
            if (r == nullptr) continue;
            for (const auto& [k, v] : r->parameters) {
                if (k == key) append_csv_field(csv, v);
            }
        }
        const RunResult* run_result = r != nullptr && r->result ? &*r->result : nullptr;
        if (run_result != nullptr) {
            std::uint64_t sent = 0;
            std::uint64_t lost = 0;
            for (const LinkTraffic& t : run_result->links) {
                sent += t.sent_ab + t.sent_ba;
                lost += t.lost_ab + t.lost_ba;
            }
            std::string end_lines;
            for (const EndLine& l : run_result->end_lines)
                end_lines += (end_lines.empty() ? "" : " | ") + l.text;
            csv += "," + number_text(run_result->sim_time) + "," +
                   std::to_string(run_result->events) + "," +
                   (run_result->ended_by_model ? "1" : "0") + ",";
            append_csv_field(csv, end_lines);
            csv += "," + std::to_string(sent) + "," + std::to_string(lost);
        } else {
            // Six commas open six empty cells, from sim_time to packets_lost.
            csv += ",,,,,,";
        }
        // A run whose record was read shows 0 when no reply was found; a run without a record
        // shows an empty cell, so that unknown does not read as none.
        csv += "," + (row.state == RowState::Done ? std::to_string(row.subtract_replies) : "");
        for (const std::string& cell : report::run_figure_cells(
                 r != nullptr ? std::span(r->figures) : std::span<const std::pair<std::string, double>>()))
            csv += "," + cell;
        csv += ",";
        // The error can span several lines, so it is flattened to keep one text line per run.
        if (r != nullptr) append_csv_field(csv, one_line(error_of(*r, run_dir(out, row.index))));
        for (const std::string& cell : report::voice_figure_cells(
                 r != nullptr ? std::span(r->voice) : std::span<const std::pair<std::string, double>>()))
            csv += "," + cell;
        csv += "\n";
    }
    const fs::path summary = out / "summary.csv";
    if (!write_file_atomically(summary, csv))
        throw std::runtime_error("cannot write " + summary.string());
    write_study_outputs(out);  // points.csv, calls.csv, gateways.csv, report.html
    return result;
}

namespace {

std::string index_list(const std::vector<int>& indices) {
    std::string text;
    for (const int index : indices) text += (text.empty() ? "" : ", ") + std::to_string(index);
    return text;
}

}  // namespace

// Prints nothing when the three lists are empty. A killed run is reported here although it is also
// in the failed count.
void report_collection(const CollectResult& result, const fs::path& out) {
    if (!result.missing.empty()) {
        std::fprintf(stderr, "kestrelvox sweep: %zu of %zu runs missing (no %s/run-K/run.json): %s\n",
                     result.missing.size(), result.runs, out.string().c_str(),
                     index_list(result.missing).c_str());
    }
    if (!result.killed.empty()) {
        std::fprintf(stderr,
                     "kestrelvox sweep: %zu of %zu runs stopped by a signal (no whole result): %s\n",
                     result.killed.size(), result.runs, index_list(result.killed).c_str());
    }
    if (!result.unreadable.empty()) {
        std::fprintf(stderr, "kestrelvox sweep: %zu of %zu runs unreadable (run.json is no record): %s\n",
                     result.unreadable.size(), result.runs, index_list(result.unreadable).c_str());
    }
}

}  // namespace kv
