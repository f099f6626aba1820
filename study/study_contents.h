// What a study writes into its folder, name by name: what `sweep --force` may remove.
//
// A study writes, under OUT: study.json, commands.txt and summary.csv; run-K/ for K below its
// run count, each holding only the files a run writes (its outputs as run_arguments names them,
// stdout.txt, stderr.txt, subtract.jsonl); and slurm/ with array.sh, collect.sh, task-K.out and
// collect-J.out for its collect jobs J. Each file it writes may also have the temporary name of
// an interrupted write (kv::is_temporary_file_name). The folder's lock file is none of these and
// is never removed.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kv {

// The study's files at the top of its folder (a new study output goes here, or --force refuses
// every folder that holds it).
inline constexpr const char* kStudyTopFiles[] = {"study.json",   "commands.txt", "summary.csv",
                                                 "points.csv",   "calls.csv",    "gateways.csv",
                                                 "report.html"};

// The entries under `out` that the study described by `study` (its study.json; nullopt when
// there is none, and then no run-K/ is known to be a study's) did not write, as paths relative
// to `out` ("notes.txt", "run-3/README", "run-007"); an entry of the right name but another kind
// (a symbolic link where the study writes a folder or a file) is one of them. Throws
// std::runtime_error when a folder cannot be read.
std::vector<std::string> entries_no_study_wrote(const std::filesystem::path& out,
                                                const std::optional<nlohmann::ordered_json>& study);

}  // namespace kv
