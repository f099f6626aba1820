// Collecting a study: OUT/summary.csv from every run's record and message log, what the collection
// found, and the sweep's exit status that follows from it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

namespace kv {

// What collecting found: the runs of the study by state, and the sweep's exit status: 0 every
// run exited 0, 3 some run ended by a model and none failed, 2 some run failed (another status or
// a signal) or is missing or unreadable.
struct CollectResult {
    std::size_t runs = 0;
    std::size_t failed = 0;
    std::size_t model_ended = 0;
    std::vector<int> missing;     // no run.json
    std::vector<int> unreadable;  // a run.json that is not a record
    std::vector<int> killed;      // a record of a run stopped by a signal (counted as failed)
    int status = 0;
};

// Builds OUT/summary.csv (renamed into place): one row per run of the study (study.json's run
// count, else every run-K folder up to the largest K), in K order, with its state (done, missing
// or unreadable), status, seed, fingerprint, parameters, how it ended, link counts, the count of
// Subtract replies, its registration and call outcome figures (report::run_figures), its error
// on one line and its voice figures. A run without a readable record leaves every figure empty.
// Throws std::runtime_error when the folder holds no study and no run, or the summary cannot be
// written.
CollectResult collect_sweep(const std::filesystem::path& out);

// Says on stderr which runs a collection found missing or unreadable, by index.
void report_collection(const CollectResult& result, const std::filesystem::path& out);

}  // namespace kv
