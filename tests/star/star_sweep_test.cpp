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

// Several stars in one scenario: each star's calls connect through its own controller and hub,
// with its gateways in its own subnet, and the first star is the single star's network renamed.
TEST(StarGenerator, IndependentStarsEachConnectTheirCalls) {
    const fs::path dir =
        fs::temp_directory_path() / ("kv-stars-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path scenario = dir / "stars.toml";
    const fs::path out = dir / "out.txt";
    const fs::path err = dir / "err.txt";
    ASSERT_EQ(run("'" + kBinary.string() + "' scenario star --stars 3 --gateways 5 --call-length 1 >'" +
                  scenario.string() + "'"),
              0);
    ASSERT_EQ(run("'" + kBinary.string() + "' run '" + scenario.string() + "' --quiet >'" +
                  out.string() + "' 2>'" + err.string() + "'"),
              0)
        << read_file(err);
    const std::map<std::string, Counts> replies = subtract_replies(read_file(out));
    EXPECT_EQ(replies.size(), 3u * 4u);
    for (int star = 0; star < 3; ++star) {
        for (int octet = 2; octet <= 5; ++octet) {
            const std::string address =
                "10.0." + std::to_string(star) + "." + std::to_string(octet);
            const auto it = replies.find(address);
            ASSERT_NE(it, replies.end()) << address << " sent no Subtract reply";
            EXPECT_EQ(it->second.replies, 1) << address;
            EXPECT_GT(it->second.ps, 0) << address;
            EXPECT_GT(it->second.pr, 0) << address;
        }
    }
    const std::string text = read_file(scenario);
    for (const char* part : {"name = \"s01-mgc\"", "name = \"s03-hub\"", "name = \"s02-gw-006\"",
                             "\"MGC IP Address\" = \"10.0.2.1\"", "b = \"s03-hub\""}) {
        EXPECT_NE(text.find(part), std::string::npos) << part;
    }
    fs::remove_all(dir);
}

// The generator writes its calls as [[call]] entries; the same network with the user attributes
// written by hand runs the same events and prints the same trace.
TEST(StarGenerator, CallsGiveTheFingerprintOfHandWrittenHookTimes) {
    const fs::path dir = fs::temp_directory_path() / ("kv-star-calls-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path generated = dir / "star.toml";
    ASSERT_EQ(run("'" + kBinary.string() + "' scenario star --gateways 5 >'" + generated.string() + "'"), 0);
    ASSERT_NE(read_file(generated).find("[[call]]"), std::string::npos);
    std::string outputs[2];
    std::string fingerprints[2];
    const fs::path scenarios[2] = {generated, fs::path(KV_SOURCE_DIR) / "tests/star/star-5-raw-hooks.toml"};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(run("'" + kBinary.string() + "' run '" + scenarios[i].string() +
                      "' --quiet --fingerprint --wall-clock 2010-12-10T11:34:12 >'" +
                      (dir / "out.txt").string() + "' 2>'" +
                      (dir / "err.txt").string() + "'"),
                  0);
        outputs[i] = read_file(dir / "out.txt");
        fingerprints[i] = read_file(dir / "err.txt");
    }
    EXPECT_NE(fingerprints[0].find("fingerprint: "), std::string::npos);
    EXPECT_EQ(fingerprints[0], fingerprints[1]);
    EXPECT_TRUE(outputs[0] == outputs[1]) << "the two runs print different traces";
    fs::remove_all(dir);
}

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
        {"--gateways 4 --stars 0", 1, "--stars must be from 1 to 256"},
        {"--gateways 4 --stars 257", 1, "--stars must be from 1 to 256"},
        {"--gateways 4 --tick 0", 1, "--tick must be a finite number of seconds, more than 0, not 0"},
        {"--gateways 4 --tick nan", 1, "--tick must be a finite number of seconds, more than 0, not nan"},
        {"--gateways 4 --call-length -1", 1, "--call-length must be a finite number of seconds, 0 or more, not -1"},
        // A 1401-bit voice packet per 20 ms tick needs more than 64 kbit/s on every link.
        {"--gateways 4 --data-rate 64000", 1, "give at least 140100 bits/s or a --tick of at least 0.04378125 s"},
        {"--gateways 4 --data-rate 140100", 0, ""},
        // Tick counts must fit: the largest value that does is named.
        {"--gateways 254 --call-length 3000000000", 1,
         "--call-length 3e+09 does not fit: the last tick would be 150000002287, beyond the "
         "largest tick count 2147483647; the largest --call-length with these options is "
         "42949627.18 (or give a longer --tick)"},
        {"--gateways 254 --call-length 42949627.18", 0, ""},
        {"--gateways 4 --link-delay 1e9", 1, "the largest --link-delay with these options is "},
        {"--gateways 4 --tick 1e-9 --data-rate 1e13", 1,
         "the largest --call-length with these options is 1.902001585 "},
        {"--gateways 4 --tick inf", 1, "--tick must be a finite number of seconds, more than 0, not inf"},
        {"--gateways 4 --data-rate inf", 1, "--data-rate must be a finite number of bits/s, more than 0, not inf"},
        {"--gateways 4 --duration inf", 1, "--duration must be a finite number of seconds, 0 or more, not inf"},
        // The largest star and the largest number of stars whose text run and check still read.
        {"--gateways 254", 0, ""},
        {"--gateways 254 --stars 174", 0, ""},
        {"--gateways 254 --stars 175", 1,
         "--gateways 254 --stars 175 make a scenario of 16792919 bytes, more than the 16 MiB that "
         "run and check read: give at most --stars 174 with --gateways 254, or at most --gateways "
         "253 with --stars 175"},
        {"--gateways 253 --stars 175", 0, ""},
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
        EXPECT_LE(fs::file_size(dir / "out.txt"), std::uintmax_t{16} << 20);  // run reads it
    }
    // The largest single star is a scenario that check takes as it stands.
    ASSERT_EQ(run("'" + kBinary.string() + "' scenario star --gateways 254 >'" +
                  (dir / "star.toml").string() + "' && '" + kBinary.string() + "' check '" +
                  (dir / "star.toml").string() + "' --no-run 2>'" + (dir / "err.txt").string() +
                  "'"),
              0);
    EXPECT_NE(read_file(dir / "err.txt").find("256 nodes, 255 links, 0 errors"), std::string::npos)
        << read_file(dir / "err.txt");
    fs::remove_all(dir);
}

}  // namespace
