// `kestrelvox sweep`: from its options to the study/ call that does the work, and their
// declarations.
#include "cli/sweep_command.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include "cli/exit_status.h"
#include "cli/option_checks.h"
#include "study/sweep_axes.h"
#include "study/sweep_collect.h"
#include "study/sweep_commands.h"
#include "study/sweep_runner.h"
#include "study/sweep_validate.h"

namespace kv::cli {
namespace {

// The most runs a sweep makes: each run is a process with its own folder.
constexpr std::uint64_t kMaxRuns = 1000000;

}  // namespace

// The first mode that applies wins: --collect, then --status, then --resubmit; each of them
// returns or throws before SCENARIO and --out are required together. What is left is a new study,
// which passes the run count, the axes, the command words and the full validation in that order
// before it is submitted, printed or run.
int sweep(const SweepArgs& args) {
    if (!args.collect.empty()) {
        const kv::CollectResult result = kv::collect_sweep(args.collect);
        std::fprintf(stderr, "kestrelvox sweep: %zu runs collected into %s\n", result.runs,
                     (std::filesystem::path(args.collect) / "summary.csv").string().c_str());
        kv::report_collection(result, args.collect);
        return result.status;
    }
    if (!args.status.empty()) return kv::print_study_status(args.status);
    // SCENARIO is the only positional argument, so here it holds the study's folder instead of a
    // scenario file. This branch has to stay above the regular-file check below, which a folder
    // would fail.
    if (args.resubmit) {
        if (!args.slurm) throw std::invalid_argument("sweep: --resubmit goes with --slurm: sweep DIR --slurm --resubmit");
        if (args.scenario.empty()) throw std::invalid_argument("sweep --slurm --resubmit needs the study's folder DIR");
        return kv::resubmit_slurm_study(args.scenario, args.slurm_options);
    }
    if (args.scenario.empty() || args.out.empty()) {
        throw std::invalid_argument("sweep needs SCENARIO and --out DIR (or --collect DIR)");
    }
    // With the error_code overload a path that cannot be examined counts as no regular file, so it
    // gives this message and not a filesystem_error.
    if (std::error_code exists_ec; !std::filesystem::is_regular_file(args.scenario, exists_ec)) {
        throw std::invalid_argument("sweep: cannot read the scenario file " + args.scenario);
    }
    kv::SweepOptions options;
    options.scenario = args.scenario;
    for (const std::string& setting : args.axes) options.axes.push_back(kv::parse_sweep_axis(setting));
    // Counted before anything is expanded, so that a huge study is a message, not bad_alloc.
    std::uint64_t runs = static_cast<std::uint64_t>(args.repeat);
    for (const kv::SweepAxis& axis : options.axes) {
        // Capping after every axis keeps the product from wrapping around 64 bits. With --repeat 1
        // and three axes of 1000 values, runs goes 1000, 1000000, then 1000001 in place of
        // 1000000000, which is just enough to fail the test below.
        runs = std::min<std::uint64_t>(runs * axis.values.size(), kMaxRuns + 1);
    }
    if (runs > kMaxRuns) {
        throw std::invalid_argument("sweep: more than " + std::to_string(kMaxRuns) +
                                    " runs (the values of every --set times --repeat); split "
                                    "the study");
    }
    kv::check_sweep_axes(options.axes);
    options.repeat = args.repeat;
    options.seed = args.seed;
    options.out = args.out;
    // A jobs value of 0 means that --jobs was not given. sysconf returns -1 when it cannot tell
    // the number of processors, and max turns that into one job.
    options.jobs =
        args.jobs > 0 ? args.jobs : static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
    options.plugin = args.plugin;
    options.until = args.until;
    options.wall_clock = args.wall_clock;
    // Without --resume or --force the mode is Refuse. The command line rejects the two flags
    // together, so the order of the tests matters only for a SweepArgs filled in by other code.
    options.folder = args.resume  ? kv::FolderMode::Resume
                     : args.force ? kv::FolderMode::Force
                                  : kv::FolderMode::Refuse;
    // Any text other than the two named here means All, so a new --keep value needs a case here as
    // well as in the IsMember list of the option, or it would silently keep everything.
    options.keep = args.keep == "summary" ? kv::Keep::Summary
                   : args.keep == "failed" ? kv::Keep::Failed
                                           : kv::Keep::All;
    options.verbose = args.verbose;
    std::error_code ec;
    // On Linux this link names the running executable whatever the current folder or argv[0] is;
    // the command check, the validation and all three ways of carrying out the study receive this
    // path.
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw std::runtime_error("cannot find the kestrelvox executable: " + ec.message());
    kv::check_command_words(options, self);
    // Every combination is checked as `run` would check it before anything is written.
    kv::validate_sweep(options, kv::plugin_of(options, self));
    // Tested before --print-commands, so the jobs are submitted when both flags are given.
    if (args.slurm) return kv::submit_slurm_study(options, args.slurm_options, self);
    if (args.print_commands) {
        for (const std::string& line : kv::prepare_sweep_commands(options, self))
            std::printf("%s\n", line.c_str());
        return kExitOk;
    }
    return kv::run_sweep(options, self);
}

// Each option is bound to a field of sweep_args, which must therefore outlive the parsing of the
// app; an option that is not given leaves its field's default. Checks of a single value are
// attached here and run during parsing, while most rules between options, such as --resubmit
// needing --slurm, are left to sweep().
CLI::App* add_sweep_command(CLI::App& app, SweepArgs& sweep_args) {
    CLI::App* sweep_command =
        app.add_subcommand("sweep", "Run a scenario over every combination of values");
    sweep_command->add_option("SCENARIO", sweep_args.scenario, "Scenario file (TOML)");
    // A vector option would otherwise take the words that follow it too, so `--set KEY=1,2
    // basic-call.toml` would lose its scenario to the axes. With this setting each --set takes one
    // word and is repeated for more axes.
    sweep_command
        ->add_option("--set", sweep_args.axes,
                     "KEY=V1,V2,...: the values of one scenario key (repeatable)")
        ->allow_extra_args(false);
    sweep_command
        ->add_option("--repeat", sweep_args.repeat,
                     "Runs per combination, seeds base, base + 1, ...")
        ->check([](const std::string& text) { return kv::cli::check_count(text, kMaxRuns); });
    // The check sees only text given on the command line, so the default 0 passes by it and keeps
    // its meaning in sweep().
    sweep_command
        ->add_option("--jobs", sweep_args.jobs,
                     "Runs at a time (default: the number of processors)")
        ->check([](const std::string& text) { return kv::cli::check_count(text, 4096); });
    sweep_command
        ->add_option("--seed", sweep_args.seed, "Base seed (default: the scenario's seed)")
        ->check(kv::cli::check_seed);
    sweep_command->add_option("--out", sweep_args.out, "Folder for run-K/ folders and summary.csv");
    sweep_command->add_option("--plugin", sweep_args.plugin, "Plug-in every run loads");
    sweep_command->add_option("--until", sweep_args.until, "Passed to every run")
        ->check(kv::cli::check_seconds);
    sweep_command->add_option("--wall-clock", sweep_args.wall_clock, "Passed to every run")
        ->check(kv::cli::check_wall_clock);
    sweep_command->add_flag("--print-commands", sweep_args.print_commands,
                            "Print one shell command per run instead of running them");
    sweep_command->add_option("--collect", sweep_args.collect,
                              "Build DIR/summary.csv from the run-K/ folders in DIR");
    // The pointer is kept so that --force can exclude this flag; CLI11 applies an exclusion both
    // ways, so the order of the two on the command line does not matter.
    CLI::Option* resume = sweep_command->add_flag(
        "--resume", sweep_args.resume,
        "Continue the study in --out DIR: keep the runs recorded with the same inputs, run the rest");
    sweep_command->add_flag("--force", sweep_args.force, "Empty the study folder --out DIR first")
        ->excludes(resume);
    sweep_command->add_flag("--verbose", sweep_args.verbose,
                            "A line per finished run instead of a progress line per second");
    // capture_default_str puts the field's present value in the help text, so a different default
    // must be in sweep_args before this function is called.
    sweep_command
        ->add_option("--keep", sweep_args.keep,
                     "What each run keeps: all, summary (its record and the summary's needs), "
                     "failed (everything of the runs that did not exit 0)")
        ->check(CLI::IsMember({"all", "summary", "failed"}))
        ->capture_default_str();
    sweep_command->add_flag("--slurm", sweep_args.slurm,
                            "Submit the runs as a Slurm job array and a job that collects them");
    sweep_command->add_option("--partition", sweep_args.slurm_options.partition,
                              "Slurm partition of the jobs");
    sweep_command->add_option("--time", sweep_args.slurm_options.time,
                              "Slurm time limit of each run's task (sbatch --time)");
    sweep_command->add_option("--array-max", sweep_args.slurm_options.array_max,
                              "At most N of the study's tasks at a time")
        ->check([](const std::string& text) {
            return kv::cli::check_count(text, std::numeric_limits<int>::max());
        })
        ->type_name("INT:POSITIVE");
    // One word per use, as with --set, so that a positional argument after it is not taken for
    // sbatch.
    sweep_command
        ->add_option("--sbatch-arg", sweep_args.slurm_options.sbatch_args,
                     "An argument for sbatch, as it stands (repeatable)")
        ->allow_extra_args(false);
    sweep_command->add_flag("--resubmit", sweep_args.resubmit,
                            "With --slurm and the study's DIR: submit again the runs without a "
                            "whole record");
    sweep_command->add_option("--status", sweep_args.status,
                              "Print how many runs of the study in DIR are done, failed, running "
                              "and pending; exit 0 when it is complete");
    return sweep_command;
}

}  // namespace kv::cli
