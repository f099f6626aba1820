// The fuzz targets' call network reaches its phases, and every kept fuzz input replays cleanly.
//
// The sanitizer build runs the same replays under AddressSanitizer and UndefinedBehaviorSanitizer,
// so an input that once read past the end of a text fails here again if the fault comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/call_network.h"
#include "fuzz/fuzz_entries.h"
#include "mg/megaco_mg_node.h"

namespace {

namespace fs = std::filesystem;
using kv::fuzz::CallPhase;

// The cast is unchecked, so the letter must name a gateway of the network. The reference is to the
// live block, so the checks see its state as of the last run_until.
MG_StateBlock& gateway_block(kv::fuzz::CallNetwork& net, char which) {
    return *static_cast<MG_StateBlock*>(net.driver().state_block(net.gateway(which)));
}

int mode(kv::fuzz::CallNetwork& net, char which) {
    return gateway_block(net, which)
        .MG_Info.TRTermination.MediaDescriptor.LocalControlDesc.StreamModeKey;
}

// s indexes the array without a bounds check. The tests take 1 as signal on and 0 as off.
int signal(kv::fuzz::CallNetwork& net, char which, int s) {
    return gateway_block(net, which).MG_Info.ATTermination.SignalDescriptor.SignalTypeRequestIdNum[s];
}

TEST(FuzzCallNetwork, ReachesEachPhaseWithoutEndingTheRun) {
    kv::fuzz::CallNetwork net;
    // Holds back what is printed during the run. GoogleTest allows one capture of stdout at a
    // time, so GetCapturedStdout must end it before another test starts its own.
    testing::internal::CaptureStdout();
    // One network is carried through the phases, so the times have to rise from one check to the
    // next.
    net.run_until(kv::fuzz::phase_time(CallPhase::Registered));
    EXPECT_EQ(gateway_block(net, 'c').MG_Status, MG_RegisterState);
    EXPECT_EQ(mode(net, 'a'), MEGACO_InactiveModeKey);

    net.run_until(kv::fuzz::phase_time(CallPhase::Ringing));
    EXPECT_EQ(signal(net, 'b', MEGACO_CgRt), 1);
    EXPECT_EQ(signal(net, 'a', MEGACO_CgRt), 1);  // ring-back

    net.run_until(kv::fuzz::phase_time(CallPhase::Connected));
    EXPECT_EQ(gateway_block(net, 'a').MG_Status, MG_ConnectState);
    EXPECT_EQ(mode(net, 'b'), MEGACO_SendRecvModeKey);
    EXPECT_EQ(signal(net, 'b', MEGACO_CgRt), 0);

    net.run_until(kv::fuzz::phase_time(CallPhase::TwoLines));
    EXPECT_EQ(mode(net, 'a'), MEGACO_SendRecvModeKey);
    EXPECT_EQ(signal(net, 'a', MEGACO_CgRt), 1);  // call-waiting tone for gw-c
    EXPECT_EQ(signal(net, 'c', MEGACO_CgRt), 1);

    net.run_until(50.0);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(net.ended());
    EXPECT_EQ(gateway_block(net, 'a').MG_Status, MG_RegisterState);  // released after on-hook
}

// What a network did after a text reached it: every packet routed (time, ends, text) and the
// end lines.
struct Aftermath {
    std::vector<std::string> packets;
    std::vector<std::string> end_lines;
    bool ended = false;
    bool operator==(const Aftermath&) const = default;
};

// routed must be the vector that the observer of net writes to. It is cleared first because the
// observer has also recorded the packets of the lead-up. The end lines and the ended flag come
// from the network itself, so a rollback has to restore them too.
Aftermath inject_and_run(kv::fuzz::CallNetwork& net, std::vector<std::string>& routed,
                         std::string_view address, std::string_view text) {
    routed.clear();
    net.inject(address, text);
    net.run_until(net.now() + 3.0);
    return Aftermath{routed, net.driver().end_lines(), net.ended()};
}

std::vector<fs::path> inputs_of(const std::string& target);

TEST(FuzzCallNetwork, RollbackBringsBackThePhaseAsAFreshRunReachesIt) {
    // Texts the controller reads in every phase (from the kept corpus), after a text that ends
    // the run, on a network rolled back to its checkpoint and on a fresh one.
    std::vector<std::string> texts;
    for (const fs::path& file : inputs_of("controller")) {
        std::ifstream in(file, std::ios::binary);
        std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // The first byte of a kept input is left out of the text, so an input needs at least two
        // bytes. inputs_of sorts by path, so the same six are taken on each run, those under
        // corpus ahead of those under regressions.
        if (bytes.size() > 1 && texts.size() < 6) texts.push_back(bytes.substr(1));
    }
    // Without texts the loop below would compare nothing. The check stands before the capture,
    // since a return after it would leave the capture open.
    ASSERT_FALSE(texts.empty());
    testing::internal::CaptureStdout();
    int runs_with_packets = 0;
    const auto observe = [](kv::fuzz::CallNetwork& net, std::vector<std::string>& routed) {
        // std::to_string writes the time with six decimals, so times that differ by less than that
        // can compare equal.
        net.observe([&routed](const kv::SentPacket& p, int from, int to) {
            routed.push_back(std::to_string(p.time) + " " + std::to_string(from) + ">" +
                             std::to_string(to) + " " + p.format + "/" + p.inner_format + " " +
                             p.text);
        });
    };
    for (int phase = 0; phase < kv::fuzz::kCallPhases; ++phase) {
        for (const bool in_flight : {false, true}) {
            SCOPED_TRACE(std::to_string(phase) + (in_flight ? " in flight" : ""));
            const double at = kv::fuzz::phase_time(static_cast<CallPhase>(phase), in_flight);
            kv::fuzz::CallNetwork prepared;
            std::vector<std::string> routed;
            observe(prepared, routed);
            prepared.run_until(at);
            prepared.checkpoint();
            // This text ends the run, so the first rollback has to revive a network that had
            // stopped. Each later one undoes the text before it, back to the same checkpoint.
            EXPECT_TRUE(inject_and_run(prepared, routed, "10.0.0.1", "hello").ended);
            for (const std::string& text : texts) {
                prepared.rollback();
                const Aftermath again = inject_and_run(prepared, routed, "10.0.0.1", text);
                kv::fuzz::CallNetwork fresh;
                std::vector<std::string> fresh_routed;
                observe(fresh, fresh_routed);
                fresh.run_until(at);
                const Aftermath expected = inject_and_run(fresh, fresh_routed, "10.0.0.1", text);
                EXPECT_EQ(again, expected) << text;
                // Two empty packet lists also compare equal, so runs that routed something are
                // counted, and at least one is required at the end.
                runs_with_packets += expected.packets.empty() ? 0 : 1;
            }
        }
    }
    testing::internal::GetCapturedStdout();
    EXPECT_GT(runs_with_packets, 0);
}

std::vector<fs::path> inputs_of(const std::string& target) {
    std::vector<fs::path> files;
    for (const char* kind : {"regressions", "corpus"}) {
        const fs::path dir = fs::path(KV_SOURCE_DIR) / "fuzz" / kind / target;
        // A target may lack one of the two folders, and directory_iterator would throw on a
        // missing one.
        if (fs::is_directory(dir)) {
            for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
                if (e.is_regular_file()) {
                    files.push_back(e.path());
                }
            }
        }
    }
    // Directory iteration has no fixed order; sorting makes the replay order and the choice of the
    // first six texts repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

class FuzzReplay : public testing::TestWithParam<const char*> {};

TEST_P(FuzzReplay, EveryKeptInputRunsToANormalEnd) {
    const kv::fuzz::Entry entry = kv::fuzz::entry_named(GetParam());
    ASSERT_NE(entry, nullptr);
    const std::vector<fs::path> files = inputs_of(GetParam());
    // Without this check a target with no inputs would pass with nothing replayed.
    EXPECT_FALSE(files.empty()) << "no corpus for " << GetParam();
    testing::internal::CaptureStdout();
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.string());
        std::ifstream in(file, std::ios::binary);
        // An exact-size heap copy, as libFuzzer hands its inputs.
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                              std::istreambuf_iterator<char>()};
        EXPECT_EQ(entry(bytes.data(), bytes.size()), 0);
    }
    testing::internal::GetCapturedStdout();
}

// Each name is used both to look up the entry and as the folder of kept inputs, so a new target
// needs both and at least one input. It also ends the test's name, where GoogleTest takes letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay,
                         testing::Values("controller", "gateway", "address", "scenario"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
