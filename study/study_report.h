// The study report, OUT/report.html: one self-contained page that works offline (inline SVG
// and styles, one small inline script, nothing fetched): the study's definition, the table of
// points (mean ± 95 % confidence half-width of every figure), and for each swept key whose
// values are all numbers a plot of each main figure that the study has (call completion ratio,
// MOS, post-dial and setup delay, voice loss, 95th-percentile delay, jitter) against it: the
// means with their 95 % intervals as error bars, one line per combination of the other swept
// keys, a legend, axis units, the runs per point, and the points with failed or model-ended
// runs marked. Each point links to its row of the table, which links to its runs' folders.
#pragma once

#include <string>

#include "study/points.h"
#include "study/study_runs.h"

namespace kv {

std::string study_report_html(const StudyRuns& study, const PointTable& points);

}  // namespace kv
