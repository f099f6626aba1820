// `kestrelvox models [NAME] [--format text|json]`: the plug-in's models and their declared
// attributes; and its declaration on the command line.
#pragma once

#include <CLI/CLI.hpp>

#include <filesystem>
#include <string>

#include "kernel/model_declaration.h"

namespace kv {

// The model list (one line per model) or, with a name, its attribute table, on stdout. Returns
// the exit status: 1 for a model the plug-in does not have.
int models_command(const PluginCatalogue& catalogue, const std::string& model, bool json);

// The attribute table of one model, as `kestrelvox models NAME` prints it.
std::string attribute_table(const ModelDeclaration& declaration);

}  // namespace kv

namespace kv::cli {

// The options of `models`.
struct ModelsArgs {
    std::string name;
    std::string format = "text";
    std::string plugin;
};

// Declares `models` and its options on the app; returns the subcommand.
CLI::App* add_models_command(CLI::App& app, ModelsArgs& args);

// `kestrelvox models` from the command line: reads the plug-in (--plugin, else the one `run`
// loads from `exe_dir`) and returns models_command's exit status.
int list_models(const ModelsArgs& args, const std::filesystem::path& exe_dir);

}  // namespace kv::cli
