// study.json: the definition of the study that made a folder, and the checks that keep one
// study's runs out of another's folder.
#include "study/study_file.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "study/run_record.h"
#include "study/slurm.h"
#include "study/study_contents.h"

namespace kv {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Describes a study as JSON, reads that description back, and uses it to decide whether a folder
// may be used, continued or emptied. study_definition and options_of_study are inverses over the
// same keys, so a new option that makes a study different belongs in both. prepare_study_folder
// ties the parts together: it looks at the folder, takes the lock, looks again, compares or
// empties, and writes study.json last, while the lock is held. The lock file is left out of each
// listing, so it neither makes a folder count as used nor gets removed.
Json study_definition(const SweepOptions& options) {
    std::error_code ec;
    // Made absolute and normalised so that the same file given as "a/../s.json" or from another
    // working directory compares equal on --resume. This works on the text alone; symbolic links
    // are not resolved.
    fs::path scenario = fs::absolute(options.scenario, ec).lexically_normal();
    if (ec) scenario = options.scenario;
    Json sets = Json::array();
    // Arrays compare in order, so the same axes given in another order make another definition.
    for (const SweepAxis& axis : options.axes) sets.push_back({{"key", axis.key}, {"values", axis.values}});
    Json definition;
    definition["scenario"] = scenario.string();
    definition["sets"] = std::move(sets);
    // Zero and one repeat are stored alike, as 1, and so count as the same study.
    definition["repeat"] = std::max(options.repeat, 1);
    // An unset option is stored as null, not left out: options_of_study looks the key up with
    // at(), which throws when it is missing.
    definition["seed"] = options.seed ? Json(*options.seed) : Json(nullptr);
    definition["until"] = options.until ? Json(*options.until) : Json(nullptr);
    definition["wall_clock"] = options.wall_clock;
    definition["plugin"] = options.plugin;
    return definition;
}

std::optional<Json> read_study_file(const fs::path& out) {
    std::ifstream in(out / kStudyFile, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // With exceptions turned off, broken JSON comes back as a discarded value, which the next test
    // turns into nullopt.
    Json study = Json::parse(text, nullptr, false);
    if (study.is_discarded() || !study.is_object() || !study.contains("definition") ||
        !study["definition"].is_object() || !study.contains("runs") ||
        !study["runs"].is_number_unsigned()) {
        return std::nullopt;
    }
    return study;
}

void write_study_file(const fs::path& out, const Json& study) {
    if (!write_file_atomically(out / kStudyFile, study.dump(2) + "\n"))
        throw std::runtime_error("cannot write " + (out / kStudyFile).string());
}

SweepOptions options_of_study(const Json& study, const fs::path& out) {
    // This lookup is outside the try, so the caller must pass an object that has a definition, as
    // read_study_file guarantees.
    const Json& d = study.at("definition");
    SweepOptions options;
    try {
        options.scenario = d.at("scenario").get<std::string>();
        for (const Json& set : d.at("sets"))
            options.axes.push_back(SweepAxis{set.at("key").get<std::string>(),
                                             set.at("values").get<std::vector<std::string>>()});
        options.repeat = d.at("repeat").get<int>();
        // A null seed fails this test and leaves the option unset, just as it was when the
        // definition was written.
        if (d.at("seed").is_number_unsigned()) options.seed = d.at("seed").get<std::uint64_t>();
        if (d.at("until").is_number()) options.until = d.at("until").get<double>();
        options.wall_clock = d.at("wall_clock").get<std::string>();
        options.plugin = d.at("plugin").get<std::string>();
    } catch (const nlohmann::json::exception&) {
        throw std::invalid_argument((out / kStudyFile).string() + " is not a study description");
    }
    // The folder comes from the caller, as study.json does not record it; a study folder that was
    // moved can still be read.
    options.out = out;
    return options;
}

namespace {

// "study.json, run-0, run-1 and 12 more".
std::string listing(std::vector<std::string> names) {
    // Plain names first, then run-K folders in K order.
    const auto run_index = [](const std::string& name) {
        // Names without a run number keep -1 and so sort ahead of run-0.
        int index = -1;
        if (name.starts_with("run-")) std::from_chars(name.data() + 4, name.data() + name.size(), index);
        return index;
    };
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        // Comparing the number first puts run-2 before run-10, which plain text order would swap.
        return std::pair(run_index(a), a) < std::pair(run_index(b), b);
    });
    std::string text;
    // Six names give the first four and then " and 2 more".
    const std::size_t shown = std::min<std::size_t>(names.size(), 4);
    for (std::size_t i = 0; i < shown; ++i) text += (i == 0 ? "" : ", ") + names[i];
    if (names.size() > shown) text += " and " + std::to_string(names.size() - shown) + " more";
    return text;
}

// The entries of `out`, but for the lock file; none when it does not exist.
std::vector<fs::directory_entry> entries_of(const fs::path& out) {
    std::error_code ec;
    // Gathered into a vector before use, so that the removal in prepare_study_folder does not
    // change a folder that is still being iterated.
    std::vector<fs::directory_entry> entries;
    if (!fs::exists(out, ec)) return entries;
    if (!fs::is_directory(out, ec))
        throw std::invalid_argument("sweep: --out " + out.string() + " is not a folder");
    for (const fs::directory_entry& entry : fs::directory_iterator(out, ec)) {
        if (entry.path().filename() != kStudyLockFile) entries.push_back(entry);
    }
    if (ec) throw std::runtime_error("cannot read the folder " + out.string() + ": " + ec.message());
    return entries;
}

}  // namespace

