// The command lines of a sweep's runs: the argument vector of each run and the folder it writes,
// the shell lines that run them elsewhere (--print-commands, the Slurm tasks), and the check that
// every word of them stays on one line.
//
// Run K writes everything into OUT/run-K/: stdout.txt, stderr.txt, stats.csv, messages.jsonl,
// streams.csv, calls.csv and run.json (study/run_record.h).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "study/sweep_options.h"

namespace kv {

// The argument vector of run K (argv[0] is `executable`), and the files it writes.
std::vector<std::string> run_arguments(const SweepOptions& options, const SweepRun& run,
                                       const std::filesystem::path& executable);
std::filesystem::path run_dir(const std::filesystem::path& out, int index);

// The word as the shell reads it back: as it stands when it is plain, else in single quotes.
std::string shell_quote(const std::string& word);

// Refuses (std::invalid_argument, naming the input and the character) a sweep whose command
// lines would hold a control character (U+0000 to U+001F, or DEL): the scenario's path, --out,
// --plugin, --wall-clock, a --set key or value, or the executable's path. A line feed or
// carriage return would split one run's command line in two, and commands.txt gives each run
// exactly one line. Every sweep calls it before it writes anything.
void check_command_words(const SweepOptions& options, const std::filesystem::path& executable);

// One self-contained shell line per run: makes its folder and runs it with its output
// redirected there.
std::vector<std::string> run_commands(const SweepOptions& options,
                                      const std::vector<SweepRun>& runs,
                                      const std::filesystem::path& executable);

// Prepares OUT for the study (prepare_study_folder, which writes study.json) and returns
// run_commands of every run, for --print-commands.
std::vector<std::string> prepare_sweep_commands(const SweepOptions& options,
                                                const std::filesystem::path& executable);

}  // namespace kv
