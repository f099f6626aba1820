// The plug-in's models and their attribute declarations, as text or JSON, and the `models` command.
#include "cli/models_command.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string_view>
#include <vector>

#include "study/runner_plugin.h"

namespace kv {
namespace {

// Answers the models command from a PluginCatalogue: with a name it shows that model's
// declaration, without one it lists the plug-in's models. models_command picks the branch and the
// output form. Text for one model comes from attribute_table, whose cells are built by type_text
// and missing_text; JSON comes from model_json, which calls attribute_json for each attribute.
// Errors go to stderr with status 1, so they never mix with JSON on stdout. A model without a
// declaration is a normal result with status 0.
std::string range_text(const AttributeDeclaration& a) {
    if (!a.min || !a.max) return "";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.15g to %.15g", *a.min, *a.max);
    return buffer;
}

std::string type_text(const AttributeDeclaration& a) {
    std::string text(type_name(a.type));
    // A max_length of 0 stands for no limit, so only a positive one is written; attribute_json
    // turns the same case into null.
    if (a.max_length > 0) text += ", at most " + std::to_string(a.max_length) + " characters";
    if (const std::string range = range_text(a); !range.empty()) text += ", " + range;
    return text;
}

std::string missing_text(const AttributeDeclaration& a) {
    if (a.missing_lines.empty()) return "optional: " + a.when_missing;
    std::string text;
    // The first line opens with a plain quote, later ones with a separator: the lines a and b
    // become "a" / "b".
    for (const std::string& line : a.missing_lines) text += (text.empty() ? "\"" : " / \"") + line + "\"";
    return text + "; " + a.when_missing;
}

nlohmann::json attribute_json(const AttributeDeclaration& a) {
    nlohmann::json j{{"name", a.name},
                     {"scope", scope_name(a.scope)},
                     {"type", type_name(a.type)},
                     {"unit", a.unit},
                     {"meaning", a.meaning},
                     {"required", a.required},
                     {"missing_lines", a.missing_lines},
                     {"when_missing", a.when_missing}};
    j["max_length"] = a.max_length > 0 ? nlohmann::json(a.max_length) : nlohmann::json(nullptr);
    // A range needs both bounds; with only one the result is null, just as range_text then gives
    // an empty string.
    j["range"] = a.min && a.max ? nlohmann::json::array({*a.min, *a.max}) : nlohmann::json(nullptr);
    return j;
}

nlohmann::json model_json(const std::string& name, const std::optional<ModelDeclaration>& d) {
    nlohmann::json j{{"model", name}, {"declared", d.has_value()}};
    if (d) {
        j["summary"] = d->summary;
        j["interval"] = d->interval;
        // Made an array up front, because a default json value is null: a declared model without
        // attributes then gives [] instead of null.
        nlohmann::json attributes = nlohmann::json::array();
        for (const AttributeDeclaration& a : d->attributes) attributes.push_back(attribute_json(a));
        j["attributes"] = std::move(attributes);
    }
    return j;
}

void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

std::string attribute_table(const ModelDeclaration& d) {
    std::string out = d.model + ": " + d.summary + "\ninterval: " + d.interval + "\n";
    if (d.attributes.empty()) return out + "attributes: none\n";
    out += "\n| Attribute | Scope | Type | Unit | Meaning | Without it |\n|---|---|---|---|---|---|\n";
    for (const AttributeDeclaration& a : d.attributes) {
        out += "| \"" + a.name + "\" | " + std::string(scope_name(a.scope)) + " | " + type_text(a) +
               " | " + (a.unit.empty() ? "—" : a.unit) + " | " + a.meaning + " | " +
               missing_text(a) + " |\n";
    }
    return out;
}

int models_command(const PluginCatalogue& catalogue, const std::string& model, bool json) {
    if (!model.empty()) {
        if (!catalogue.has_model(model)) {
            std::fprintf(stderr, "kestrelvox: the plug-in %s has no model \"%s\"\n",
                         catalogue.path().string().c_str(), model.c_str());
            return 1;
        }
        const auto declaration = catalogue.declaration(model);
        if (json) {
            print(model_json(model, declaration).dump(2) + "\n");
        } else if (declaration) {
            print(attribute_table(*declaration));
        } else {
            print(model + ": declares no attributes; its attributes are not checked\n");
        }
        return 0;
    }
    // Having no list is an error, but an empty list is not: it prints [] as JSON or nothing as
    // text, with status 0.
    if (!catalogue.models()) {
        std::fprintf(stderr,
                     "kestrelvox: the plug-in %s does not list its models; "
                     "ask for one by name: kestrelvox models NAME\n",
                     catalogue.path().string().c_str());
        return 1;
    }
    nlohmann::json all = nlohmann::json::array();
    for (const std::string& name : *catalogue.models()) {
        const auto declaration = catalogue.declaration(name);
        if (json) {
            all.push_back(model_json(name, declaration));
            continue;
        }
        std::size_t node = 0;
        std::size_t simulation = 0;
        if (declaration) {
            // A scope other than Node counts as simulation. Three node attributes and one
            // simulation attribute give "3 node, 1 simulation attribute"; zero or two take the
            // plural s.
            for (const AttributeDeclaration& a : declaration->attributes)
                ++(a.scope == AttributeScope::Node ? node : simulation);
        }
        const std::string counts =
            declaration ? std::to_string(node) + " node, " + std::to_string(simulation) +
                              " simulation attribute" + (simulation == 1 ? "" : "s")
                        : "no declaration";
        // The name is padded to 18 columns to line up the summaries; a longer name is printed
        // whole and shifts its row.
        std::printf("%-18s %s (%s)\n", name.c_str(),
                    declaration ? declaration->summary.c_str() : "", counts.c_str());
    }
    if (json) print(all.dump(2) + "\n");
    return 0;
}

}  // namespace kv

namespace kv::cli {

CLI::App* add_models_command(CLI::App& app, ModelsArgs& args) {
    CLI::App* models = app.add_subcommand("models", "List the plug-in's models, or one's attributes");
    models->add_option("NAME", args.name, "A model: print its attribute table");
    models->add_option("--format", args.format, "text or json")
        ->check(CLI::IsMember({"text", "json"}));
    models->add_option("--plugin", args.plugin,
                       "Plug-in to read (default: as for run)");
    return models;
}

int list_models(const ModelsArgs& args, const std::filesystem::path& exe_dir) {
    const kv::PluginCatalogue catalogue(args.plugin.empty()
                                            ? default_plugin(exe_dir)
                                            : std::filesystem::path(args.plugin));
    return kv::models_command(catalogue, args.name, args.format == "json");
}

}  // namespace kv::cli
