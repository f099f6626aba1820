// A study folder as its per-point tables and report read it: the swept keys with their values,
// and every run of summary.csv with its record and the value of each swept key it ran with.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "study/csv_table.h"
#include "study/run_record.h"

namespace kv {

struct StudyRun {
    int index = 0;
    std::optional<RunRecord> record;  // run-K/run.json
    bool unreadable = false;          // a run.json that is no record
    bool known = false;               // the values below are those the run had
    std::vector<std::string> values;  // per swept key, in --set order
};

struct StudyRuns {
    std::filesystem::path out;
    std::optional<nlohmann::ordered_json> study;  // study.json, when the folder has one
    std::vector<std::string> keys;                // the swept keys, in --set order
    std::vector<std::vector<std::string>> levels;  // the values of each key, in --set order
    int repeat = 1;
    CsvTable summary;
    std::vector<StudyRun> runs;  // in summary.csv's order (K order)
};

// Reads OUT/summary.csv, study.json and each run's record. The swept keys and their values come
// from study.json, else from the records' parameters in the order they first appear. A run
// without a record takes its values from its place in the sweep (K / repeat, the first key
// slowest) when study.json gives them. Throws std::runtime_error when summary.csv cannot be read.
StudyRuns read_study_runs(const std::filesystem::path& out);

// The combinations of the swept values in sweep order (the first key slowest).
std::vector<std::vector<std::string>> combinations_of(const StudyRuns& study);

}  // namespace kv
