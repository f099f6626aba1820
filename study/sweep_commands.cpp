// The command lines of a sweep's runs.
#include "study/sweep_commands.h"

#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "study/study_file.h"
#include "study/sweep_axes.h"

namespace kv {

namespace fs = std::filesystem;

// Builds each run's argument vector and, from the same vector, the shell line that runs it
// elsewhere, so both ways of running pass the same arguments. prepare_sweep_commands sets the
// order: check the words, expand the runs, prepare the folder, then build the lines. run_dir gives
// the folder that each output path is built on. The check has to come before the quoting, because
// quotes would not keep a line feed from splitting a line.
fs::path run_dir(const fs::path& out, int index) {
    return out / ("run-" + std::to_string(index));
}

std::vector<std::string> run_arguments(const SweepOptions& options, const SweepRun& run,
                                       const fs::path& executable) {
    const fs::path dir = run_dir(options.out, run.index);
    std::vector<std::string> args{executable.string(), "run", options.scenario.string()};
    for (const auto& [key, value] : run.parameters) {
        args.push_back("--set");
        args.push_back(key + "=" + value);
    }
    // The seed is passed explicitly to each run: with base 5, repeat 2 gets --seed 7.
    args.insert(args.end(),
                {"--seed", std::to_string(run.seed), "--fingerprint", "--stats",
                 (dir / "stats.csv").string(), "--messages", (dir / "messages.jsonl").string(),
                 "--streams", (dir / "streams.csv").string(), "--calls",
                 (dir / "calls.csv").string(),
                 "--run-json", (dir / "run.json").string()});
    if (!options.plugin.empty()) args.insert(args.end(), {"--plugin", options.plugin});
    if (options.until) {
        char buffer[64];
        // 17 significant digits are enough for a double to read back as the same value; 0.1 is
        // passed as 0.10000000000000001.
        std::snprintf(buffer, sizeof buffer, "%.17g", *options.until);
        args.insert(args.end(), {"--until", buffer});
    }
    if (!options.wall_clock.empty()) args.insert(args.end(), {"--wall-clock", options.wall_clock});
    return args;
}

// A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote and
// opens them again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& word) {
    // An empty word must be quoted too, or the shell would drop the argument.
    if (!word.empty() &&
        word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                               "_-./=:+,@%") == std::string::npos) {
        return word;
    }
    std::string quoted = "'";
    for (const char c : word) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

namespace {

// The first control character of a word, as "line feed (U+000A)"; "" when there is none.
std::string control_character_in(std::string_view word) {
    for (const char ch : word) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
        // character; as unsigned it is 195 and is accepted.
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7f) continue;
        const char* name = c == '\n'   ? "line feed "
                           : c == '\r' ? "carriage return "
                           : c == '\t' ? "tab "
                           : c == 0    ? "NUL "
                           : c == 0x7f ? "DEL "
                                       : "";
        char code[16];
        std::snprintf(code, sizeof code, "(U+%04X)", c);
        return std::string(name) + code;
    }
    return "";
}

}  // namespace

void check_command_words(const SweepOptions& options, const fs::path& executable) {
    const auto check = [](const std::string& what, std::string_view word) {
        const std::string found = control_character_in(word);
        if (found.empty()) return;
        throw std::invalid_argument("sweep: " + what + " holds a control character, " + found +
                                    "; a run's command must stay one line, so a sweep takes none "
                                    "(nothing was written)");
    };
    check("the scenario's path", options.scenario.string());
    check("--out", options.out.string());
    check("--plugin", options.plugin);
    check("--wall-clock", options.wall_clock);
    check("the runner's path", executable.string());
    for (const SweepAxis& axis : options.axes) {
        check("the key of --set " + axis.key, axis.key);
        for (const std::string& value : axis.values) check("a value of --set " + axis.key, value);
    }
}

std::vector<std::string> run_commands(const SweepOptions& options,
                                      const std::vector<SweepRun>& runs,
                                      const fs::path& executable) {
    std::vector<std::string> lines;
    for (const SweepRun& run : runs) {
        const fs::path dir = run_dir(options.out, run.index);
        // mkdir must succeed first: the redirections at the end of the line open files in that
        // folder.
        std::string line = "mkdir -p " + shell_quote(dir.string()) + " &&";
        for (const std::string& arg : run_arguments(options, run, executable))
            line += " " + shell_quote(arg);
        line += " >" + shell_quote((dir / "stdout.txt").string()) + " 2>" +
                shell_quote((dir / "stderr.txt").string());
        lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<std::string> prepare_sweep_commands(const SweepOptions& options,
                                                const fs::path& executable) {
    check_command_words(options, executable);
    const std::vector<SweepRun> runs = expand_sweep(options);
    // The lock lasts until this function returns, so the lines are built while the folder is held.
    const StudyFolderLock lock = prepare_study_folder(options, runs.size());
    return run_commands(options, runs, executable);
}

}  // namespace kv
