// The plug-in a study's runs load.
#include "study/sweep_options.h"

#include "study/runner_plugin.h"

namespace kv {

namespace fs = std::filesystem;

fs::path plugin_of(const SweepOptions& options, const fs::path& executable) {
    return options.plugin.empty() ? default_plugin(executable.parent_path())
                                  : fs::path(options.plugin);
}

}  // namespace kv
