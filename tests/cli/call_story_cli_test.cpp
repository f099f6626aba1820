// Calls written as stories through the runner: each run resolves its own plan (same plan, same
// run, byte for byte), `check --explain` shows it, and a plan that cannot be met is status 1 with
// the call's line, in the run record too.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/runner.h"

namespace {

const std::string kStory = "'" KV_SOURCE_DIR "/scenarios/study-story.toml'";
const std::string kClock = " --wall-clock 2010-12-10T11:34:12";

using kvtest::read_file;

class CallStoryRunner : public kvtest::TempDirTest {};

TEST_F(CallStoryRunner, EachRunResolvesItsPlanAndRepeatsByteForByte) {
    const std::string args =
        "run " + kStory + kClock + " --quiet --fingerprint --set 'link.*.delay=0.1' --calls ";
    const kvtest::Outcome first = run(args + "first.csv");
    const kvtest::Outcome again = run(args + "again.csv");
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, again.out);
    EXPECT_EQ(first.err, again.err);  // the fingerprint
    EXPECT_EQ(read_file(path("first.csv")), read_file(path("again.csv")));
    // Another seed's run, under voice loss, is resolved with its own draws.
    const kvtest::Outcome lossy =
        run("run " + kStory + kClock +
            " --quiet --seed 3 --set 'link.*.loss=0.05' --set 'link.*.impairs=voice'");
    EXPECT_EQ(lossy.status, 0) << lossy.err;

    const kvtest::Outcome explained =
        run("check --explain --no-run " + kStory + kClock + " --set 'link.*.delay=0.1'");
    ASSERT_EQ(explained.status, 0) << explained.err;
    EXPECT_NE(explained.out.find("# answer_after = 2 s after the ringing reached gw-b at t="),
              std::string::npos)
        << explained.out;
    // --set call.N.KEY reaches the call: a later hang-up, a later tick.
    const kvtest::Outcome longer = run("check --explain --no-run " + kStory + kClock +
                                       " --set 'link.*.delay=0.1' --set call.1.hang_up_after=56");
    EXPECT_NE(longer.out.find("# hang_up_after = 56 s after the call was connected"),
              std::string::npos)
        << longer.out;
}

TEST_F(CallStoryRunner, APlanThatCannotBeMetIsStatusOneWithTheCallsLine) {
    const std::string unmet = " --set link.gw-b-hub.loss=1 --set link.gw-b-hub.impairs=signalling";
    const kvtest::Outcome o = run("run " + kStory + kClock + unmet + " --run-json run.json");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");  // nothing ran: the dry runs are quiet
    const std::string line =
        "study-story.toml:91: call 1 (gw-a to gw-b): answer_after = 2 s cannot be planned: the "
        "ringing never reached the callee";
    EXPECT_NE(o.err.find(line), std::string::npos) << o.err;
    const std::string record = read_file(path("run.json"));
    EXPECT_NE(record.find("\"exit_status\": 1"), std::string::npos) << record;
    EXPECT_NE(record.find(line), std::string::npos) << record;
    const kvtest::Outcome checked = run("check " + kStory + kClock + unmet);
    EXPECT_EQ(checked.status, 1);
    EXPECT_NE(checked.err.find(line), std::string::npos) << checked.err;
}

}  // namespace
