// Reading the plug-in's attribute declarations.
#include "kernel/model_declaration.h"

#include "frame/attribute_declaration.h"
#include "kernel/plugin.h"

namespace kv {

// Name and scope must both match, so the same name can be declared once per scope; among
// duplicates the first wins. The result points into attributes and is valid only while that vector
// is alive and unchanged.
const AttributeDeclaration* ModelDeclaration::find(std::string_view name,
                                                   AttributeScope scope) const {
    for (const AttributeDeclaration& a : attributes) {
        if (a.name == name && a.scope == scope) return &a;
    }
    return nullptr;
}

// The switch has no default, so a value outside the enumeration falls through to "?".
std::string_view type_name(AttributeType type) {
    switch (type) {
        case AttributeType::Integer:
            return "integer";
        case AttributeType::Double:
            return "double";
        case AttributeType::String:
            return "string";
        case AttributeType::Address:
            return "dotted address";
        case AttributeType::Ticks:
            return "tick count";
    }
    return "?";
}

std::string_view scope_name(AttributeScope scope) {
    return scope == AttributeScope::Node ? "node" : "simulation";
}

namespace {

std::string text_of(const char* text) {
    return text != nullptr ? std::string(text) : std::string();
}

// Null or empty text gives no lines. Otherwise each newline separates two entries, so "a\nb" gives
// "a" and "b", and "a\n" gives "a" and an empty last line.
std::vector<std::string> split_lines(const char* text) {
    std::vector<std::string> lines;
    if (text == nullptr || *text == '\0') return lines;
    std::string_view rest(text);
    for (;;) {
        const auto end = rest.find('\n');
        lines.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return lines;
}

// An unknown type code is read as Integer rather than refused.
AttributeType type_of(int type) {
    switch (type) {
        case ATTR_TYPE_DOUBLE:
            return AttributeType::Double;
        case ATTR_TYPE_STRING:
            return AttributeType::String;
        case ATTR_TYPE_ADDRESS:
            return AttributeType::Address;
        case ATTR_TYPE_TICKS:
            return AttributeType::Ticks;
        default:
            return AttributeType::Integer;
    }
}

}  // namespace

PluginCatalogue::PluginCatalogue(const std::filesystem::path& plugin)
    : plugin_(std::make_unique<detail::Plugin>(plugin)) {
    // Without the symbol models_ stays disengaged, meaning no list is published; a function that
    // returns null still gives an engaged, empty list. The names are copied up to the terminating
    // null pointer.
    if (const auto entry = plugin_->find_symbol<PluginModelsEntry>("kestrelvox_models")) {
        std::vector<std::string> names;
        if (const char* const* list = (*entry)()) {
            for (; *list != nullptr; ++list) names.emplace_back(*list);
        }
        models_ = std::move(names);
    }
}

// Defined here because the header only forward-declares Plugin, and unique_ptr needs the complete
// type to delete it.
PluginCatalogue::~PluginCatalogue() = default;

const std::filesystem::path& PluginCatalogue::path() const {
    return plugin_->path();
}

bool PluginCatalogue::has_model(std::string_view model) const {
    return plugin_->find_model(model).has_value();
}

// Copies the plug-in's C structures into owned strings and values. Nothing comes back if the model
// is not found, has no declare function, or that function returns null.
std::optional<ModelDeclaration> PluginCatalogue::declaration(std::string_view model) const {
    const auto entry = plugin_->find_model(model);
    if (!entry || entry->declare == nullptr) return std::nullopt;
    const ModelDecl* decl = entry->declare();
    if (decl == nullptr) return std::nullopt;
    ModelDeclaration result;
    result.model = decl->model != nullptr ? decl->model : std::string(model);
    result.summary = text_of(decl->summary);
    result.interval = text_of(decl->interval);
    // A null array ends the loop at once, whatever attribute_count says.
    for (int i = 0; decl->attributes != nullptr && i < decl->attribute_count; ++i) {
        const AttrDecl& a = decl->attributes[i];
        // A nameless entry is skipped, so the result can hold fewer attributes than were declared.
        if (a.name == nullptr) continue;
        AttributeDeclaration out;
        out.name = a.name;
        out.scope = a.scope == ATTR_SCOPE_SIMULATION ? AttributeScope::Simulation
                                                     : AttributeScope::Node;
        out.type = type_of(a.type);
        out.unit = text_of(a.unit);
        out.meaning = text_of(a.meaning);
        out.max_length = a.max_length;
        // The bounds are set together or not at all; without a range both stay disengaged, which
        // differs from a bound of 0.
        if (a.has_range != 0) {
            out.min = a.min;
            out.max = a.max;
        }
        out.required = a.required != 0;
        out.missing_lines = split_lines(a.missing_lines);
        out.when_missing = text_of(a.when_missing);
        // Copied as a pointer to the plug-in's own function, so it may be called only while the
        // plug-in stays loaded, even though the rest of the declaration stands alone.
        out.accepts = a.accepts;
        result.attributes.push_back(std::move(out));
    }
    return result;
}

}  // namespace kv
