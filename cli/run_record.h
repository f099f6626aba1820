// The record of one run (run.json): what ran, with which parameters and seed, how it ended and
// what it produced; and the small JSON reader that reads such records back.
//
// run.json is one JSON object:
//   scenario      the scenario file, as given
//   parameters    object: every --set KEY=VALUE of the run, VALUE as text (a later KEY wins)
//   seed          the seed of the link impairments (null when the scenario could not be read)
//   exit_status   the run's exit status (0, 1, 3; 128 + N for a run killed by signal N)
//   error         present when the run could not start: the message it printed
//   wall_seconds  wall-clock seconds of the whole run
//   fingerprint   16 hex digits, present when the run hashed its events
//   sim_time, events, ended_by_model, end_lines [{time, node, text}]
//   links         [{a, b, sent_ab, lost_ab, sent_ba, lost_ba, loss_ab, loss_ba, jitter_ab,
//   jitter_ba}] statistics    [{node, statistic, count, last, min, max, mean}]
// The last five are present only when the simulation ran.
//   voice         object: the run's voice figures by name (report::voice_figures; null for
//                 none), present when voice was measured
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/simulation.h"

namespace kv {

struct RunRecord {
    std::string scenario;
    std::vector<std::pair<std::string, std::string>> parameters;
    std::optional<std::uint64_t> seed;
    int exit_status = 0;
    std::string error;
    double wall_seconds = 0.0;
    std::optional<std::uint64_t> fingerprint;
    std::optional<RunResult> result;  // what the simulation produced, when it ran
    std::vector<std::pair<std::string, double>> voice;  // report::voice_figures, NaN for none
};

// KEY=VALUE overrides as (KEY, VALUE) pairs; a later KEY replaces an earlier one in place.
std::vector<std::pair<std::string, std::string>> parameters_of(
    const std::vector<std::string>& overrides);

std::string run_record_json(const RunRecord& record);
// Writes the record to the file; false when it cannot be written.
bool write_run_record(const std::filesystem::path& file, const RunRecord& record);
// Reads a record written by write_run_record; nullopt when the file is missing or not one.
std::optional<RunRecord> read_run_record(const std::filesystem::path& file);

// ---- JSON values (enough for our own files; numbers keep their text so that 64-bit integers
// survive) ----
struct Json {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;  // a string's value, or a number's digits
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;

    const Json* get(std::string_view key) const;  // an object's member, or null
    double number() const;                        // a number's value; 0 for anything else
};

// Parses one JSON value that fills the whole text (blanks around it allowed); nullopt otherwise.
// Nesting deeper than 64 levels is refused.
std::optional<Json> parse_json(std::string_view text);

// Appends the text as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view text);

}  // namespace kv
