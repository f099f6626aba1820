// The names a study writes, taken from its study.json, and the check of a folder against them.
#include "study/study_contents.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "kernel/committed_file.h"
#include "study/study_file.h"
#include "study/study_lock.h"
#include "study/sweep_commands.h"

namespace kv {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// K when `name` is prefix + K + suffix with K written as the study writes it (no sign, no
// leading zero), else -1.
long index_in(const std::string& name, std::string_view prefix, std::string_view suffix) {
    // The length test keeps prefix and suffix from overlapping and leaves at least one character
    // between them, so the subtraction below can't wrap: "task-.out" has 9 characters, 5 + 4, and
    // gives -1.
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix))
        return -1;
    const std::string_view digits =
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // "run-0" passes, "run-007" does not: taken as 7, it would name a folder that the study never
    // writes.
    if (digits.size() > 1 && digits[0] == '0') return -1;
    long index = -1;
    const auto [last, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    // Text after the number ("run-3a") leaves last short of the end, and a number too large for
    // long sets ec; both give -1.
    if (ec != std::errc() || last != digits.data() + digits.size() || index < 0) return -1;
    return index;
}

// Whether `name` is one of `files` or the temporary name of an interrupted write of one.
bool is_file_or_temporary(const std::string& name, const std::vector<std::string>& files) {
    return std::any_of(files.begin(), files.end(), [&](const std::string& file) {
        return name == file || is_temporary_file_name(name, file);
    });
}

std::vector<fs::directory_entry> entries_of(const fs::path& dir) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) entries.push_back(entry);
    // A folder that can't be opened yields an end iterator, so the loop above sees no entries;
    // without this check it would pass for an empty folder.
    if (ec) throw std::runtime_error("cannot read the folder " + dir.string() + ": " + ec.message());
    return entries;
}

bool is_kind(const fs::directory_entry& entry, fs::file_type kind) {
    std::error_code ec;
    // symlink_status does not follow links, so a link to a folder is not a directory here. When
    // the status can't be read the type matches neither kind asked for, and the entry counts as
    // foreign.
    return entry.symlink_status(ec).type() == kind;
}

// The names of the files in a run's folder: every output run_arguments gives the run, and the
// files the sweep adds.
std::vector<std::string> run_file_names(const std::optional<Json>& study) {
    std::vector<std::string> names{"stdout.txt", "stderr.txt", "subtract.jsonl"};
    SweepOptions options;
    if (study) {
        try {
            // A description that can't be turned into options leaves the defaults, so the list
            // then holds the fixed names and whatever outputs a default run has.
            options = options_of_study(*study, "out");
        } catch (const std::invalid_argument&) {
        }
    }
    // Any folder name serves, since only file names are kept; it has to be the same one for
    // run_dir and run_arguments, or no argument would match dir.
    options.out = "out";
    const fs::path dir = run_dir(options.out, 0);
    for (const std::string& arg : run_arguments(options, SweepRun{}, "kestrelvox")) {
        const fs::path path = arg;
        // An output is recognised by being an argument of its own whose parent is the run's
        // folder; a path joined to its flag, as in --flag=PATH, would not match.
        if (path.parent_path() == dir) names.push_back(path.filename().string());
    }
    return names;
}

}  // namespace

// Sorts every entry into known or foreign by name first and kind second, looking one level down
// into run-K and slurm. It changes nothing on disk, so prepare_study_folder can refuse on the
// result before it removes anything.
std::vector<std::string> entries_no_study_wrote(const fs::path& out, const std::optional<Json>& study) {
    // Zero runs without a study.json makes every K fail the "below runs" tests, so run-K folders
    // and task-K.out files are then all foreign.
    const long runs = study ? static_cast<long>((*study)["runs"].get<std::size_t>()) : 0;
    std::vector<std::string> collect_outputs;
    if (study && study->contains("slurm") && (*study)["slurm"].is_object() &&
        (*study)["slurm"].contains("jobs") && (*study)["slurm"]["jobs"].is_array()) {
        for (const Json& job : (*study)["slurm"]["jobs"]) {
            // Only job ids recorded in study.json count; a collect-J.out with another J is
            // reported. An entry whose collect is absent or no string adds no name.
            if (job.is_object() && job.value("collect", Json()).is_string())
                collect_outputs.push_back("collect-" + job["collect"].get<std::string>() + ".out");
        }
    }
    const std::vector<std::string> top(std::begin(kStudyTopFiles), std::end(kStudyTopFiles));
    const std::vector<std::string> run_files = run_file_names(study);
    const std::vector<std::string> scripts{"array.sh", "collect.sh"};

    std::vector<std::string> foreign;
    for (const fs::directory_entry& entry : entries_of(out)) {
        const std::string name = entry.path().filename().string();
        if (name == kStudyLockFile) continue;
        if (is_file_or_temporary(name, top)) {
            if (!is_kind(entry, fs::file_type::regular)) foreign.push_back(name);
            continue;
        }
        const long run = index_in(name, "run-", "");
        // In a study of 12 runs, run-11 is looked into, while run-12, or a link named run-3, falls
        // through to the last line and is foreign as a whole.
        if (run >= 0 && run < runs && is_kind(entry, fs::file_type::directory)) {
            for (const fs::directory_entry& file : entries_of(entry.path())) {
                const std::string file_name = file.path().filename().string();
                if (!is_file_or_temporary(file_name, run_files) ||
                    !is_kind(file, fs::file_type::regular))
                    foreign.push_back(name + "/" + file_name);
            }
            continue;
        }
        if (name == "slurm" && is_kind(entry, fs::file_type::directory)) {
            for (const fs::directory_entry& file : entries_of(entry.path())) {
                const std::string file_name = file.path().filename().string();
                const long task = index_in(file_name, "task-", ".out");
                const bool ours = is_file_or_temporary(file_name, scripts) ||
                                  (task >= 0 && task < runs) ||
                                  std::find(collect_outputs.begin(), collect_outputs.end(),
                                            file_name) != collect_outputs.end();
                if (!ours || !is_kind(file, fs::file_type::regular))
                    foreign.push_back(name + "/" + file_name);
            }
            continue;
        }
        foreign.push_back(name);
    }
    return foreign;
}

}  // namespace kv
