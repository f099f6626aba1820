// Reading a study folder's runs for the tables and the report that are built from them.
#include "study/study_runs.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "study/study_file.h"
#include "study/sweep_commands.h"

namespace kv {

namespace fs = std::filesystem;

std::vector<std::vector<std::string>> combinations_of(const StudyRuns& study) {
    std::vector<std::vector<std::string>> result;
    // A key without values has no combinations, and the odometer below would read past the end of
    // its empty list. With no keys at all the result is one empty combination.
    for (const std::vector<std::string>& values : study.levels) {
        if (values.empty()) return result;
    }
    std::vector<std::size_t> at(study.levels.size(), 0);  // odometer, the last key fastest
    for (;;) {
        std::vector<std::string> combination;
        for (std::size_t i = 0; i < at.size(); ++i) combination.push_back(study.levels[i][at[i]]);
        result.push_back(std::move(combination));
        // Advances the last position and carries to the left when one wraps to 0; a carry past the
        // first ends the loop. Levels a, b and 1, 2 give a1, a2, b1, b2.
        std::size_t i = at.size();
        for (;;) {
            if (i == 0) return result;
            --i;
            if (++at[i] < study.levels[i].size()) break;
            at[i] = 0;
        }
    }
}

// Works in two passes over the runs: the first reads the records and, without study.json, gathers
// the keys; the second fills in values, which needs the final number of keys.
StudyRuns read_study_runs(const fs::path& out) {
    StudyRuns study;
    study.out = out;
    std::optional<CsvTable> summary = read_csv_file(out / "summary.csv");
    if (!summary) throw std::runtime_error("cannot read " + (out / "summary.csv").string());
    study.summary = std::move(*summary);
    study.study = read_study_file(out);
    if (study.study) {
        // A definition that options_of_study rejects is dropped, and the study is read as if it
        // had no study.json. The throw comes before any key is added, so none is left over.
        try {
            const SweepOptions options = options_of_study(*study.study, out);
            for (const SweepAxis& axis : options.axes) {
                study.keys.push_back(axis.key);
                study.levels.push_back(axis.values);
            }
            // At least 1, because run numbers are divided by it below.
            study.repeat = std::max(options.repeat, 1);
        } catch (const std::invalid_argument&) {
            study.study.reset();
        }
    }
    const std::optional<std::size_t> run_column = study.summary.column("run");
    if (!run_column) throw std::runtime_error((out / "summary.csv").string() + " has no run column");
    const std::vector<std::vector<std::string>> combinations =
        study.study ? combinations_of(study) : std::vector<std::vector<std::string>>{};
    std::error_code ec;
    for (const std::vector<std::string>& row : study.summary.rows) {
        StudyRun run;
        const std::string& cell = row[*run_column];
        const auto [last, parse_ec] = std::from_chars(cell.data(), cell.data() + cell.size(), run.index);
        // The whole cell must be a number: a row with an empty cell or "12x" is left out.
        if (parse_ec != std::errc() || last != cell.data() + cell.size()) continue;
        const fs::path record_file = run_dir(out, run.index) / "run.json";
        run.record = read_run_record(record_file);
        // The error code overload keeps a failed check of the file from throwing.
        run.unreadable = !run.record && fs::exists(record_file, ec);
        if (run.record && !study.study) {
            for (const auto& [key, value] : run.record->parameters) {
                const auto it = std::find(study.keys.begin(), study.keys.end(), key);
                if (it != study.keys.end()) continue;
                study.keys.push_back(key);
                // Keeps levels as long as keys; the values follow in the second pass.
                study.levels.emplace_back();
            }
        }
        study.runs.push_back(std::move(run));
    }
    for (StudyRun& run : study.runs) {
        run.values.assign(study.keys.size(), "");
        if (run.record) {
            run.known = true;
            for (const auto& [key, value] : run.record->parameters) {
                const auto at = static_cast<std::size_t>(
                    std::find(study.keys.begin(), study.keys.end(), key) - study.keys.begin());
                // A recorded parameter that study.json does not sweep is ignored.
                if (at == study.keys.size()) continue;
                run.values[at] = value;
                if (!study.study &&
                    std::find(study.levels[at].begin(), study.levels[at].end(), value) ==
                        study.levels[at].end())
                    study.levels[at].push_back(value);
            }
        } else if (study.study) {
            // With repeat 3, runs 6, 7 and 8 belong to combination 2. A run beyond the last
            // combination keeps its empty values and stays unknown.
            const std::size_t combination = static_cast<std::size_t>(run.index / study.repeat);
            if (combination < combinations.size()) {
                run.values = combinations[combination];
                run.known = true;
            }
        }
    }
    return study;
}

}  // namespace kv
