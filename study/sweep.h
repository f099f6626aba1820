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
};

struct SweepRun {
    int index = 0;
    std::vector<std::pair<std::string, std::string>> parameters;  // KEY, VALUE in --set order
    int repeat = 0;
    std::uint64_t seed = 0;
};

// Every run, in order. Reads the scenario (with each combination's overrides) only to learn its
// seed; a combination that cannot be read keeps the fallback seed and fails when it runs.
std::vector<SweepRun> expand_sweep(const SweepOptions& options);

// The argument vector of run K (argv[0] is `executable`), and the files it writes.
std::vector<std::string> run_arguments(const SweepOptions& options, const SweepRun& run,
                                       const std::filesystem::path& executable);
std::filesystem::path run_dir(const std::filesystem::path& out, int index);

// One self-contained shell line per run: makes its folder and runs it with its output
// redirected there.
std::vector<std::string> run_commands(const SweepOptions& options,
                                      const std::vector<SweepRun>& runs,
                                      const std::filesystem::path& executable);

// Runs every run, `jobs` at a time, each a child process; writes run.json for a run that could
// not write its own (killed, or not started); then collects. Progress lines go to stderr.
// Returns the sweep's exit status: 0 every run exited 0, 3 some run ended by a model and none
// failed, 2 some run failed (another status or a signal).
int run_sweep(const SweepOptions& options, const std::filesystem::path& executable);

// Builds OUT/summary.csv from every OUT/run-K/ folder (run.json, messages.jsonl): one row per
// run with its status, seed, fingerprint, parameters, link counts, each gateway's final
// statistics and each gateway's last Subtract reply statistics (gateways: the nodes that
// registered "RTP Traffic Packet Tx" or "Rx" in some run). Returns the number of rows;
// throws std::runtime_error when the folder holds no run or the summary cannot be written.
std::size_t collect_sweep(const std::filesystem::path& out);

// The statistics of a Subtract reply text (rtp/ps, pr, pl, jit, delay), or nullopt when the text
// is not one, or an anchor, a value or its terminator ("," or the line feed after the delay) is
// missing, or a value is not a number.
struct SubtractStats {
    long ps = 0, pr = 0, pl = 0, jit = 0, delay = 0;
};
std::optional<SubtractStats> parse_subtract_reply(std::string_view text);

}  // namespace kv
