// What a parameter study is made of: its --set axes, its options (the scenario, the repeats, the
// seed, the output folder and what the runs are given), and one run of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kv {

// One --set of a sweep: KEY and its values (KEY=V1,V2,...; commas inside double quotes do not
// split).
struct SweepAxis {
    std::string key;
    std::vector<std::string> values;
};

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

}  // namespace kv
