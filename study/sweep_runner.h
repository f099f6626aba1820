// Running a sweep on this machine: every run a `kestrelvox run` child process, N at a time, with
// --resume, --keep, progress and stop signals; then the collection of the summary.
#pragma once

#include <filesystem>

#include "study/sweep_options.h"

namespace kv {

// Runs every run, `jobs` at a time, each a child process, after preparing OUT
// (prepare_study_folder, whose lock it holds to its end); with FolderMode::Resume a run whose
// record shows the same inputs (version, scenario SHA-256, the SHA-256 of every text_file it
// reads, plug-in build id, parameters, seed: study/run_inputs.h) and a whole run is kept and the
// others run again. Writes run.json for a run that could not write its own (killed, or not
// started); then collects. Progress goes to stderr: a line per second (rewritten in place on a
// terminal), or a line per run with `verbose`. SIGINT or SIGTERM stop the running runs (by
// process id), the summary is written for the finished ones, and the status is 130 or 143; a stop
// signal the sweep was started with ignored stays ignored, by the sweep and its runs. Otherwise
// the status is the collection's (CollectResult::status), or 1 when --keep could not cut a run's
// folder down (its subtract.jsonl could not be written; the folder is kept whole).
int run_sweep(const SweepOptions& options, const std::filesystem::path& executable);

}  // namespace kv
