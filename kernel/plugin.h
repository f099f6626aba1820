// Loading the plug-in and finding a model's entry points by name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "frame/format_declaration.h"
#include "kernel/model_entry.h"

namespace kv::detail {

// A dlopen'ed shared library, closed on destruction.
class Plugin {
public:
    // Throws std::runtime_error with the loader's message when the library cannot be opened.
    explicit Plugin(const std::filesystem::path& path);
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    // The six entry points of the model, or nothing when any of them is missing; the optional
    // declaration entry point _op_NAME_attributes is found when it is there.
    std::optional<ModelEntryPoints> find_model(std::string_view model) const;
    // Any other symbol of the plug-in, by name.
    template <class F>
    std::optional<F> find_symbol(const std::string& name) const {
        void* sym = symbol(name);
        if (sym == nullptr) return std::nullopt;
        return reinterpret_cast<F>(sym);
    }
    // The packet formats the plug-in declares (`kestrelvox_formats`), null when it declares none.
    const PkFormatDecl* const* formats() const;
    const std::filesystem::path& path() const { return path_; }

private:
    void* symbol(const std::string& name) const;
    std::filesystem::path path_;
    void* handle_ = nullptr;
};

// KESTRELVOX_PLUGIN when set, else libkestrelvox.so beside the kernel library.
std::filesystem::path default_plugin_path();

}  // namespace kv::detail
