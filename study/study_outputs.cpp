// Writing the study's per-point table, long tables and report after each collection.
#include "study/study_outputs.h"

#include <stdexcept>
#include <string>

#include "study/long_tables.h"
#include "study/points.h"
#include "study/run_record.h"
#include "study/study_report.h"
#include "study/study_runs.h"

namespace kv {

namespace fs = std::filesystem;

// Rebuilds the study's tables and report from its run records. The runs are read once and the
// points computed once, so the four files agree with each other; they are replaced one at a time,
// in the order below.
void write_study_outputs(const fs::path& out) {
    const StudyRuns study = read_study_runs(out);
    const PointTable points = compute_points(study);
    const auto write = [&](const char* name, const std::string& text) {
        std::string why;
        // The first failure throws, leaving the files before it new and those after it as they
        // were.
        if (!write_file_atomically(out / name, text, &why))
            throw std::runtime_error(why.empty() ? "cannot write " + (out / name).string() : why);
    };
    write("points.csv", points_csv(points));
    write("calls.csv", calls_csv(study));
    write("gateways.csv", gateways_csv(study));
    write("report.html", study_report_html(study, points));
}

}  // namespace kv
