// The shipped gateway scenario, run end to end through the hub with a scripted controller.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway_fixture.h"
#include "scenario/scenario_loader.h"
#include "kernel/simulation.h"

namespace {

// Runs the shipped scenario file through a complete simulation with the gateway plugin, then
// checks the text printed on the way and the statistics left at the end. find_stat picks a summary
// by node and statistic name and returns null when there is none. Its pointer refers into the
// result, which must outlive it.
const kv::StatSummary* find_stat(const kv::RunResult& result, const std::string& node,
                                 const std::string& statistic) {
    for (const kv::StatSummary& s : result.statistics) {
        if (s.node == node && s.statistic == statistic) {
            return &s;
        }
    }
    return nullptr;
}

TEST(GatewayScenario, ScriptedCallStreamsVoiceAndReportsItInTheSubtractReply) {
    const kv::Scenario scenario =
        kv::load_scenario(std::string(KV_SOURCE_DIR) + "/scenarios/gateway-scripted.toml");
    kv::RunOptions options;
    options.plugin = kv::Driver::default_plugin_path();
    // Fixes the time stamp expected below: 11:34:12 is 41652 seconds after midnight, or 416520
    // tenths.
    options.wall_clock = mgtest::local_instant(2010, 12, 10, 11, 34, 12);
    testing::internal::CaptureStdout();
    const kv::RunResult result = kv::Simulation(scenario, options).run();
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_TRUE(result.end_lines.empty());
    EXPECT_NE(out.find(" mgc\nMEGACO/1 [10.0.0.1]:2944\nTransaction = 2 {\nContext = - {\n"
                       "Notify = ui {\nObservedEvents = 1 {\n20101210T416520:key/kd\n"),
              std::string::npos);
    EXPECT_NE(out.find(" mgc\nMEGACO/1 [10.0.0.1]:2944\nReply = 1009 {\nContext = 1 {\n"
                       "Subtract = at/hf,\nSubtract = tr {\nStatistics {\nrtp/ps=6,\nrtp/pr=6,\n"
                       "rtp/pl=0,\nrtp/jit=0,\nrtp/delay=2\n}\n}\n}\n}\n"),
              std::string::npos);
    for (const char* node : {"gw-a", "gw-b"}) {
        SCOPED_TRACE(node);
        const kv::StatSummary* tx = find_stat(result, node, "RTP Traffic Packet Tx");
        const kv::StatSummary* rx = find_stat(result, node, "RTP Traffic Packet Rx");
        ASSERT_NE(tx, nullptr);
        ASSERT_NE(rx, nullptr);
        // Matches rtp/ps=6 and rtp/pr=6 in the Subtract reply, tying the recorded statistics to
        // what the controller is told.
        EXPECT_EQ(tx->last, 6.0);
        EXPECT_EQ(rx->last, 6.0);
    }
    // Zero voice packets here shows that the streams ran between the gateways, not through the
    // controller.
    EXPECT_EQ(result.summary_lines,
              (std::vector<std::string>{
                  "script node \"mgc\" received 16 messages, 0 voice packets, 0 other packets"}));
}

}  // namespace
