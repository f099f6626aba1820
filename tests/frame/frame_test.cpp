// The state-table runner: first invocation, transition choice and its errors, svar, tracing and
// the livelock guard.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

#include "frame/process_model.h"
#include "kernel/driver.h"

namespace {

// ---- A test model: its conditions read flags the test sets ----

struct TestBlock {
    FsmFrameFields frame;
    int entries_start;
    int entries_wait;
    int counter;
};

bool flag_a = false;
bool flag_b = false;

bool cond_a() {
    return flag_a;
}
bool cond_b() {
    return flag_b;
}
void enter_start() {
    ++static_cast<TestBlock*>(op_sv_ptr())->entries_start;
}
void enter_wait() {
    ++static_cast<TestBlock*>(op_sv_ptr())->entries_wait;
}

enum { START = 0, WAIT = 1, LEFT = 2, RIGHT = 3 };

// start (forced): A -> left, B -> right, no default. wait (unforced): A -> start, default -> wait.
constexpr FsmFixedState kTestTable[] = {
    {"start", true, enter_start, nullptr, {{{"A", cond_a, LEFT, "tr_a"}, {"B", cond_b, RIGHT, "tr_b"}}}},
    {"wait", false, enter_wait, nullptr,
     {{{"A", cond_a, START, "tr_w"}, {"default", nullptr, WAIT, "tr_d"}}}},
    {"left", true, nullptr, nullptr, {{{"default", nullptr, WAIT, "tr_l"}}}},
    {"right", true, nullptr, nullptr, {{{"default", nullptr, WAIT, "tr_r"}}}},
};

// Every test runs with the general runner and with the one specialised on the constant table.
bool use_fixed = false;

// A model on a constant table: its model record and its step, init and alloc entry points.
template <const auto& Table, const char* Name, std::size_t BlockSize>
struct TableModel {
    static const FsmModel& model() {
        static const FsmModel m(Name, Table);
        return m;
    }
    static void step() {
        if (use_fixed) {
            fsm_step_fixed<Table>(model(), model().same_table(Table));
        } else {
            fsm_step(model());
        }
    }
    static VosT_Obtype init(int* init_block) { return fsm_init(model(), BlockSize, init_block); }
    static VosT_Address alloc(VosT_Obtype type, int init_block) {
        return fsm_alloc(model(), type, init_block);
    }
};

constexpr char kTestName[] = "test_model";
using TestModel = TableModel<kTestTable, kTestName, sizeof(TestBlock)>;
const FsmModel& test_model() {
    return TestModel::model();
}

const FsmStateVar kTestVars[] = {
    {"entries_start", offsetof(TestBlock, entries_start)},
    {"counter", offsetof(TestBlock, counter)},
    {"counter", offsetof(TestBlock, entries_wait)},  // a duplicate name: the first one wins
};

void test_svar(void* block, const char* name, void** out) {
    fsm_svar(kTestVars, std::size(kTestVars), block, name, out);
}
void test_diag() {}
void test_terminate() {
    fsm_terminate();
}
const kv::ModelEntryPoints kTestModel{TestModel::step, TestModel::init, TestModel::alloc,
                                      test_svar,       test_diag,       test_terminate};

// ---- A runaway model: two forced states that pass control back and forth forever ----

int loop_entries = 0;  // enter executives run, ping's and pong's
void enter_loop_state() {
    ++loop_entries;
}

constexpr FsmFixedState kLoopTable[] = {
    {"ping", true, enter_loop_state, nullptr, {{{"default", nullptr, 1, "t0"}}}},
    {"pong", true, enter_loop_state, nullptr, {{{"default", nullptr, 0, "t1"}}}},
};
constexpr char kLoopName[] = "loop_model";
using LoopModel = TableModel<kLoopTable, kLoopName, sizeof(FsmFrameFields)>;
const kv::ModelEntryPoints kLoopModel{LoopModel::step, LoopModel::init, LoopModel::alloc,
                                      nullptr,        nullptr,        test_terminate};

// ---- A line of forced states longer than one chain of the specialised runner ----

int line_entries[7] = {};
template <int I>
void enter_line_state() {
    ++line_entries[I];
}

// s0 .. s5 forced, each to the next; s6 unforced, back to s0.
constexpr FsmFixedState kLineTable[] = {
    {"s0", true, enter_line_state<0>, nullptr, {{{"default", nullptr, 1, "t0"}}}},
    {"s1", true, enter_line_state<1>, nullptr, {{{"default", nullptr, 2, "t1"}}}},
    {"s2", true, enter_line_state<2>, nullptr, {{{"default", nullptr, 3, "t2"}}}},
    {"s3", true, enter_line_state<3>, nullptr, {{{"default", nullptr, 4, "t3"}}}},
    {"s4", true, enter_line_state<4>, nullptr, {{{"default", nullptr, 5, "t4"}}}},
    {"s5", true, enter_line_state<5>, nullptr, {{{"default", nullptr, 6, "t5"}}}},
    {"s6", false, enter_line_state<6>, nullptr, {{{"default", nullptr, 0, "t6"}}}},
};
constexpr char kLineName[] = "line_model";
using LineModel = TableModel<kLineTable, kLineName, sizeof(FsmFrameFields)>;
const kv::ModelEntryPoints kLineModel{LineModel::step, LineModel::init, LineModel::alloc,
                                      nullptr,        nullptr,        test_terminate};

class Frame : public ::testing::TestWithParam<bool> {
protected:
    Frame() {
        use_fixed = GetParam();
        flag_a = flag_b = false;
        proc = driver.create(kTestModel, {}, "t");
    }
    TestBlock& block() { return *static_cast<TestBlock*>(driver.state_block(proc)); }
    std::size_t transition_errors() const {
        std::size_t n = 0;
        for (const std::string& r : driver.kernel_reports()) {
            n += r.find("transition error") != std::string::npos ? 1 : 0;
        }
        return n;
    }
    kv::Driver driver;
    int proc = 0;
};

TEST_P(Frame, NewProcessStartsAtBlockZeroWithTheInitialEnterLabel) {
    EXPECT_EQ(block().frame._op_current_block, 0);
    EXPECT_STREQ(block().frame._op_current_state, "test_model [start enter execs]");
}

TEST_P(Frame, NoTrueConditionReportsAndRestartsAtBlockZero) {
    driver.begin(proc);
    EXPECT_EQ(block().entries_start, 1);
    EXPECT_EQ(block().frame._op_current_block, 0);
    EXPECT_STREQ(block().frame._op_current_state, "test_model [start exit execs]");
    EXPECT_EQ(transition_errors(), 1u);
    ASSERT_FALSE(driver.kernel_reports().empty());
    EXPECT_NE(driver.kernel_reports().back().find("state \"start\": 0 conditions true"),
              std::string::npos);
    // The next interrupt starts over with start's enter block.
    flag_b = true;
    driver.regular(proc, 1.0);
    EXPECT_EQ(block().entries_start, 2);
    EXPECT_EQ(block().entries_wait, 1);
    EXPECT_EQ(block().frame._op_current_block, 2 * WAIT + 1);
    EXPECT_EQ(transition_errors(), 1u);
}

TEST_P(Frame, SeveralTrueConditionsReportAndTakeTheLastTrue) {
    flag_a = flag_b = true;
    driver.set_trace(true);
    driver.begin(proc);
    EXPECT_EQ(transition_errors(), 1u);
    bool went_right = false;
    for (const std::string& line : driver.trace_lines()) {
        went_right |=
            line.find("transition from state (start) to state (right)") != std::string::npos;
    }
    EXPECT_TRUE(went_right);
    EXPECT_EQ(block().frame._op_current_block, 2 * WAIT + 1);
}

TEST_P(Frame, DefaultHoldsOnlyWhenNoEarlierConditionDoes) {
    flag_b = true;
    driver.begin(proc);  // start -> right -> wait
    ASSERT_EQ(block().entries_wait, 1);
    driver.regular(proc, 1.0);  // A false: default back to wait
    EXPECT_EQ(block().entries_wait, 2);
    EXPECT_EQ(block().entries_start, 1);
    flag_a = true;
    flag_b = false;
    driver.regular(proc, 2.0);  // A true: default does not count, so no transition error
    EXPECT_EQ(block().entries_start, 2);
    EXPECT_EQ(transition_errors(), 0u);
    EXPECT_EQ(block().frame._op_current_block, 2 * WAIT + 1);
    EXPECT_STREQ(block().frame._op_current_state, "test_model [wait enter execs]");
}

TEST_P(Frame, OutOfRangeBlockResetsToZeroAndRunsNothing) {
    // Four states have blocks 0 to 7: 8 is the first past the table.
    for (const int stored : {8, 99, -1}) {
        SCOPED_TRACE(stored);
        block().frame._op_current_block = stored;
        driver.begin(proc);
        EXPECT_EQ(block().frame._op_current_block, 0);
        EXPECT_EQ(block().entries_start, 0);
        EXPECT_EQ(block().entries_wait, 0);
    }
}

TEST_P(Frame, SvarFindsExactNamesOnlyFirstMatchWins) {
    struct Case {
        const char* name;
        std::ptrdiff_t offset;  // -1: null
    };
    const Case cases[] = {
        {"entries_start", static_cast<std::ptrdiff_t>(offsetof(TestBlock, entries_start))},
        {"counter", static_cast<std::ptrdiff_t>(offsetof(TestBlock, counter))},
        {"Counter", -1},
        {"counte", -1},
        {"", -1},
        {nullptr, -1},
    };
    auto* base = static_cast<char*>(driver.state_block(proc));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        void* got = driver.svar(proc, c.name);
        if (c.offset < 0) {
            EXPECT_EQ(got, nullptr);
        } else {
            EXPECT_EQ(got, base + c.offset);
        }
    }
}

