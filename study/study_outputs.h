// The files a study writes beside summary.csv, each built from summary.csv, study.json and the
// runs' folders whenever the study is collected: points.csv (study/points.h), calls.csv and
// gateways.csv (study/long_tables.h) and report.html (study/study_report.h).
#pragma once

#include <filesystem>

namespace kv {

// Writes every one of them into OUT, each renamed into place. Throws std::runtime_error naming
// the file that cannot be read or written.
void write_study_outputs(const std::filesystem::path& out);

}  // namespace kv
