// The shipped voice-loss study, in small: its means per point agree with the E-model for G.711
// with concealment, evaluated on its own, within their 95 % confidence intervals.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>

#include "report/emodel.h"
#include "study/csv_table.h"
#include "tests/support/runner.h"

namespace {

class ExampleStudy : public kvtest::TempDirTest {};

TEST_F(ExampleStudy, VoiceLossMeansAgreeWithTheEModelWithinTheirConfidenceIntervals) {
    // Three of the study's six loss values and five of its twenty seeds.
    const kvtest::Outcome o =
        run("sweep '" + (kvtest::kSourceDir / "scenarios/study-voice-loss.toml").string() +
            "' --set link.*.impairs=voice --set link.*.loss_ab=0.01,0.05,0.2 --repeat 5 "
            "--wall-clock 2010-12-10T11:34:12 --out study");
    ASSERT_EQ(o.status, 0) << o.err;
    const std::optional<kv::CsvTable> points = kv::read_csv_file(path("study/points.csv"));
    ASSERT_TRUE(points);
    ASSERT_EQ(points->rows.size(), 3u);
    const auto cell = [&](std::size_t row, const std::string& column) {
        for (std::size_t c = 0; c < points->header.size(); ++c)
            if (points->header[c] == column) return std::stod(points->rows[row][c]);
        ADD_FAILURE() << "no column " << column;
        return std::nan("");
    };
    // The figures the E-model is quoted with for these losses (G.711, concealment, random loss).
    const std::map<double, std::pair<double, double>> quoted = {
        {0.01, {4.25, 4.33}}, {0.05, {3.8, 3.9}}, {0.2, {2.55, 2.65}}};
    for (std::size_t row = 0; row < 3; ++row) {
        const double loss = cell(row, "link.*.loss_ab");
        SCOPED_TRACE(loss);
        EXPECT_EQ(cell(row, "runs"), 5);
        EXPECT_EQ(cell(row, "calls_connected"), 10);  // the loss never reaches the calls' set-up
        // The voice lost what the links were told to lose, within its interval.
        EXPECT_NEAR(cell(row, "loss_mean_pct"), 100 * loss, 3 * cell(row, "loss_mean_pct_ci95"));
        // The E-model at the swept loss plus the packets the jitter buffer discarded as late, and
        // the mouth-to-ear delay of the measured network delay and 20 ms of packetisation.
        const double ppl = 100 * loss + cell(row, "discard_mean_pct");
        const double d = cell(row, "delay_mean_ms") + 20.0;
        const double expected =
            kv::report::emodel::mos_of_r(kv::report::emodel::r_factor(d, ppl));
        const double mean = cell(row, "mos_stream_mean");
        const double half_width = cell(row, "mos_stream_mean_ci95");
        EXPECT_GT(half_width, 0.0);
        EXPECT_LE(std::fabs(mean - expected), half_width)
            << "mean " << mean << " ± " << half_width << ", E-model " << expected;
        EXPECT_GE(mean, quoted.at(loss).first);
        EXPECT_LE(mean, quoted.at(loss).second);
        // A call's MOS is its worse direction's: below the streams' mean.
        EXPECT_LT(cell(row, "mos_mean"), mean);
    }
}

}  // namespace