TEST_P(Frame, LabelsNameStatesAndTransitions) {
    const FsmModel& m = test_model();
    EXPECT_STREQ(m.enter_label(WAIT), "test_model [wait enter execs]");
    EXPECT_STREQ(m.exit_label(START), "test_model [start exit execs]");
    EXPECT_STREQ(m.transition_label(WAIT, 0), "test_model [wait -> start : A / ]");
    EXPECT_STREQ(m.transition_label(WAIT, 1), "test_model [wait -> wait : default / ]");
}

class FrameLivelock : public ::testing::TestWithParam<bool> {};

TEST_P(FrameLivelock, ForcedCycleIsReportedAndEndsTheRun) {
    use_fixed = GetParam();
    kv::Driver driver;
    const int proc = driver.create(kLoopModel, {}, "loop");
    loop_entries = 0;
    driver.begin(proc);  // returns: the kernel abandons the invocation
    EXPECT_TRUE(driver.ended());
    // 64 entries run; the 65th, into ping (odd entries are ping's), is the one refused.
    EXPECT_EQ(loop_entries, 64);
    ASSERT_FALSE(driver.kernel_reports().empty());
    const std::string& report = driver.kernel_reports().back();
    EXPECT_NE(report.find("livelock: more than 64 state entries in one invocation, at "
                          "\"loop_model [ping enter execs]\""),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("node \"loop\""), std::string::npos);
    ASSERT_EQ(driver.end_lines().size(), 1u);
    EXPECT_NE(driver.end_lines()[0].find("livelock in loop_model [ping enter execs]"),
              std::string::npos)
        << driver.end_lines()[0];
}

