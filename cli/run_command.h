// `kestrelvox run`: its options (which `check` shares), their declarations on the command line,
// and the run itself: the checks before it, the run, its summary, its record and its status.
#pragma once

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/scenario.h"
#include "kernel/simulation.h"
#include "report/streams.h"
#include "scenario/call_plan.h"

namespace kv::cli {

// The options of `run`, and of `check`, which reads the same scenario options (and --explain).
struct RunArgs {
    std::string scenario;
    std::vector<std::string> overrides;
    std::string plugin;
    std::optional<double> until;
    std::string stats;
    std::string messages;
    std::string trace_file;
    CLI::Option* trace = nullptr;
    bool quiet = false;
    std::string wall_clock;
    bool fingerprint = false;
    std::uint64_t max_events_per_instant = kv::kDefaultMaxEventsPerInstant;
    std::optional<std::uint64_t> seed;
    std::string run_json;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::string report;
    std::string calls;
    std::string pcap;
    std::string streams;
    std::optional<double> jitter_buffer;
    double mos_threshold = 3.6;
    bool report_hub = false;
    bool progress = false;
    bool timestamps = false;
    bool explain = false;
};

// Declares `run` and its options on the app; returns the subcommand.
CLI::App* add_run_command(CLI::App& app, RunArgs& args);

// Declares SCENARIO, --set, --plugin and --seed, the options of `run` and `check` alike.
void add_scenario_options(CLI::App& command, RunArgs& args);

// The plug-in the run loads: --plugin, else the default one beside the executable.
std::filesystem::path plugin_path(const RunArgs& args, const std::filesystem::path& exe_dir);

// Writes the record of this run for --run-json (a message on stderr when it cannot).
// Returns false when the record could not be written (the message is printed).
bool write_record(const RunArgs& args, const std::filesystem::path& exe_dir,
                  std::optional<std::uint64_t> seed, int status, const std::string& error,
                  const kv::RunResult* result,
                  const kv::report::RunVoiceSummary* voice = nullptr,
                  const std::vector<std::filesystem::path>& text_files = {},
                  std::span<const std::pair<std::string_view, double>> figures = {});

// The wall clock of a run whose calls have relative times: its dry runs and the run itself must
// read the same one (the Notify texts carry it, and their length moves later arrivals), so an
// unpinned clock is read once here. None when the calls are absolute and nothing is pinned.
std::optional<std::time_t> story_wall_clock(const RunArgs& args, const kv::CallPlan& calls);

// Resolves the plan's relative call times by dry runs of the scenario; throws ScenarioError for a
// plan that cannot be met. Returns the line that says what it took.
std::string resolve_story(const RunArgs& args, const std::filesystem::path& exe_dir,
                          std::optional<std::time_t> wall_clock, kv::Scenario& scenario,
                          kv::CallPlan& calls);

// `kestrelvox run`: loads and checks the scenario, runs it and says how it ended; returns the
// exit status.
int run_scenario(const RunArgs& args, const std::filesystem::path& exe_dir);

}  // namespace kv::cli
