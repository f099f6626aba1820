// The study report: its definition, the table of points and plots of the main figures, drawn as
// inline SVG so that the page needs nothing but itself.
#include "study/study_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "report/html_text.h"
#include "study/run_record.h"

namespace kv {

namespace {

// The figures that get a plot, when the study has them, with their titles and units.
struct MainFigure {
    // Must equal a name in PointTable::figures exactly, since figure_index() and plot() compare
    // the whole text; a figure with no such column gets no plot.
    std::string_view column;
    std::string_view title;
    // Shown in parentheses after the title on the y axis, as in "Jitter (ms)".
    std::string_view unit;
};
// The order here is the order of the plots within each swept key. plot() looks its figure up in
// this table again, so an index from outside it would leave plot() without a title or unit.
constexpr MainFigure kMainFigures[] = {
    {"call_completion_ratio", "Call completion ratio", "0 to 1"},
    {"mos_mean", "Mean MOS of the run's calls (each its worse direction)", "1 to 4.5"},
    {"mos_stream_mean", "Mean MOS of the run's streams (each direction)", "1 to 4.5"},
    {"post_dial_delay_mean_s", "Post-dial delay (mean)", "s"},
    {"setup_delay_mean_s", "Setup delay (mean)", "s"},
    {"loss_mean_pct", "Voice loss (mean over the streams)", "%"},
    {"delay_p95_ms", "Voice delay, 95th percentile", "ms"},
    {"jitter_ms", "Jitter", "ms"},
};

// The colours of the lines, in order; a study with more lines reuses them with dashes.
constexpr const char* kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd",
                                    "#ff7f0e", "#17becf", "#8c564b", "#e377c2"};

// The result goes both into element text and into attribute values in double quotes, so the
// escaping has to hold for both uses.
std::string html(std::string_view text) {
    return report::html_escaped(text);
}

// Gives significant digits, not decimals: with the default 4, 0.123456 becomes 0.1235 and 20000
// becomes 2e+04. NaN and infinity give an empty text, which leaves a blank cell in the table.
std::string number(double value, int digits = 4) {
    if (!std::isfinite(value)) return "";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*g", digits, value);
    return buffer;
}

// One decimal, a tenth of an SVG unit, keeps the page small: 123.456 becomes 123.5.
std::string coordinate(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    return buffer;
}

// Accepts a text only when strtod consumes it to its end, so "10ms" gives no number, and neither
// do "inf" and "nan". The spelling is lost: "1" and "1.0" compare equal afterwards.
std::optional<double> number_of(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// The unit of a swept key, from its last part (link.*.delay: s).
std::string unit_of_key(std::string_view key) {
    // A key without a dot is its own last part. With rfind, link.*.delay is judged by "delay"
    // alone, whatever comes before it.
    const std::size_t dot = key.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? key : key.substr(dot + 1);
    if (last.starts_with("loss")) return "probability";
    if (last == "data_rate") return "bit/s";
    // starts_with also takes names that go on after delay or jitter; link_delay needs its own test
    // because it begins otherwise.
    if (last.starts_with("delay") || last.starts_with("jitter") || last == "tick" ||
        last == "duration" || last == "call_length" || last == "link_delay" ||
        last == "interval" || last.ends_with("_after") || last == "at" || last == "answer" ||
        last == "hang_up")
        return "s";
    if (last == "gateways") return "gateways per star";
    if (last == "stars") return "stars";
    // An empty unit makes plot() leave out the parentheses after the key.
    return "";
}

// About five round steps (1, 2 or 5 times a power of ten) covering [low, high]; whole steps
// for a key whose values are whole numbers (gateways).
std::vector<double> ticks_of(double low, double high, bool whole = false) {
    // Needs high above low, as log10 of a zero span is no usable exponent; plot() widens its
    // ranges first. For 0 to 12, raw is 2.4 and power is 1; step 1 would give 12 intervals, step 2
    // gives 6 and is taken, so the ticks are 0, 2, up to 12.
    const double span = high - low;
    const double raw = span / 5.0;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    double step = power;
    for (const double m : {1.0, 2.0, 5.0, 10.0}) {
        step = m * power;
        if (span / step <= 6.0) break;
    }
    // For 1 and 2 gateways the widened range is 0.94 to 2.06 and the loop picks 0.2; raising it to
    // 1 leaves the ticks 1 and 2. Steps above 1 are whole already.
    if (whole) step = std::max(step, 1.0);
    std::vector<double> ticks;
    // Starts at the first multiple of step not below low. The slack of a billionth of a step keeps
    // the last tick when repeated addition has drifted just past high, and the same margin turns a
    // near-zero remainder into a plain 0 for the label.
    for (double t = std::ceil(low / step) * step; t <= high + step * 1e-9; t += step)
        ticks.push_back(std::fabs(t) < step * 1e-9 ? 0.0 : t);
    return ticks;
}

struct Range {
    double low = 0.0, high = 0.0;
    // Leaves room around the data and guarantees a width above zero for finite input of ordinary
    // size, which sx and sy divide by and ticks_of() takes the logarithm of.
    void widen() {
        if (high - low <= 0.0) {
            // A single value of 5 becomes 4.5 to 5.5; zero has no magnitude to take a tenth of, so
            // it becomes -1 to 1.
            const double pad = low == 0.0 ? 1.0 : std::fabs(low) * 0.1;
            low -= pad;
            high += pad;
        } else {
            // Six percent on each side: 10 to 20 becomes 9.4 to 20.6, so points at the extremes do
            // not sit on the frame.
            const double pad = (high - low) * 0.06;
            low -= pad;
            high += pad;
        }
    }
};

// Builds the page by appending to s_ in reading order. It keeps references to the study and the
// points, so both must outlive it, and write() gives the text away, so a writer serves for one
// page.
class ReportWriter {
public:
    ReportWriter(const StudyRuns& study, const PointTable& points)
        : study_(study), points_(points) {}

    std::string write() {
        // The folder's name, also when DIR was given with a trailing slash.
        const std::filesystem::path folder = study_.out.lexically_normal();
        // lexically_normal keeps a trailing slash, so "studies/a/" has an empty filename; its
        // parent_path is "studies/a", whose filename is "a".
        const std::string name = (folder.has_filename() ? folder : folder.parent_path()).filename().string();
        std::size_t runs = 0, failed = 0, ended = 0;
        // Totals over the points, which definition() sets against the number of runs read from
        // summary.csv.
        for (const StudyPoint& p : points_.points) {
            runs += p.runs.size();
            failed += p.failed;
            ended += p.ended_by_model;
        }
        s_ += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
              "<title>kestrelvox study: " + html(name) + "</title>\n";
        // The tr:target rule highlights the table row that a plot's point links to. The script
        // stands first in the body so that it also records errors raised while the rest of the
        // page loads.
        s_ += R"(<style>
body{font-family:system-ui,sans-serif;margin:1.5em;color:#222}
h1{font-size:1.4em}h2{font-size:1.15em;margin-top:1.6em}
table{border-collapse:collapse;font-size:0.85em}
td,th{border:1px solid #ccc;padding:2px 6px;text-align:right;white-space:nowrap}
th{background:#f2f2f2}td.text,th.text{text-align:left}
tr:target td{background:#fff3b0}
.scroll{overflow-x:auto;max-width:100%}
.runs a{font-size:0.85em;margin-right:3px}
.bad{color:#b00020;font-weight:bold}.ended{color:#b35c00;font-weight:bold}
figure{display:inline-block;margin:0.5em 1em 1em 0;vertical-align:top}
figcaption{font-size:0.85em;color:#444;max-width:680px}
svg text{font-family:system-ui,sans-serif}
</style>
</head>
<body>
<script>window.kvErrors=[];window.addEventListener('error',function(e){window.kvErrors.push(String(e.message))});</script>
)";
        s_ += "<h1>Study " + html(name) + "</h1>\n";
        definition(runs, failed, ended);
        plots();
        table();
        // Has to come after the plots and the table: it counts the svg elements present when it
        // runs, and data-ready then tells that the page has been built up to here.
        s_ += R"(<script>
(function(){var plots=document.querySelectorAll('svg.plot');
document.body.setAttribute('data-plots',String(plots.length));
document.body.setAttribute('data-ready','1');})();
</script>
</body>
</html>
)";
        // A member is not moved implicitly on return, so without std::move the whole page would be
        // copied.
        return std::move(s_);
    }

private:
    void definition(std::size_t runs, std::size_t failed, std::size_t ended) {
        s_ += "<h2>Definition</h2>\n<table id=\"definition\">\n";
        const auto row = [&](std::string_view name, const std::string& value) {
            s_ += "<tr><th class=\"text\">" + html(name) + "</th><td class=\"text\">" +
                  html(value) + "</td></tr>\n";
        };
        // The study's own file gives the options as they were set; without it only the swept keys
        // found in the runs' records can be listed.
        if (study_.study) {
            // The object is const, so operator[] cannot add a missing entry: "definition" must be
            // there.
            const nlohmann::ordered_json& d = (*study_.study)["definition"];
            // An absent key and a null both give an empty text, which the rows below take as not
            // set. Strings come without their JSON quotes; other values are shown as JSON, so a
            // number 5 reads 5.
            const auto text = [&](const char* key) {
                const auto it = d.find(key);
                if (it == d.end() || it->is_null()) return std::string();
                return it->is_string() ? it->get<std::string>() : it->dump();
            };
            row("scenario", text("scenario"));
            for (std::size_t k = 0; k < study_.keys.size(); ++k) {
                std::string values;
                for (const std::string& v : study_.levels[k]) values += (values.empty() ? "" : ", ") + v;
                row("--set " + study_.keys[k], values);
            }
            row("repeats per point", text("repeat"));
            row("--seed", text("seed").empty() ? "the scenario's seed" : text("seed"));
            if (!text("until").empty()) row("--until", text("until"));
            if (!text("wall_clock").empty()) row("--wall-clock", text("wall_clock"));
            if (!text("plugin").empty()) row("--plugin", text("plugin"));
            // Looked up at the top level of study.json, beside the definition and not within it.
            if (const auto v = study_.study->find("kestrelvox"); v != study_.study->end() && v->is_string())
                row("kestrelvox", v->get<std::string>());
        } else {
            row("study.json", "none: the runs were collected from their folders");
            for (std::size_t k = 0; k < study_.keys.size(); ++k) row("swept", study_.keys[k]);
        }
        row("points", std::to_string(points_.points.size()));
        // The first number counts the runs that belong to points, the second the rows of
        // summary.csv that had a valid run number.
        row("runs finished", std::to_string(runs) + " of " + std::to_string(study_.runs.size()) +
                                 " (" + std::to_string(failed) + " failed, " +
                                 std::to_string(ended) + " ended by a model)");
        s_ += "</table>\n<p>Tables: <a href=\"summary.csv\">summary.csv</a> (one row per run), "
              "<a href=\"points.csv\">points.csv</a> (one row per point), "
              "<a href=\"calls.csv\">calls.csv</a> (every call), "
              "<a href=\"gateways.csv\">gateways.csv</a> (every gateway's statistics). "
              "A mean is over the runs of the point that exited 0 or 3; ± is the half-width of its "
              "95 % confidence interval (Student's t, runs − 1 degrees of freedom).</p>\n";
    }

    // The index found here also selects the figure in StudyPoint::figures, which runs parallel to
    // this list.
    std::optional<std::size_t> figure_index(std::string_view name) const {
        for (std::size_t f = 0; f < points_.figures.size(); ++f) {
            if (points_.figures[f] == name) return f;
        }
        return std::nullopt;
    }

    // The swept keys whose values are all numbers, with more than one value.
    std::vector<std::size_t> numeric_keys() const {
        // A key returned here has a value that number_of() accepts at each point. plot() relies on
        // that when it dereferences number_of() without a test.
        std::vector<std::size_t> keys;
        for (std::size_t k = 0; k < points_.keys.size(); ++k) {
            std::vector<double> values;
            bool numeric = true;
            for (const StudyPoint& p : points_.points) {
                const std::optional<double> v = number_of(p.values[k]);
                // Compared as numbers, so "1" and "1.0" count as one value and do not make a key
                // worth plotting.
                if (!v) numeric = false;
                else if (std::find(values.begin(), values.end(), *v) == values.end()) values.push_back(*v);
            }
            if (numeric && values.size() > 1) keys.push_back(k);
        }
        return keys;
    }

    // Finds the usable keys and figures once, then draws every pair, with the figures of one key
    // next to each other.
    void plots() {
        const std::vector<std::size_t> keys = numeric_keys();
        std::vector<std::size_t> figures;
        for (const MainFigure& m : kMainFigures) {
            if (const auto f = figure_index(m.column)) figures.push_back(*f);
        }
        s_ += "<h2>Plots</h2>\n<div id=\"plots\">\n";
        // When both lists are empty, the message names the missing keys.
        if (keys.empty() || figures.empty()) {
            s_ += "<p>No plot: " +
                  std::string(keys.empty() ? "no swept key has two or more numeric values"
                                           : "the study has none of the main figures") +
                  ".</p>\n";
        }
        for (const std::size_t key : keys) {
            for (const std::size_t figure : figures) plot(key, figure);
        }
        s_ += "</div>\n";
    }

    // The label of a point's other swept values ("link.*.jitter=0.002, star.gateways=10").
    std::string others_of(const StudyPoint& p, std::size_t key) const {
        // Besides being shown, this text identifies a line: plot() puts points with equal labels
        // on the same line. It is empty when the plotted key is the only swept one.
        std::string label;
        for (std::size_t k = 0; k < points_.keys.size(); ++k) {
            if (k == key) continue;
            label += (label.empty() ? "" : ", ") + points_.keys[k] + "=" + p.values[k];
        }
        return label;
    }

    // Draws one figure against one key. A first pass over the points finds the ranges and groups
    // the points into lines; the lines, the crosses for missing values and the legend follow. KEY
    // must come from numeric_keys() and FIGURE from the main figures, or the dereferences below
    // fail.
    void plot(std::size_t key, std::size_t figure) {
        const MainFigure* main = nullptr;
        for (const MainFigure& m : kMainFigures) {
            if (m.column == points_.figures[figure]) main = &m;
        }
        // The lines: one per combination of the other keys, in sweep order.
        struct Line {
            std::string label;
            std::vector<std::size_t> points;  // sorted by x
        };
        // New lines are added at the end, so their order, and with it their colours, follows the
        // first point with a value in each.
        std::vector<Line> lines;
        Range x, y;
        // Two flags, because x takes in each point while y waits for the first finite mean.
        bool any = false, first_x = true;
        std::vector<std::size_t> runs_per_point;
        for (std::size_t i = 0; i < points_.points.size(); ++i) {
            const StudyPoint& p = points_.points[i];
            const double px = *number_of(p.values[key]);
            // Done before the test of the mean, so that points without a value lie within the x
            // axis and their crosses can be drawn.
            x.low = first_x ? px : std::min(x.low, px);
            x.high = first_x ? px : std::max(x.high, px);
            first_x = false;
            const PointFigure& f = p.figures[figure];
            // Such a point opens no line either; a combination without any value has no legend
            // entry.
            if (!std::isfinite(f.mean)) continue;
            // The y range includes the ends of the error bars; without an interval the mean alone
            // counts.
            const double half = std::isfinite(f.ci95) ? f.ci95 : 0.0;
            y.low = any ? std::min(y.low, f.mean - half) : f.mean - half;
            y.high = any ? std::max(y.high, f.mean + half) : f.mean + half;
            any = true;
            runs_per_point.push_back(p.runs.size());
            const std::string label = others_of(p, key);
            auto line = std::find_if(lines.begin(), lines.end(),
                                     [&](const Line& l) { return l.label == label; });
            if (line == lines.end()) {
                lines.push_back(Line{label, {}});
                line = lines.end() - 1;
            }
            line->points.push_back(i);
        }
        // Writes no figure at all when no point has a mean. Past this line runs_per_point has at
        // least one entry, which the calls of front() need.
        if (!any) return;
        for (Line& line : lines) {
            // Sorts by number, since as text "10" would come before "9". Points with equal x keep
            // their sweep order.
            std::stable_sort(line.points.begin(), line.points.end(), [&](std::size_t a, std::size_t b) {
                return *number_of(points_.points[a].values[key]) <
                       *number_of(points_.points[b].values[key]);
            });
        }
        x.widen();
        y.widen();
        // Looks only at the points that have a mean, as these are the ones labelled with a run
        // count.
        const bool same_runs = std::all_of(runs_per_point.begin(), runs_per_point.end(),
                                           [&](std::size_t n) { return n == runs_per_point.front(); });

        constexpr double kWidth = 680, kHeight = 380, kLeft = 70, kRight = 20, kTop = 30;
        // 16 units for each line's legend entry and 14 for each of up to four marks below them.
        // The loops at the end advance ly by the same 16 and 14, so the numbers must change
        // together.
        const double legend_height = 16.0 * static_cast<double>(lines.size()) + 14.0 * 4;
        const double bottom = 50 + legend_height;
        const double total = kHeight + legend_height;
        const double plot_w = kWidth - kLeft - kRight;
        // The legend height cancels out, so the plotting area stays 300 high. With 3 lines it is
        // 48 + 56 = 104, the total 484 and bottom 154, and 484 - 30 - 154 = 300.
        const double plot_h = total - kTop - bottom;
        const auto sx = [&](double v) { return kLeft + (v - x.low) / (x.high - x.low) * plot_w; };
        // Turned over, because y grows downwards in SVG: y.high lands at 30, the top of the frame,
        // and y.low at 330.
        const auto sy = [&](double v) { return kTop + (y.high - v) / (y.high - y.low) * plot_h; };
        const std::string& key_name = points_.keys[key];
        const std::string x_unit = unit_of_key(key_name);
        const std::string y_label = std::string(main->title) + " (" + std::string(main->unit) + ")";
        const std::string x_label = key_name + (x_unit.empty() ? "" : " (" + x_unit + ")");

        s_ += "<figure>\n<svg class=\"plot\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
              coordinate(kWidth) + "\" height=\"" + coordinate(total) + "\" data-key=\"" +
              html(key_name) + "\" data-figure=\"" + html(main->column) + "\" data-lines=\"" +
              std::to_string(lines.size()) + "\" role=\"img\" aria-label=\"" + html(y_label) +
              " against " + html(x_label) + "\">\n";
        s_ += "<text x=\"" + coordinate(kLeft) + "\" y=\"18\" font-size=\"14\" font-weight=\"bold\">" +
              html(main->title) + " against " + html(key_name) + "</text>\n";
        // Axes, grid and tick labels.
        s_ += "<rect x=\"" + coordinate(kLeft) + "\" y=\"" + coordinate(kTop) + "\" width=\"" +
              coordinate(plot_w) + "\" height=\"" + coordinate(plot_h) +
              "\" fill=\"none\" stroke=\"#888\"/>\n";
        // A grid line across the frame for each tick; the 4 added to the label's y lowers its
        // baseline so that the text is centred on the line.
        for (const double t : ticks_of(y.low, y.high)) {
            s_ += "<line x1=\"" + coordinate(kLeft) + "\" x2=\"" + coordinate(kLeft + plot_w) +
                  "\" y1=\"" + coordinate(sy(t)) + "\" y2=\"" + coordinate(sy(t)) +
                  "\" stroke=\"#eee\"/><text x=\"" + coordinate(kLeft - 6) + "\" y=\"" +
                  coordinate(sy(t) + 4) + "\" font-size=\"11\" text-anchor=\"end\">" + number(t) +
                  "</text>\n";
        }
        // One fractional value, such as 2.5 among 1 and 4, allows fractional ticks. Points without
        // a mean count too, as they share the axis.
        bool whole = true;
        for (const StudyPoint& p : points_.points) {
            const double v = *number_of(p.values[key]);
            whole = whole && v == std::floor(v);
        }
        for (const double t : ticks_of(x.low, x.high, whole)) {
            s_ += "<line x1=\"" + coordinate(sx(t)) + "\" x2=\"" + coordinate(sx(t)) + "\" y1=\"" +
                  coordinate(kTop + plot_h) + "\" y2=\"" + coordinate(kTop + plot_h + 5) +
                  "\" stroke=\"#888\"/><text x=\"" + coordinate(sx(t)) + "\" y=\"" +
                  coordinate(kTop + plot_h + 18) + "\" font-size=\"11\" text-anchor=\"middle\">" +
                  number(t) + "</text>\n";
        }
        s_ += "<text class=\"x-label\" x=\"" + coordinate(kLeft + plot_w / 2) + "\" y=\"" +
              coordinate(kTop + plot_h + 36) + "\" font-size=\"12\" text-anchor=\"middle\">" +
              html(x_label) + "</text>\n";
        // The rotation is about the translated origin, so the text reads upwards and is centred on
        // the frame's height.
        s_ += "<text class=\"y-label\" transform=\"translate(16," + coordinate(kTop + plot_h / 2) +
              ") rotate(-90)\" font-size=\"12\" text-anchor=\"middle\">" + html(y_label) +
              "</text>\n";
        // The lines, their error bars and their points.
        bool marked_failed = false, marked_ended = false;
        for (std::size_t l = 0; l < lines.size(); ++l) {
            const Line& line = lines[l];
            // With eight colours, the ninth line takes the first colour again, and the dash below
            // tells the two apart.
            const std::string colour = kColours[l % std::size(kColours)];
            const std::string dash = l < std::size(kColours) ? "" : " stroke-dasharray=\"6 3\"";
            std::string path;
            for (const std::size_t i : line.points) {
                const StudyPoint& p = points_.points[i];
                // The first point gives "M x y" and later ones " L x y". A line of one point draws
                // no stroke and shows only its circle. Points without a mean are not in the list,
                // so the path joins their neighbours directly.
                path += (path.empty() ? "M" : " L") + coordinate(sx(*number_of(p.values[key]))) +
                        " " + coordinate(sy(p.figures[figure].mean));
            }
            s_ += "<g class=\"series\" data-label=\"" + html(line.label) + "\">\n<path d=\"" + path +
                  "\" fill=\"none\" stroke=\"" + colour + "\" stroke-width=\"1.5\"" + dash + "/>\n";
            for (const std::size_t i : line.points) {
                const StudyPoint& p = points_.points[i];
                const PointFigure& f = p.figures[figure];
                const double px = sx(*number_of(p.values[key]));
                const double py = sy(f.mean);
                // Becomes the SVG title element, which browsers show as a tooltip. The digits, 6
                // for the mean and 3 for the interval, match those in the table.
                std::string title = key_name + " = " + p.values[key];
                if (!line.label.empty()) title += "; " + line.label;
                title += "\n" + std::string(main->column) + " = " + number(f.mean, 6) +
                         (std::isfinite(f.ci95) ? " ± " + number(f.ci95, 3) : "") + "\n" +
                         std::to_string(p.runs.size()) + " runs, " + std::to_string(f.n) +
                         " with a value, " + std::to_string(p.failed) + " failed, " +
                         std::to_string(p.ended_by_model) + " ended by a model";
                // The index into points_.points is the same one that table() writes as the row's
                // id, so both must go through the list unchanged.
                s_ += "<a class=\"point\" href=\"#point-" + std::to_string(i) + "\" data-runs=\"" +
                      std::to_string(p.runs.size()) + "\" data-failed=\"" +
                      std::to_string(p.failed) + "\" data-ended=\"" +
                      std::to_string(p.ended_by_model) + "\"><title>" + html(title) + "</title>";
                // Without a finite interval the point has no bar, rather than one of zero length.
                if (std::isfinite(f.ci95)) {
                    const double top = sy(f.mean + f.ci95), low = sy(f.mean - f.ci95);
                    s_ += "<line class=\"ci\" x1=\"" + coordinate(px) + "\" x2=\"" + coordinate(px) +
                          "\" y1=\"" + coordinate(top) + "\" y2=\"" + coordinate(low) +
                          "\" stroke=\"" + colour + "\"/>";
                    for (const double end : {top, low}) {
                        s_ += "<line x1=\"" + coordinate(px - 4) + "\" x2=\"" + coordinate(px + 4) +
                              "\" y1=\"" + coordinate(end) + "\" y2=\"" + coordinate(end) +
                              "\" stroke=\"" + colour + "\"/>";
                    }
                }
                // Drawn after the bar so that the circle lies over it.
                s_ += "<circle cx=\"" + coordinate(px) + "\" cy=\"" + coordinate(py) +
                      "\" r=\"3.5\" fill=\"" + colour + "\"/>";
                // The ring is wider than the circle and the square below is a separate shape, so a
                // point can carry both. The flags add the legend's explanation only when a mark
                // was used.
                if (p.failed > 0) {
                    marked_failed = true;
                    s_ += "<circle class=\"failed\" cx=\"" + coordinate(px) + "\" cy=\"" +
                          coordinate(py) + "\" r=\"8\" fill=\"none\" stroke=\"#b00020\" "
                          "stroke-width=\"2\"/>";
                }
                if (p.ended_by_model > 0) {
                    marked_ended = true;
                    s_ += "<rect class=\"model-ended\" x=\"" + coordinate(px - 6) + "\" y=\"" +
                          coordinate(py - 6) + "\" width=\"12\" height=\"12\" fill=\"none\" "
                          "stroke=\"#b35c00\" stroke-width=\"1.5\"/>";
                }
                // With equal counts the legend states the number once and the points stay
                // unlabelled.
                if (!same_runs) {
                    s_ += "<text x=\"" + coordinate(px + 6) + "\" y=\"" + coordinate(py + 14) +
                          "\" font-size=\"10\" fill=\"#555\">n=" + std::to_string(p.runs.size()) +
                          "</text>";
                }
                s_ += "</a>\n";
            }
            s_ += "</g>\n";
        }
        // Points without a value of the figure (every run failed, or none measured it): a cross
        // on the x axis, so that the gap in a line is explained.
        std::string missing;
        // Collected in a string of its own, because the group is written only if it has content
        // and the legend asks later whether there were any crosses.
        for (std::size_t i = 0; i < points_.points.size(); ++i) {
            const StudyPoint& p = points_.points[i];
            if (std::isfinite(p.figures[figure].mean)) continue;
            const double px = sx(*number_of(p.values[key]));
            // The cross spans 4 units each way, so its centre 6 above the axis keeps it just
            // inside the frame.
            const double py = kTop + plot_h - 6;
            std::string title = key_name + " = " + p.values[key];
            if (const std::string others = others_of(p, key); !others.empty()) title += "; " + others;
            title += "\nno value of " + std::string(main->column) + ": " +
                     std::to_string(p.runs.size()) + " runs, " + std::to_string(p.failed) +
                     " failed, " + std::to_string(p.ended_by_model) + " ended by a model";
            missing += "<a class=\"point no-value\" href=\"#point-" + std::to_string(i) +
                       "\"><title>" + html(title) + "</title><path d=\"M" + coordinate(px - 4) +
                       " " + coordinate(py - 4) + " l8 8 m0 -8 l-8 8\" stroke=\"#b00020\" "
                       "stroke-width=\"2\"/></a>\n";
        }
        if (!missing.empty()) s_ += "<g class=\"no-values\">\n" + missing + "</g>\n";
        // The legend, below the plot.
        double ly = kTop + plot_h + 56;
        for (std::size_t l = 0; l < lines.size(); ++l) {
            // Colour and dash must follow the same rule as in the loop that draws the lines, or
            // the legend would name the wrong ones.
            const std::string colour = kColours[l % std::size(kColours)];
            s_ += "<g class=\"legend\"><line x1=\"" + coordinate(kLeft) + "\" x2=\"" +
                  coordinate(kLeft + 24) + "\" y1=\"" + coordinate(ly - 4) + "\" y2=\"" +
                  coordinate(ly - 4) + "\" stroke=\"" + colour + "\" stroke-width=\"2\"" +
                  (l < std::size(kColours) ? "" : " stroke-dasharray=\"6 3\"") + "/><text x=\"" +
                  coordinate(kLeft + 30) + "\" y=\"" + coordinate(ly) + "\" font-size=\"11\">" +
                  html(lines[l].label.empty() ? "mean ± 95 % CI" : lines[l].label) + "</text></g>\n";
            ly += 16;
        }
        // The first mark is always there; the three after it depend on what was drawn, which makes
        // four at most.
        std::vector<std::string> marks{same_runs
                                           ? std::to_string(runs_per_point.front()) + " runs per point"
                                           : "n: the runs of the point"};
        if (marked_failed) marks.push_back("red ring: a run of the point failed");
        if (marked_ended) marks.push_back("orange square: a model ended a run of the point");
        if (!missing.empty()) marks.push_back("red cross on the axis: a point without a value");
        std::string caption;
        for (const std::string& mark : marks) {
            s_ += "<text class=\"marks\" x=\"" + coordinate(kLeft) + "\" y=\"" + coordinate(ly) +
                  "\" font-size=\"11\" fill=\"#444\">" + html(mark) + "</text>\n";
            ly += 14;
            caption += "; " + mark;
        }
        s_ += "</svg>\n<figcaption>" + html(main->column) + ": mean with its 95 % confidence "
              "interval" + html(caption) + ". A point links to its row of the table.</figcaption>\n"
              "</figure>\n";
    }

    // Gives a row to each point, also those without a value in any plot, so the links from circles
    // and crosses have their target.
    void table() {
        s_ += "<h2>Points</h2>\n<div class=\"scroll\">\n<table id=\"points\">\n<thead><tr>";
        for (const std::string& key : points_.keys) s_ += "<th class=\"text\">" + html(key) + "</th>";
        s_ += "<th>runs</th><th>failed</th><th>ended by a model</th>";
        for (const std::string& f : points_.figures) s_ += "<th>" + html(f) + "</th>";
        s_ += "</tr></thead>\n<tbody>\n";
        for (std::size_t i = 0; i < points_.points.size(); ++i) {
            const StudyPoint& p = points_.points[i];
            s_ += "<tr id=\"point-" + std::to_string(i) + "\">";
            for (const std::string& v : p.values) s_ += "<td class=\"text\">" + html(v) + "</td>";
            s_ += "<td class=\"text\">" + std::to_string(p.runs.size()) + " <span class=\"runs\">";
            // The links are relative and resolve to the run folders beside the report, so the
            // study folder can be moved as a whole.
            for (const int run : p.runs) {
                s_ += "<a href=\"run-" + std::to_string(run) + "/\">run-" + std::to_string(run) +
                      "</a>";
            }
            // The std::string is needed because the choice yields a plain char pointer, which
            // cannot be added to the literal before it.
            s_ += "</span></td><td" + std::string(p.failed > 0 ? " class=\"bad\"" : "") + ">" +
                  std::to_string(p.failed) + "</td><td" +
                  std::string(p.ended_by_model > 0 ? " class=\"ended\"" : "") + ">" +
                  std::to_string(p.ended_by_model) + "</td>";
            for (const PointFigure& f : p.figures) {
                // A mean that is not finite leaves the cell blank.
                s_ += "<td>" + number(f.mean, 6) +
                      (std::isfinite(f.ci95) ? " ± " + number(f.ci95, 3) : "") + "</td>";
            }
            s_ += "</tr>\n";
        }
        s_ += "</tbody>\n</table>\n</div>\n";
    }

    const StudyRuns& study_;
    const PointTable& points_;
    std::string s_;
};

}  // namespace

std::string study_report_html(const StudyRuns& study, const PointTable& points) {
    return ReportWriter(study, points).write();
}

}  // namespace kv
