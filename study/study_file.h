// The study folder's own description, OUT/study.json: which study made the folder (its
// definition), how many runs it has, and the Slurm jobs submitted for it.
//
// study.json is one JSON object:
//   kestrelvox   the version that made the folder
//   definition   {scenario (absolute), sets [{key, values}], repeat, seed, until, wall_clock,
//                 plugin}: two sweeps with the same definition are the same study
//   runs         the number of runs R (run-0 ... run-(R-1))
//   slurm        present once submitted: {options {partition, time, array_max, sbatch_args},
//                 jobs [{array, collect, offset, runs [K...]}]}: one entry per job array
//                 (task T of it runs run offset + T), with the collect job that follows it
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "study/study_lock.h"
#include "study/sweep_options.h"

namespace kv {

inline constexpr const char* kStudyFile = "study.json";

// The definition of the study that `options` describes.
nlohmann::ordered_json study_definition(const SweepOptions& options);

// study.json of the folder; nullopt when it is missing or not a study description.
std::optional<nlohmann::ordered_json> read_study_file(const std::filesystem::path& out);
// Writes study.json (renamed into place); throws std::runtime_error naming the file on failure.
void write_study_file(const std::filesystem::path& out, const nlohmann::ordered_json& study);

// The options of the study described by a study.json (for --resubmit and --status).
SweepOptions options_of_study(const nlohmann::ordered_json& study, const std::filesystem::path& out);

// Makes OUT ready for the study and returns its lock (StudyFolderLock), to be held while the
// study is run or submitted: creates OUT when missing; refuses (std::invalid_argument) while
// another sweep holds the lock, naming its process; when OUT holds anything, refuses (naming
// what is there) unless options.folder is Resume (OUT must hold study.json of the same
// definition) or Force (OUT is emptied first; only what its study wrote is removed, see
// study/study_contents.h, and a folder holding anything else is refused). Both are refused while
// squeue lists a Slurm job of the study, or cannot say (refuse_while_queued). Writes study.json,
// keeping its Slurm member.
[[nodiscard]] StudyFolderLock prepare_study_folder(const SweepOptions& options, std::size_t runs);

}  // namespace kv
