// The shipped scenarios' folder; see scenario_hint.h.
#include "cli/scenario_hint.h"

#include <system_error>

namespace kv::cli {

// Turns the path of a scenario that was not found into the tail of an error message. The folder
// lookup tries the installed tree beside the executable's folder first, then the source tree where
// the build defines one, and reports failure as an empty path, which the hint turns into an empty
// string.
std::filesystem::path shipped_scenarios(const std::filesystem::path& exe_dir) {
    std::error_code ec;
    const std::filesystem::path installed = (exe_dir / ".." / "share" / "kestrelvox" / "scenarios").lexically_normal();
    if (std::filesystem::is_directory(installed, ec)) return installed;
#ifdef KV_SOURCE_SCENARIOS
    // A runner in its build folder: the scenarios of the tree it was built from.
    const std::filesystem::path source = KV_SOURCE_SCENARIOS;
    if (std::filesystem::is_directory(source, ec) &&
        std::filesystem::exists(exe_dir / "CMakeCache.txt", ec)) {
        return source;
    }
#endif
    return {};
}

std::string missing_scenario_hint(const std::filesystem::path& file,
                                  const std::filesystem::path& exe_dir) {
    std::error_code ec;
    if (file.empty() || std::filesystem::exists(file, ec)) return "";
    const std::filesystem::path folder = shipped_scenarios(exe_dir);
    if (folder.empty()) return "";
    std::string hint = "; the shipped scenarios are in " + folder.string() + "/";
    // Only the last component is looked up, so sub/basic-call.toml matches basic-call.toml in the
    // shipped folder.
    const std::filesystem::path shipped = folder / file.filename();
    if (file.has_filename() && std::filesystem::is_regular_file(shipped, ec)) {
        hint += " (" + shipped.string() + " is one)";
    }
    return hint;
}

}  // namespace kv::cli
