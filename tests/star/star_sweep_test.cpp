// The star generator for every network size: each generated scenario runs to its end, every call
// connects, and both sides of every call report voice packets in both directions.
//
// The sweep of 2 to 254 gateways is split into interleaved slices (N = 2 + slice, 2 + slice +
// kSlices, ...) so that ctest can run the slices side by side; it carries the label "long".
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;

const fs::path kBinary = fs::path(KV_BINARY_DIR) / "kestrelvox";
constexpr int kSlices = 8;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int run(const std::string& command) {
    const int raw = std::system(command.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

int number_after(std::string_view text, std::size_t at) {
    int value = -1;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        value = (value < 0 ? 0 : value * 10) + (text[at] - '0');
    }
    return value;
}

// Packets sent and received, by gateway address, from every Subtract reply box the controller
// printed ("MEGACO/1 [10.0.0.7]:2944 ... Subtract = tr {\nStatistics {\nrtp/ps=N,\nrtp/pr=M,").
struct Counts {
    int replies = 0;
    int ps = -1;
    int pr = -1;
};

std::map<std::string, Counts> subtract_replies(const std::string& out) {
    std::map<std::string, Counts> by_address;
    constexpr std::string_view kStats = "Subtract = tr {\nStatistics {\nrtp/ps=";
    constexpr std::string_view kHead = "MEGACO/1 [";
    for (std::size_t at = out.find(kStats); at != std::string::npos;
         at = out.find(kStats, at + 1)) {
        const std::size_t head = out.rfind(kHead, at);
        if (head == std::string::npos) continue;
        const std::size_t close = out.find(']', head);
        Counts& c = by_address[out.substr(head + kHead.size(), close - head - kHead.size())];
        ++c.replies;
        c.ps = number_after(out, at + kStats.size());
        const std::size_t pr = out.find("rtp/pr=", at);
        c.pr = pr == std::string::npos ? -1 : number_after(out, pr + 7);
    }
    return by_address;
}

class StarSweep : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kv-star-" + std::to_string(::getpid()) + "-" + std::to_string(GetParam()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_P(StarSweep, EveryCallConnectsAndCarriesVoiceBothWays) {
    for (int n = 2 + GetParam(); n <= 254; n += kSlices) {
        SCOPED_TRACE("--gateways " + std::to_string(n));
        const fs::path scenario = dir_ / "star.toml";
        const fs::path out = dir_ / "out.txt";
        const fs::path err = dir_ / "err.txt";
        ASSERT_EQ(run("'" + kBinary.string() + "' scenario star --gateways " + std::to_string(n) +
                      " >'" + scenario.string() + "'"),
                  0);
        // Exit 0: no model ended the run, so no user action came while its event was unarmed.
        ASSERT_EQ(run("'" + kBinary.string() + "' run '" + scenario.string() + "' --quiet >'" +
                      out.string() + "' 2>'" + err.string() + "'"),
                  0)
            << read_file(err);
        EXPECT_EQ(read_file(err), "");
        // Voice flows only between connected parties, so a Subtract reply with packets sent and
        // received from each of the 2 * (n / 2) paired gateways means every call connected.
        const std::map<std::string, Counts> replies = subtract_replies(read_file(out));
        EXPECT_EQ(replies.size(), static_cast<std::size_t>(n / 2 * 2));
        for (int octet = 2; octet < 2 + n / 2 * 2; ++octet) {
            const std::string address = "10.0.0." + std::to_string(octet);
            const auto it = replies.find(address);
            ASSERT_NE(it, replies.end()) << address << " sent no Subtract reply";
            EXPECT_EQ(it->second.replies, 1) << address;
            EXPECT_GT(it->second.ps, 0) << address;
            EXPECT_GT(it->second.pr, 0) << address;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Slices, StarSweep, ::testing::Range(0, kSlices));

TEST(StarGenerator, RefusesOptionsItCannotLayOut) {
    const fs::path dir =
        fs::temp_directory_path() / ("kv-star-options-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    struct Case {
        const char* options;
        int status;
        const char* err_part;
    };
    const Case cases[] = {
        {"--gateways 1", 1, "--gateways must be from 2 to 254"},
        {"--gateways 255", 1, "--gateways must be from 2 to 254"},
        {"--gateways 4 --tick 0", 1, "--tick and --data-rate must be positive"},
        // A 1401-bit voice packet per 20 ms tick needs more than 64 kbit/s on every link.
        {"--gateways 4 --data-rate 64000", 1, "give at least 140100 bits/s or a longer --tick"},
        {"--gateways 4 --data-rate 140100", 0, ""},
        // Hook times count ticks in an int: counts beyond it are refused with the largest
        // option that fits (the ones named here), not converted out of range.
        {"--gateways 4 --link-delay 1e300", 1,
         "give at most --link-delay 193466.9925117333 at this --call-length"},
        {"--gateways 4 --link-delay 193466.9925117333", 0, ""},
        {"--gateways 4 --call-length 1e300", 1,
         "give at most --call-length 42949672.26 at this --link-delay"},
        {"--gateways 4 --call-length 42949672.26", 0, ""},
        {"--gateways 4 --link-delay 1e6 --call-length 1e8", 1,
         "give a shorter --link-delay and --call-length or a longer --tick"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const int status =
            run("'" + kBinary.string() + "' scenario star " + c.options + " >'" +
                (dir / "out.txt").string() + "' 2>'" + (dir / "err.txt").string() + "'");
        EXPECT_EQ(status, c.status);
        const std::string err = read_file(dir / "err.txt");
        EXPECT_NE(err.find(c.err_part), std::string::npos) << err;
        EXPECT_EQ(read_file(dir / "out.txt").empty(), c.status != 0);
    }
    fs::remove_all(dir);
}

}  // namespace
