// The plug-in beside the runner or in the installed tree's library folder.
#include "study/runner_plugin.h"

namespace kv {

std::filesystem::path default_plugin(const std::filesystem::path& runner_dir) {
    const std::filesystem::path beside = runner_dir / "libkestrelvox.so";
#ifdef KV_PLUGIN_INSTALL_DIR
    std::error_code ec;
    if (!std::filesystem::exists(beside, ec)) {
        const std::filesystem::path installed =
            runner_dir / KV_PLUGIN_INSTALL_DIR / "libkestrelvox.so";
        if (std::filesystem::exists(installed, ec)) return installed.lexically_normal();
    }
#endif
    return beside;
}

}  // namespace kv
