// dlopen of the plug-in and dlsym of the entry points.
#include "kernel/plugin.h"

#include <dlfcn.h>

#include <cstdlib>
#include <stdexcept>

namespace kv::detail {

// Opens the plug-in library and finds functions in it by building symbol names and asking dlsym.
// The handle is held from construction to destruction, so pointers obtained through a Plugin must
// not be used after it is destroyed. default_plugin_path chooses which library to open.
Plugin::Plugin(const std::filesystem::path& path) : path_(path) {
    // RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_LOCAL
    // keeps the plug-in's symbols from resolving those of libraries loaded later.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = dlerror();
        throw std::runtime_error("cannot load the plug-in " + path.string() + ": " +
                                 (why != nullptr ? why : "unknown error"));
    }
}

Plugin::~Plugin() {
    if (handle_ != nullptr) {
        dlclose(handle_);
    }
}

namespace {

template <class F>
bool lookup(void* handle, const std::string& name, F& out) {
    void* sym = dlsym(handle, name.c_str());
    out = reinterpret_cast<F>(sym);
    return sym != nullptr;
}

}  // namespace

std::optional<ModelEntryPoints> Plugin::find_model(std::string_view model) const {
    const std::string base(model);
    const std::string op = "_op_" + base;
    ModelEntryPoints e;
    // For the model "fifo" the step function is fifo itself and the others are _op_fifo_init,
    // _op_fifo_alloc and so on.
    if (base.empty() || !lookup(handle_, base, e.step) || !lookup(handle_, op + "_init", e.init) ||
        !lookup(handle_, op + "_alloc", e.alloc) || !lookup(handle_, op + "_svar", e.svar) ||
        !lookup(handle_, op + "_diag", e.diag) ||
        !lookup(handle_, op + "_terminate", e.terminate)) {
        return std::nullopt;
    }
    // The result is ignored: when the symbol is absent, lookup stores null in e.declare.
    lookup(handle_, op + "_attributes", e.declare);
    return e;
}

const PkFormatDecl* const* Plugin::formats() const {
    const auto entry = find_symbol<PacketFormatsEntry>("kestrelvox_formats");
    return entry ? (*entry)() : nullptr;
}

void* Plugin::symbol(const std::string& name) const {
    return dlsym(handle_, name.c_str());
}

std::filesystem::path default_plugin_path() {
    if (const char* env = std::getenv("KESTRELVOX_PLUGIN"); env != nullptr && *env != '\0') {
        return env;
    }
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&default_plugin_path), &info) != 0 &&
        info.dli_fname != nullptr) {
        return std::filesystem::path(info.dli_fname).parent_path() / "libkestrelvox.so";
    }
    // Without a slash in the name, dlopen searches the system's library paths.
    return "libkestrelvox.so";
}

}  // namespace kv::detail