// Seven states in one invocation: more than one chain of the specialised runner, which must
// enter each once, stop in s6 and leave the frame as the general runner does.
class FrameLine : public ::testing::TestWithParam<bool> {};

TEST_P(FrameLine, ALineOfForcedStatesLongerThanAChainRunsToItsUnforcedEnd) {
    use_fixed = GetParam();
    kv::Driver driver;
    const int proc = driver.create(kLineModel, {}, "line");
    std::fill(std::begin(line_entries), std::end(line_entries), 0);
    const auto& frame = *static_cast<const FsmFrameFields*>(driver.state_block(proc));
    driver.begin(proc);
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(line_entries[i], 1) << "s" << i;
    }
    EXPECT_EQ(frame._op_current_block, 2 * 6 + 1);
    EXPECT_STREQ(frame._op_current_state, "line_model [s6 enter execs]");
    // From s6's exit block round the line again; nine invocations make 63 entries, all within
    // one invocation's budget each.
    for (int k = 1; k <= 9; ++k) {
        driver.regular(proc, k);
    }
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(line_entries[i], 10) << "s" << i;
    }
    EXPECT_FALSE(driver.ended());
    EXPECT_TRUE(driver.kernel_reports().empty());
    EXPECT_EQ(frame._op_current_block, 2 * 6 + 1);
    EXPECT_STREQ(frame._op_current_state, "line_model [s6 enter execs]");
}

// A table that differs from the constant one (another destination) is run by the general runner.
TEST(FrameFixed, ATableThatIsNotTheConstantOneIsNotTakenForIt) {
    EXPECT_TRUE(test_model().same_table(kTestTable));
    EXPECT_FALSE(LoopModel::model().same_table(kTestTable));
    constexpr FsmFixedState kOther[] = {
        {"ping", true, nullptr, nullptr, {{{"default", nullptr, 0, "t0"}}}},
        {"pong", true, nullptr, nullptr, {{{"default", nullptr, 0, "t1"}}}},
    };
    EXPECT_FALSE(LoopModel::model().same_table(kOther));
}

const auto runner_name = [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "Specialised" : "General");
};
INSTANTIATE_TEST_SUITE_P(Runners, Frame, ::testing::Bool(), runner_name);
INSTANTIATE_TEST_SUITE_P(Runners, FrameLivelock, ::testing::Bool(), runner_name);
INSTANTIATE_TEST_SUITE_P(Runners, FrameLine, ::testing::Bool(), runner_name);

}  // namespace