// The checks run from cheap to binding, and nothing in the folder is removed until all of them
// have passed. The lock is returned still held; a caller that drops the result releases it at
// once.
StudyFolderLock prepare_study_folder(const SweepOptions& options, std::size_t runs) {
    const fs::path& out = options.out;
    std::error_code ec;
    const auto names_of = [](const std::vector<fs::directory_entry>& entries) {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : entries) names.push_back(entry.path().filename().string());
        return names;
    };
    const auto refuse_used = [&](const std::vector<fs::directory_entry>& entries) {
        // Asked first because a folder in use is normally not empty either, and advice to use
        // --resume or --force would mislead while another sweep is running.
        if (const std::optional<std::string> who = StudyFolderLock::holder(out)) {
            throw std::invalid_argument("sweep: another sweep (" + *who + ") is using " +
                                        out.string() + "; wait for it to end, or give another --out");
        }
        throw std::invalid_argument(
            "sweep: " + out.string() + " is not empty (it holds " + listing(names_of(entries)) +
            "); --resume continues the study in it, --force empties it first");
    };
    // A folder that is refused anyway gets no lock file.
    if (options.folder == FolderMode::Refuse) {
        if (const auto entries = entries_of(out); !entries.empty()) refuse_used(entries);
    } else {
        entries_of(out);  // refuses an --out that is no folder
    }
    fs::create_directories(out, ec);
    if (ec) throw std::runtime_error("cannot make the folder " + out.string() + ": " + ec.message());
    // From here on no other sweep prepares, runs or changes the study in the folder.
    StudyFolderLock lock(out);
    // Listed again under the lock, since the first look was made without it and another sweep may
    // have filled the folder in between. What follows relies on this list only.
    const std::vector<fs::directory_entry> entries = entries_of(out);
    const std::vector<std::string> names = names_of(entries);

    const Json definition = study_definition(options);
    Json study;
    if (!entries.empty() && options.folder != FolderMode::Refuse) {
        // Tasks still queued on a cluster would write into what is kept or emptied here.
        if (const std::optional<Json> old = read_study_file(out))
            refuse_while_queued(*old, out, "sweep");
    }
    if (!entries.empty()) {
        switch (options.folder) {
            case FolderMode::Refuse:
                refuse_used(entries);  // another sweep filled it between the two looks
                break;
            case FolderMode::Force: {
                const std::optional<Json> old = read_study_file(out);
                // The whole folder is checked before the first removal, so a refusal leaves it as
                // it was.
                const std::vector<std::string> foreign = entries_no_study_wrote(out, old);
                if (!foreign.empty()) {
                    throw std::invalid_argument(
                        "sweep: --force empties only what a study wrote, and " + out.string() +
                        " holds what its study did not write: " + listing(foreign) +
                        (old ? "" : " (it holds no readable study.json, so no run-K is known to "
                                    "be a study's)") +
                        "; move those away first");
                }
                for (const fs::directory_entry& entry : entries) {
                    // remove_all deletes a symbolic link itself, not its target. A failure part
                    // way stops here with the earlier entries already gone.
                    fs::remove_all(entry.path(), ec);
                    if (ec)
                        throw std::runtime_error("cannot remove " + entry.path().string() + ": " +
                                                 ec.message());
                }
                break;
            }
            case FolderMode::Resume: {
                const std::optional<Json> old = read_study_file(out);
                if (!old) {
                    throw std::invalid_argument("sweep: --resume: " + out.string() +
                                                " holds no study (no readable " + kStudyFile +
                                                "; it holds " + listing(names) + ")");
                }
                // With repeat 3 in the folder and 5 asked for, the loop collects "repeat" for the
                // message.
                if ((*old)["definition"] != definition) {
                    std::string differ;
                    for (const auto& [key, value] : definition.items()) {
                        if (!(*old)["definition"].contains(key) || (*old)["definition"][key] != value)
                            differ += (differ.empty() ? "" : ", ") + key;
                    }
                    throw std::invalid_argument("sweep: --resume: " + out.string() +
                                                " was made by another study (its " + differ +
                                                " differ); --force empties it first");
                }
                // Starting from the old object keeps its slurm member; after Force or in a new
                // folder, study is still null and the assignments below build a fresh object
                // without one.
                study = *old;
                break;
            }
        }
    }
    study["kestrelvox"] = kestrelvox_version();
    study["definition"] = definition;
    study["runs"] = runs;
    write_study_file(out, study);
    return lock;
}

}  // namespace kv
