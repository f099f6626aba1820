// The study per point: for each combination of swept values, how many runs it had and the mean
// and 95 % confidence half-width of every numeric run-level figure of summary.csv over them.
//
// OUT/points.csv has one row per combination, in sweep order (the first key slowest): the swept
// keys, runs, runs_failed, runs_ended_by_model, then F and F_ci95 for each figure F.
//   runs                 the point's runs that finished (they have a record, readable or not);
//                        a run without one yet (missing) is not counted
//   runs_failed          those that exited otherwise than 0 or 3, or whose record is unreadable
//   runs_ended_by_model  those that exited 3
//   F                    the mean over the runs that exited 0 or 3 and have a value of F
//   F_ci95               t(0.975, n - 1) * s / sqrt(n) over the same n values (s: the sample
//                        standard deviation); empty when n < 2
// The figures are taken from summary.csv as they stand, whatever columns it has: every column
// whose cells are numbers (at least one, no other text), except the run's identity (run, seed,
// fingerprint, exit_status, ended_by_model), the swept keys, and per-gateway columns (NAME:STAT).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "study/study_runs.h"

namespace kv {

struct PointFigure {
    double mean = 0.0;  // NaN without a value
    double ci95 = 0.0;  // NaN below 2 values
    std::size_t n = 0;
};

struct StudyPoint {
    std::vector<std::string> values;  // per swept key
    std::vector<int> runs;            // the run indices of the point's finished runs
    std::size_t failed = 0;
    std::size_t ended_by_model = 0;
    std::vector<PointFigure> figures;  // per PointTable::figures
};

struct PointTable {
    std::vector<std::string> keys;
    std::vector<std::string> figures;
    std::vector<StudyPoint> points;
};

// The quantile of Student's t distribution at 0.975 with `df` degrees of freedom (df >= 1).
double student_t_975(int df);

PointTable compute_points(const StudyRuns& study);

// points.csv's text.
std::string points_csv(const PointTable& table);

}  // namespace kv
