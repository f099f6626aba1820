// `kestrelvox models [NAME] [--format text|json]`: the plug-in's models and their declared
// attributes.
#pragma once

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
