// The record of one run (run.json): what ran (the runner's version, the scenario and its SHA-256,
// the plug-in and its build id, every override and the seed), how it ended and what it produced.
//
// run.json is one JSON object:
//   kestrelvox       the runner's version
//   scenario         the scenario file, as given
//   scenario_sha256  64 hex digits: the SHA-256 of the scenario file's bytes ("" when unreadable)
//   plugin           the plug-in file the run loaded
//   plugin_build_id  the plug-in's GNU build-id note in hex, else "sha256:" and the file's hash
//   text_files       [{file, sha256}]: every text_file the scenario read, as opened, with the
//                    SHA-256 of its bytes ("" when unreadable); empty when the scenario was not read
//   parameters       object: every --set KEY=VALUE of the run, VALUE as text (a later KEY wins)
//   seed             the seed of the link impairments (null when the scenario could not be read)
//   exit_status      the run's exit status (0, 1, 3; 128 + N for a run killed by signal N)
//   interrupted      present and true when a signal stopped the run before its end
//   error            present when the run could not start: the message it printed
//   wall_seconds     wall-clock seconds of the whole run
//   fingerprint      16 hex digits, present when the run hashed its events
//   sim_time, events, ended_by_model, end_lines [{time, node, text}]
//   links            [{a, b, sent_ab, lost_ab, sent_ba, lost_ba, loss_ab, loss_ba, jitter_ab,
//                      jitter_ba}]
//   statistics       [{node, statistic, count, last, min, max, mean}]
//   voice            object: the run's voice figures by name (report::voice_figures; null for
//                    none), present when voice was measured
//   figures          object: the run's registration and call outcome figures by name
//                    (report::run_figures: gateways, gateways_registered, calls_dialled, ...;
//                    null for none), present when the run's calls were followed
// The five before voice are present only when the simulation ran. Readers ignore members they do not
// know, so a writer may add members without breaking older readers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel/simulation.h"

namespace kv {

// The version of this kestrelvox, as --version prints it after "kestrelvox ".
const char* kestrelvox_version();

// What a run was made of, beyond its parameters: the same identity means the same inputs.
struct RunInputs {
    std::string version;
    std::string scenario;
    std::string scenario_sha256;
    std::string plugin;
    std::string plugin_build_id;
    std::vector<std::pair<std::string, std::string>> text_files;  // (file, SHA-256)
};

// The inputs of a run of `scenario` with `plugin` that read `text_files`, hashing every file
// (empty hashes for a file that cannot be read).
RunInputs inputs_of(const std::filesystem::path& scenario, const std::filesystem::path& plugin,
                    const std::vector<std::filesystem::path>& text_files = {});

struct RunRecord {
    RunInputs inputs;
    std::vector<std::pair<std::string, std::string>> parameters;
    std::optional<std::uint64_t> seed;
    int exit_status = 0;
    bool interrupted = false;
    std::string error;
    double wall_seconds = 0.0;
    std::optional<std::uint64_t> fingerprint;
    std::optional<RunResult> result;  // what the simulation produced, when it ran
    std::vector<std::pair<std::string, double>> voice;  // report::voice_figures, NaN for none
    std::vector<std::pair<std::string, double>> figures;  // report::run_figures, NaN for none
};

// KEY=VALUE overrides as (KEY, VALUE) pairs; a later KEY replaces an earlier one in place.
std::vector<std::pair<std::string, std::string>> parameters_of(
    const std::vector<std::string>& overrides);

std::string run_record_json(const RunRecord& record);
// Writes the record to a temporary file beside `file` and renames it over `file` once it is
// complete, so that a reader never sees half a record; false when it cannot be written, with
// "cannot write FILE: REASON" in *error when error is given.
bool write_run_record(const std::filesystem::path& file, const RunRecord& record,
                      std::string* error = nullptr);
// Reads a record written by write_run_record; nullopt when the file is missing or not one.
std::optional<RunRecord> read_run_record(const std::filesystem::path& file);

// Writes `text` to a temporary file beside `file` and renames it over `file` (kv::CommittedFile);
// false (and no file left behind) when it cannot be written in full, with the reason in *error.
// `mode` is the new file's mode before the umask.
bool write_file_atomically(const std::filesystem::path& file, std::string_view text,
                           std::string* error = nullptr, unsigned mode = 0666);

}  // namespace kv
