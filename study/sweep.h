// Parameter sweeps: the runs of a sweep (the cartesian product of the --set values, times the
// repeats), running them as separate `kestrelvox run` processes N at a time, the command lines
// that run them elsewhere, and the summary that joins every run's parameters with its results.
//
// Runs are numbered K = 0, 1, ... with the first --set varying slowest and the repeat fastest;
// run K writes everything into OUT/run-K/: stdout.txt, stderr.txt, stats.csv, messages.jsonl and
// run.json (study/run_record.h). Repeat r (from 0) of a combination uses the seed base + r, where
// base is the combination's own simulation.seed when it sets one, else --seed, else the
// scenario's seed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv {

// One --set of a sweep: KEY and its values (KEY=V1,V2,...; commas inside double quotes do not
// split).
struct SweepAxis {
    std::string key;
    std::vector<std::string> values;
};

// Parses "KEY=V1,V2,..."; throws std::invalid_argument when there is no KEY or no value.
SweepAxis parse_sweep_axis(const std::string& setting);

// Refuses (std::invalid_argument) a sweep whose --set names one KEY twice.
void check_sweep_axes(const std::vector<SweepAxis>& axes);

// What to do with an --out folder that already holds something.
enum class FolderMode { Refuse, Resume, Force };

// What a local sweep keeps of each run: everything; only its record and what the summary needs
// (the Subtract replies of its message log, in subtract.jsonl); or everything of the runs that
// did not exit 0 and the summary's needs of the others.
enum class Keep { All, Summary, Failed };

struct SweepOptions {
    std::filesystem::path scenario;
    std::vector<SweepAxis> axes;
    int repeat = 1;
    std::optional<std::uint64_t> seed;
    std::filesystem::path out;
    int jobs = 1;
    // Passed through to every run.
    std::string plugin;
    std::optional<double> until;
    std::string wall_clock;
    // How the sweep treats OUT and reports progress.
    FolderMode folder = FolderMode::Refuse;
    Keep keep = Keep::All;
    bool verbose = false;
};

// The plug-in the runs load: --plugin, else the one `run` loads (default_plugin: beside the
// executable, or in an installed tree's library folder).
std::filesystem::path plugin_of(const SweepOptions& options,
                                const std::filesystem::path& executable);

struct SweepRun {
    int index = 0;
    std::vector<std::pair<std::string, std::string>> parameters;  // KEY, VALUE in --set order
    int repeat = 0;
    std::uint64_t seed = 0;
};

// Every run, in order. Reads the scenario (with each combination's overrides) only to learn its
// seed; a combination that cannot be read (which validate_sweep refuses before a sweep starts)
// keeps the seed it has without its overrides: --seed, else the scenario's.
std::vector<SweepRun> expand_sweep(const SweepOptions& options);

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
