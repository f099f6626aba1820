// Means and confidence intervals of a study's figures per combination of swept values.
#include "study/points.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>

#include "kernel/csv.h"

namespace kv {

namespace {

// Summary rows are joined to run records by run index, grouped by swept values and reduced to a
// mean and a 95 % half-width per figure. compute_points does the joining, grouping and arithmetic;
// student_t_975 supplies its t factor by bisecting a tail probability built on the incomplete beta
// function; points_csv formats the finished table. NaN marks a mean or half-width that could not
// be computed, and number_text turns it into an empty cell.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The continued fraction of the regularised incomplete beta function I_x(a, b), evaluated by
// the modified Lentz method.
double beta_fraction(double a, double b, double x) {
    // Replaces a value that comes out too near zero, so that the reciprocals and quotients below
    // stay finite.
    constexpr double kTiny = 1e-300;
    double c = 1.0;
    double d = 1.0 - (a + b) * x / (a + 1.0);
    if (std::fabs(d) < kTiny) d = kTiny;
    d = 1.0 / d;
    double h = d;
    for (int m = 1; m <= 300; ++m) {
        const double m2 = 2.0 * m;
        // Each pass applies two terms of the fraction, this one and a second below. The loop ends
        // once the second changes h by less than 1e-15 in proportion, or after 300 passes.
        double aa = m * (b - m) * x / ((a + m2 - 1.0) * (a + m2));
        d = 1.0 + aa * d;
        if (std::fabs(d) < kTiny) d = kTiny;
        c = 1.0 + aa / c;
        if (std::fabs(c) < kTiny) c = kTiny;
        d = 1.0 / d;
        h *= d * c;
        aa = -(a + m) * (a + b + m) * x / ((a + m2) * (a + m2 + 1.0));
        d = 1.0 + aa * d;
        if (std::fabs(d) < kTiny) d = kTiny;
        c = 1.0 + aa / c;
        if (std::fabs(c) < kTiny) c = kTiny;
        d = 1.0 / d;
        const double step = d * c;
        h *= step;
        if (std::fabs(step - 1.0) < 1e-15) break;
    }
    return h;
}

// I_x(a, b).
double incomplete_beta(double a, double b, double x) {
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return 1.0;
    // The gamma factors are combined as logarithms because gamma itself overflows a double for
    // arguments above about 171.
    const double front = std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) +
                                  a * std::log(x) + b * std::log1p(-x));
    // The fraction converges fast only for x below this bound; above it the symmetry I_x(a, b) = 1
    // - I_(1-x)(b, a) moves the work to the side where it does.
    if (x < (a + 1.0) / (a + b + 2.0)) return front * beta_fraction(a, b, x) / a;
    return 1.0 - front * beta_fraction(b, a, 1.0 - x) / b;
}

// P(T > t) for t >= 0 with df degrees of freedom.
double t_upper_tail(double t, double df) {
    // With t = 1 and df = 1, x is 0.5, I_0.5(0.5, 0.5) is 0.5 and the tail is 0.25. With t = 0, x
    // is 1 and the tail is 0.5.
    return 0.5 * incomplete_beta(df / 2.0, 0.5, df / (df + t * t));
}

// The whole cell has to be used up, so "12ms" is text; "nan" and "inf", which strtod accepts, are
// turned down by the finite test.
bool is_number(const std::string& cell, double& value) {
    if (cell.empty()) return false;
    char* end = nullptr;
    value = std::strtod(cell.c_str(), &end);
    return end == cell.c_str() + cell.size() && std::isfinite(value);
}

std::string number_text(double value) {
    if (!std::isfinite(value)) return "";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.10g", value);
    return buffer;
}

}  // namespace

double student_t_975(int df) {
    if (df < 1) return kNaN;
    // The tail falls as t grows: bisect P(T > t) = 0.025 between 0 and a bound that holds it.
    double low = 0.0;
    // The largest quantile, about 12.706 at df = 1, already lies below 16.
    double high = 16.0;
    while (t_upper_tail(high, df) > 0.025) high *= 2.0;
    // Near a quantile of 1.96 the bracket meets the relative tolerance after about 47 halvings;
    // 200 is a ceiling.
    for (int i = 0; i < 200 && high - low > 1e-13 * high; ++i) {
        const double mid = 0.5 * (low + high);
        (t_upper_tail(mid, df) > 0.025 ? low : high) = mid;
    }
    return 0.5 * (low + high);
}

