// The layout's dependency rules: every quoted include of every source file against the table of
// docs/architecture.md ("Which folder may include which"), read from that page so that the rule
// and its statement cannot drift apart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kSource = KV_SOURCE_DIR;

// Folder -> the folders it may include, from the table between the include-rules markers.
// "every folder" allows everything (an entry "*").
std::map<std::string, std::set<std::string>> read_rules() {
    std::ifstream in(kSource / "docs" / "architecture.md");
    std::map<std::string, std::set<std::string>> rules;
    bool inside = false;
    const std::regex folder_cell("`([a-z0-9_]+)/`");
    for (std::string line; std::getline(in, line);) {
        if (line == "<!-- include-rules -->") inside = true;
        if (line == "<!-- /include-rules -->") break;
        if (!inside || !line.starts_with("| `")) continue;
        const std::size_t split = line.find('|', 1);
        const std::string folder_text = line.substr(1, split - 1);
        const std::string allowed_text = line.substr(split + 1);
        std::smatch m;
        if (!std::regex_search(folder_text, m, folder_cell)) continue;
        std::set<std::string>& allowed = rules[m[1]];
        if (allowed_text.find("every folder") != std::string::npos) allowed.insert("*");
        for (auto it = std::sregex_iterator(allowed_text.begin(), allowed_text.end(), folder_cell);
             it != std::sregex_iterator(); ++it)
            allowed.insert((*it)[1]);
    }
    return rules;
}

TEST(Layout, EveryIncludeFollowsTheDependencyTable) {
    const auto rules = read_rules();
    ASSERT_GE(rules.size(), 10u) << "the table of docs/architecture.md was not found";
    const std::regex include("^\\s*#\\s*include\\s+\"([a-z0-9_]+)/[^\"]+\"");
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
                std::smatch m;
                if (!std::regex_search(line, m, include)) continue;
                const std::string target = m[1];
                if (target == folder) continue;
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
