// Golden traces: each case of tests/golden/cases.txt gives the same standard output, standard
// error and exit status as stored, byte for byte. After an intended change of output run
// `make golden` (scripts/regen-golden) and review the diff like code.
#include <cctype>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace {

struct GoldenCase {
    std::string name;
    std::string args;
};

// Shown by name in test listings (the default would print the object's bytes).
void PrintTo(const GoldenCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<GoldenCase> read_cases() {
    std::vector<GoldenCase> cases;
    std::ifstream in(e2e::kSourceDir / "tests" / "golden" / "cases.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        GoldenCase c;
        words >> c.name;
        std::getline(words >> std::ws, c.args);
        cases.push_back(c);
    }
    return cases;
}

// The first line where two texts differ, both versions shown, for a readable failure.
std::string first_difference(const std::string& expected, const std::string& actual) {
    std::istringstream e(expected);
    std::istringstream a(actual);
    std::string el;
    std::string al;
    for (int n = 1;; ++n) {
        const bool more_e = static_cast<bool>(std::getline(e, el));
        const bool more_a = static_cast<bool>(std::getline(a, al));
        if (!more_e && !more_a) return "the texts differ only in their last line feed";
        if (!more_e || !more_a || el != al) {
            return "line " + std::to_string(n) + ":\n  stored: " + (more_e ? el : "<end>") +
                   "\n  now:    " + (more_a ? al : "<end>");
        }
    }
}

class Golden : public e2e::TempDirTest, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(Golden, OutputMatchesTheStoredTrace) {
    const GoldenCase& c = GetParam();
    const e2e::fs::path stored = e2e::kSourceDir / "tests" / "golden";
    // From the repository root, as scripts/regen-golden runs them: the paths in the cases are
    // relative.
    const e2e::Outcome o = e2e::run_kestrelvox(c.args, e2e::kSourceDir, dir_);
    const std::string err = o.err + "exit status " + std::to_string(o.status) + "\n";
    const std::string expected_out = e2e::read_file(stored / (c.name + ".out"));
    const std::string expected_err = e2e::read_file(stored / (c.name + ".err"));
    const char* hint = "\nAfter an intended change: make golden, then review git diff tests/golden";
    EXPECT_TRUE(o.out == expected_out)
        << c.name << ".out, " << first_difference(expected_out, o.out) << hint;
    EXPECT_TRUE(err == expected_err)
        << c.name << ".err, " << first_difference(expected_err, err) << hint;
}

std::string case_name(const ::testing::TestParamInfo<GoldenCase>& info) {
    std::string name = info.param.name;
    for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Traces, Golden, ::testing::ValuesIn(read_cases()), case_name);

class Fingerprint : public e2e::TempDirTest {};

TEST_F(Fingerprint, HashesTheEventsNotWhatTheModelsPrint) {
    // The debug switches change every line of standard output but not one event.
    const std::string base =
        "run " + scenario("call-waiting.toml") + " --quiet --fingerprint " + e2e::kWallClock;
    const e2e::Outcome plain = run(base);
    const e2e::Outcome debug = run(base +
                                   " --set 'simulation.attributes.MG debug information=1'"
                                   " --set 'simulation.attributes.MGC debug information=1'"
                                   " --set 'simulation.attributes.Voice debug information=1'");
    ASSERT_EQ(plain.status, 0);
    EXPECT_EQ(plain.err.rfind("fingerprint: ", 0), 0u) << plain.err;
    EXPECT_EQ(plain.err, debug.err);
    EXPECT_NE(plain.out, debug.out);
    // One tick more of a gateway's user is another event sequence.
    const e2e::Outcome later =
        run(base + " --set 'node.gw-c.attributes.User On-Hook Time (sec)=51'");
    ASSERT_EQ(later.status, 0);
    EXPECT_NE(plain.err, later.err);
}

}  // namespace

namespace {

class Timestamps : public e2e::TempDirTest {};

TEST_F(Timestamps, PrefixEveryLineWithTheSimulatedTimeAndLeaveTheTextAsStored) {
    // Stripped of its stamps, the console is the stored trace; the stamps never go back in time
    // and the first controller box is printed when the first ServiceChange arrives, after 1 s.
    const e2e::Outcome o = run("run " + scenario("call-waiting.toml") + " --quiet " +
                               e2e::kWallClock + " --timestamps");
    ASSERT_EQ(o.status, 0) << o.err;
    std::istringstream lines(o.out);
    std::string line;
    std::string stripped;
    double previous = 0.0;
    int count = 0;
    while (std::getline(lines, line)) {
        ASSERT_GE(line.size(), 14u) << line;
        ASSERT_EQ(line[0], '[') << line;
        ASSERT_EQ(line.compare(12, 2, "] "), 0) << line;
        const double t = std::stod(line.substr(1, 11));
        EXPECT_GE(t, previous) << line;
        if (count == 0) {
            EXPECT_GT(t, 1.0);
        }
        previous = t;
        stripped += line.substr(14) + "\n";
        ++count;
    }
    EXPECT_GT(previous, 50.0);
    EXPECT_TRUE(stripped ==
                e2e::read_file(e2e::kSourceDir / "tests" / "golden" / "call-waiting.out"));
}

}  // namespace