PointTable compute_points(const StudyRuns& study) {
    PointTable table;
    table.keys = study.keys;
    const CsvTable& summary = study.summary;
    const std::optional<std::size_t> status_column = summary.column("exit_status");
    const std::optional<std::size_t> state_column = summary.column("state");

    // Rows by run index, and which runs give figures.
    std::map<int, const std::vector<std::string>*> row_of;
    // The map points into study.summary, which must stay unchanged while it is in use. A repeated
    // run index keeps its last row; without a run column the map stays empty and no run is
    // measured.
    if (const auto run_column = summary.column("run")) {
        for (const std::vector<std::string>& row : summary.rows)
            row_of[std::atoi(row[*run_column].c_str())] = &row;
    }
    const auto exit_status = [&](const StudyRun& run) -> std::optional<int> {
        if (run.record) return run.record->exit_status;
        return std::nullopt;
    };
    // A run gives samples only when its record and its summary row agree: exit status 0 or 3 in
    // the record, the same status in the row, and state "done". A check on a column that
    // summary.csv lacks is skipped.
    const auto measured = [&](const StudyRun& run) {
        const std::optional<int> status = exit_status(run);
        if (!status || (*status != 0 && *status != 3)) return false;
        const auto it = row_of.find(run.index);
        if (it == row_of.end()) return false;
        if (state_column && (*it->second)[*state_column] != "done") return false;
        return !status_column || (*it->second)[*status_column] == std::to_string(*status);
    };

    // The figures: numeric run-level columns.
    const std::vector<std::string> identity{"run",         "state", "exit_status", "seed",
                                            "fingerprint", "ended_by_model"};
    std::vector<std::size_t> columns;
    for (std::size_t c = 0; c < summary.header.size(); ++c) {
        const std::string& name = summary.header[c];
        if (std::find(identity.begin(), identity.end(), name) != identity.end() ||
            std::find(study.keys.begin(), study.keys.end(), name) != study.keys.end() ||
            name.find(':') != std::string::npos)
            continue;
        // One cell of other text rules the column out, empty cells do not: "1.5", "", "2" make a
        // figure, "1.5", "n/a" do not. Every row counts here, including those of runs that are not
        // measured.
        bool numbers = false;
        bool text = false;
        for (const std::vector<std::string>& row : summary.rows) {
            double value = 0.0;
            if (is_number(row[c], value)) {
                numbers = true;
            } else if (!row[c].empty()) {
                text = true;
            }
        }
        if (numbers && !text) {
            columns.push_back(c);
            table.figures.push_back(name);
        }
    }

    // The points: every combination of the study's values in sweep order, then any other
    // combination the runs had (a folder without study.json).
    std::vector<std::vector<std::string>> combinations;
    if (study.study) combinations = combinations_of(study);
    std::map<std::vector<std::string>, std::vector<const StudyRun*>> runs_of;
    // Indexing creates an empty list, so a planned combination without runs still gets its row.
    for (const std::vector<std::string>& values : combinations) runs_of[values];
    for (const StudyRun& run : study.runs) {
        if (!run.known) continue;
        // The map sorts by value, so the output order lives in combinations; one not seen before
        // is appended after the planned ones.
        const auto [it, added] = runs_of.try_emplace(run.values);
        if (added) combinations.push_back(run.values);
        it->second.push_back(&run);
    }
    for (const std::vector<std::string>& values : combinations) {
        StudyPoint point;
        point.values = values;
        std::vector<std::vector<double>> samples(columns.size());
        for (const StudyRun* of_point : runs_of.at(values)) {
            const StudyRun& run = *of_point;
            if (!run.record && !run.unreadable) continue;
            point.runs.push_back(run.index);
            const std::optional<int> status = exit_status(run);
            // An unreadable record has no status and so counts as failed; status 3 counts only as
            // ended by the model.
            if (!status || (*status != 0 && *status != 3)) ++point.failed;
            if (status == 3) ++point.ended_by_model;
            // The run is already counted by now, so one without a matching row raises runs but
            // adds no sample.
            if (!measured(run)) continue;
            const std::vector<std::string>& row = *row_of.at(run.index);
            for (std::size_t f = 0; f < columns.size(); ++f) {
                double value = 0.0;
                if (is_number(row[columns[f]], value)) samples[f].push_back(value);
            }
        }
        for (const std::vector<double>& xs : samples) {
            PointFigure figure{kNaN, kNaN, xs.size()};
            if (!xs.empty()) {
                double sum = 0.0;
                for (const double x : xs) sum += x;
                figure.mean = sum / static_cast<double>(xs.size());
            }
            if (xs.size() >= 2) {
                double squares = 0.0;
                for (const double x : xs) squares += (x - figure.mean) * (x - figure.mean);
                const double n = static_cast<double>(xs.size());
                const double s = std::sqrt(squares / (n - 1.0));
                // Samples 1, 2 and 3 give a mean of 2, s = 1 and t of about 4.303 for 2 degrees of
                // freedom, so ci95 is about 2.484. Empty cells make n differ between figures,
                // hence a t for each.
                figure.ci95 = student_t_975(static_cast<int>(xs.size()) - 1) * s / std::sqrt(n);
            }
            point.figures.push_back(figure);
        }
        table.points.push_back(std::move(point));
    }
    return table;
}

std::string points_csv(const PointTable& table) {
    std::string csv;
    for (const std::string& key : table.keys) {
        append_csv_field(csv, key);
        csv += ',';
    }
    csv += "runs,runs_failed,runs_ended_by_model";
    for (const std::string& figure : table.figures) {
        csv += ',';
        append_csv_field(csv, figure);
        csv += ',';
        append_csv_field(csv, figure + "_ci95");
    }
    csv += '\n';
    for (const StudyPoint& point : table.points) {
        for (const std::string& value : point.values) {
            append_csv_field(csv, value);
            csv += ',';
        }
        csv += std::to_string(point.runs.size()) + "," + std::to_string(point.failed) + "," +
               std::to_string(point.ended_by_model);
        for (const PointFigure& figure : point.figures)
            csv += "," + number_text(figure.mean) + "," + number_text(figure.ci95);
        csv += '\n';
    }
    return csv;
}

}  // namespace kv
