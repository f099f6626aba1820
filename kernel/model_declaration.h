// The attribute declarations a plug-in publishes for its models, read into plain C++ values.
//
// The plug-in exports `_op_NAME_attributes` per model and `kestrelvox_models` for the list of its
// models (frame/attribute_declaration.h); both are optional. A PluginCatalogue keeps the plug-in
// loaded, since a declared address conversion is a function of the plug-in.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

enum class AttributeScope { Node, Simulation };
enum class AttributeType { Integer, Double, String, Address, Ticks };

struct AttributeDeclaration {
    std::string name;
    AttributeScope scope = AttributeScope::Node;
    AttributeType type = AttributeType::Integer;
    std::string unit;
    std::string meaning;
    std::size_t max_length = 0;  // texts and addresses; 0 for numbers
    std::optional<double> min;   // the declared range, when there is one
    std::optional<double> max;
    bool required = false;
    std::vector<std::string> missing_lines;  // the model's lines without a readable value
    std::string when_missing;
    bool (*accepts)(const char* text) = nullptr;  // addresses: the model's own conversion
};

struct ModelDeclaration {
    std::string model;
    std::string summary;
    std::string interval;
    std::vector<AttributeDeclaration> attributes;

    const AttributeDeclaration* find(std::string_view name, AttributeScope scope) const;
};

// "integer", "double", "string", "dotted address", "tick count"; "node", "simulation".
std::string_view type_name(AttributeType type);
std::string_view scope_name(AttributeScope scope);

namespace detail {
class Plugin;
}

class PluginCatalogue {
public:
    // Opens the plug-in (std::runtime_error when it cannot be loaded).
    explicit PluginCatalogue(const std::filesystem::path& plugin);
    ~PluginCatalogue();
    PluginCatalogue(const PluginCatalogue&) = delete;
    PluginCatalogue& operator=(const PluginCatalogue&) = delete;

    // The plug-in's models as it lists them; nothing when it publishes no list.
    const std::optional<std::vector<std::string>>& models() const { return models_; }
    // Whether the plug-in has all six entry points of the model.
    bool has_model(std::string_view model) const;
    // The model's declaration, or nothing when the model publishes none.
    std::optional<ModelDeclaration> declaration(std::string_view model) const;
    const std::filesystem::path& path() const;

private:
    std::unique_ptr<detail::Plugin> plugin_;
    std::optional<std::vector<std::string>> models_;
};

}  // namespace kv
