// The layout's dependency rules: every quoted include of every source file against the table of
// docs/architecture.md ("Which folder may include which"), read from that page so that the rule
// and its statement cannot drift apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kSource = KV_SOURCE_DIR;

// The folder names written as `NAME/` in a cell of the table, in order.
std::vector<std::string> folders_in(std::string_view cell) {
    std::vector<std::string> folders;
    for (std::size_t at = cell.find('`'); at != std::string_view::npos; at = cell.find('`', at)) {
        const std::size_t end = cell.find('`', at + 1);
        if (end == std::string_view::npos) break;
        const std::string_view word = cell.substr(at + 1, end - at - 1);
        if (word.size() > 1 && word.back() == '/') folders.emplace_back(word.substr(0, word.size() - 1));
        at = end + 1;
    }
    return folders;
}

// Folder -> the folders it may include, from the table between the include-rules markers.
// "every folder" allows everything (an entry "*").
std::map<std::string, std::set<std::string>> read_rules() {
    std::ifstream in(kSource / "docs" / "architecture.md");
    std::map<std::string, std::set<std::string>> rules;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line == "<!-- include-rules -->") inside = true;
        if (line == "<!-- /include-rules -->") break;
        if (!inside || !line.starts_with("| `")) continue;
        const std::size_t split = line.find('|', 1);
        const std::vector<std::string> folder = folders_in(std::string_view(line).substr(1, split - 1));
        if (folder.size() != 1) continue;
        const std::string_view allowed_text = std::string_view(line).substr(split + 1);
        std::set<std::string>& allowed = rules[folder.front()];
        if (allowed_text.find("every folder") != std::string_view::npos) allowed.insert("*");
        for (const std::string& f : folders_in(allowed_text)) allowed.insert(f);
    }
    return rules;
}

// The folder of a quoted include ("kernel/packet.h" -> "kernel"), or "" for a line that is none
// or names a file without a folder.
std::string included_folder(std::string_view line) {
    const std::size_t hash = line.find_first_not_of(" \t");
    if (hash == std::string_view::npos || line[hash] != '#') return "";
    std::string_view rest = line.substr(hash + 1);
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    if (!rest.starts_with("include")) return "";
    rest.remove_prefix(7);
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    if (rest.empty() || rest.front() != '"') return "";
    const std::size_t close = rest.find('"', 1);
    const std::size_t slash = rest.find('/', 1);
    if (close == std::string_view::npos || slash == std::string_view::npos || slash > close) return "";
    return std::string(rest.substr(1, slash - 1));
}

TEST(Layout, EveryIncludeFollowsTheDependencyTable) {
    const auto rules = read_rules();
    ASSERT_GE(rules.size(), 10u) << "the table of docs/architecture.md was not found";
    std::vector<std::string> broken;
    std::set<std::string> folders_seen;
    for (const fs::directory_entry& top : fs::directory_iterator(kSource)) {
        const std::string folder = top.path().filename().string();
        if (!top.is_directory() || folder.starts_with(".") || folder.starts_with("build"))
            continue;
        bool has_sources = false;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(top.path())) {
            const std::string ext = entry.path().extension().string();
            if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
            has_sources = true;
            const auto rule = rules.find(folder);
            std::ifstream in(entry.path());
            int number = 0;
            for (std::string line; std::getline(in, line);) {
                ++number;
                const std::string target = included_folder(line);
                if (target.empty() || target == folder) continue;
                if (rule != rules.end() &&
                    (rule->second.contains("*") || rule->second.contains(target)))
                    continue;
                broken.push_back(fs::relative(entry.path(), kSource).string() + ":" +
                                 std::to_string(number) + ": includes " + target + "/");
            }
        }
        if (has_sources) folders_seen.insert(folder);
    }
    // A new folder of sources gets its row in the table first.
    for (const std::string& folder : folders_seen)
        EXPECT_TRUE(rules.contains(folder)) << folder << "/ has no row in docs/architecture.md";
    std::ostringstream list;
    for (const std::string& b : broken) list << b << "\n";
    EXPECT_TRUE(broken.empty()) << "includes the table does not allow:\n" << list.str();
}

}  // namespace
