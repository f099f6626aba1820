// The kestrelvox runner: `run` and `check` a scenario file, `sweep` runs a parameter study,
// `scenario star` writes a generated one, `models` describes the plug-in's models. Each command
// has its own file (cli/*_command.*) with its options and what it does; `main` declares them,
// parses the command line, calls the chosen one and turns its exceptions into exit statuses.
//
// Standard output carries only what the models print; everything the runner says goes to stderr.
// Exit status: 0 the run reached its end, 1 a usage, scenario or output-file error (nothing ran,
// or an output file, standard output included, could not be written in full, or the run ended in
// a zero-time loop; a closed pipe is such an output and stops the run), 3 a model ended the
// simulation, 128 + N when signal N (SIGINT 2, SIGTERM 15) stopped the run. A failed output
// outranks the others: the files are then not what the run produced.
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "cli/check_command.h"
#include "cli/exit_status.h"
#include "cli/models_command.h"
#include "cli/outputs.h"
#include "cli/run_command.h"
#include "cli/scenario_command.h"
#include "cli/scenario_hint.h"
#include "cli/signals.h"
#include "cli/sweep_command.h"
#include "kernel/simulation.h"
#include "scenario/scenario_loader.h"

namespace {

using kv::cli::kExitError;
using kv::cli::kExitOk;

// Model output can be large; a big buffer keeps printing off the critical path. A terminal keeps
// its line buffering so that a person watching sees lines as they come.
char stdout_buffer[1 << 20];

// The link in /proc names the running binary itself, so the plug-in is found whatever the current
// folder is: /opt/kv/bin/kestrelvox gives /opt/kv/bin. When the link cannot be read, argv[0] is
// made absolute against the current folder instead.
std::filesystem::path executable_dir(const char* argv0) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) return self.parent_path();
    return std::filesystem::absolute(argv0, ec).parent_path();
}

}  // namespace

int main(int argc, char** argv) {
    if (!isatty(STDOUT_FILENO)) std::setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);
    kv::cli::catch_broken_pipes();

    CLI::App app{"kestrelvox: discrete-event simulation of Megaco/H.248 call setup"};
    app.set_version_flag("--version", std::string("kestrelvox ") + KV_VERSION);
    app.require_subcommand(1);

    kv::cli::RunArgs args;
    CLI::App* run = kv::cli::add_run_command(app, args);

    kv::CheckOptions check_options;
    CLI::App* check = kv::cli::add_check_command(app, args, check_options);

    kv::cli::ModelsArgs models_args;
    CLI::App* models = kv::cli::add_models_command(app, models_args);

    kv::cli::SweepArgs sweep_args;
    CLI::App* sweep_command = kv::cli::add_sweep_command(app, sweep_args);

    kv::StarOptions star;
    kv::cli::add_scenario_command(app, star);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e, std::cerr, std::cerr);
        return kExitError;
    }

    const std::filesystem::path exe_dir = executable_dir(argv[0]);
    std::string error;
    bool shared_path_refused = false;
    try {
        int status = kExitOk;
        if (*run) {
            status = kv::cli::run_scenario(args, exe_dir);
        } else if (*check) {
            status = kv::cli::check_scenario(args, check_options, exe_dir);
        } else if (*models) {
            status = kv::cli::list_models(models_args, exe_dir);
        } else if (*sweep_command) {
            status = kv::cli::sweep(sweep_args);
        } else {
            kv::cli::write_star_scenario(star);
        }
        // Standard output is an output like the others: a full disk or a closed pipe there is
        // an error, not a success.
        if (const std::string failed = kv::cli::finish_standard_output(); !failed.empty()) {
            std::fprintf(stderr, "kestrelvox: %s\n", failed.c_str());
            return kExitError;
        }
        return status;
    } catch (const kv::cli::SharedPathError& e) {
        error = std::string("kestrelvox: ") + e.what();
        shared_path_refused = true;
    } catch (const kv::ScenarioError& e) {
        const std::string& file = *sweep_command ? sweep_args.scenario : args.scenario;
        error = kv::format_scenario_error(file, e);
        if (e.line == 0 && std::string_view(e.what()).starts_with("cannot read the scenario file")) {
            error += kv::cli::missing_scenario_hint(file, exe_dir);
        }
    } catch (const kv::OutputError& e) {
        error = std::string("kestrelvox: ") + e.what();
    } catch (const std::exception& e) {
        error = std::string("kestrelvox: ") + e.what();
    }
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", error.c_str());
    // A record that would overwrite the scenario or another output is not written.
    if (*run && !shared_path_refused) kv::cli::write_record(args, exe_dir, args.seed, kExitError, error, nullptr);
    return kExitError;
}
