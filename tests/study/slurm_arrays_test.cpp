// A study cut into job arrays whose task ids stay below MaxArraySize, and Slurm's output name of
// every run staying slurm/task-K.out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "study/slurm_arrays.h"

namespace {

// The name Slurm gives task T's output for a pattern: "%a" is T, "%Na" T padded to N digits.
std::string slurm_name(const std::string& pattern, int task) {
    // A pattern without a percent sign names one file for every task, so it comes back as it is.
    const std::size_t percent = pattern.find('%');
    if (percent == std::string::npos) return pattern;
    // The search starts at the percent sign because "task" itself holds an 'a'. In "task-1%3a.out"
    // this leaves "3" as the width, and task 7 gives "task-1007.out".
    const std::size_t a = pattern.find('a', percent);
    const std::string width = pattern.substr(percent + 1, a - percent - 1);
    std::string id = std::to_string(task);
    // The max keeps the unsigned subtraction from wrapping when the id is already wider than the
    // padding; such an id is left uncut.
    if (!width.empty()) id.insert(0, std::max<std::size_t>(std::stoul(width), id.size()) - id.size(), '0');
    return pattern.substr(0, percent) + id + pattern.substr(a + 1);
}

TEST(SlurmArrays, TaskIdsStayBelowMaxArraySizeAndEveryRunKeepsItsOutputName) {
    struct Case {
        long max_array_size;
        int runs;
        std::size_t parts;
    };
    // The expected counts fit parts that span the largest power of ten not above the limit, so
    // that a part's leading digits and its padded task id together spell the run. A limit of 5000
    // gives spans of 1000, hence 13 parts for 12345 runs; a limit of 9 gives one run per part.
    for (const Case& c : {Case{1001, 12, 1}, Case{1001, 2000, 2}, Case{1001, 1000, 1},
                          Case{1001, 1001, 2}, Case{10, 12, 2}, Case{9, 12, 12}, Case{1, 3, 3},
                          Case{5000, 12345, 13}, Case{100000, 2000, 1}}) {
        SCOPED_TRACE(std::to_string(c.max_array_size) + " " + std::to_string(c.runs));
        std::vector<int> runs;
        // Runs go in from highest to lowest, so the ascending order checked below must come from
        // the split.
        for (int k = c.runs - 1; k >= 0; --k) runs.push_back(k);
        const std::vector<kv::ArrayPart> parts = kv::split_into_arrays(runs, c.max_array_size);
        EXPECT_EQ(parts.size(), c.parts);
        int next = 0;
        for (const kv::ArrayPart& part : parts) {
            ASSERT_EQ(part.runs.size(), part.tasks.size());
            for (std::size_t i = 0; i < part.runs.size(); ++i) {
                // The counter carries on across parts, so a run that is skipped, repeated or out
                // of order fails here.
                EXPECT_EQ(part.runs[i], next++);
                EXPECT_EQ(part.runs[i], part.offset + part.tasks[i]);
                EXPECT_GE(part.tasks[i], 0);
                EXPECT_LT(part.tasks[i], c.max_array_size);
                EXPECT_EQ(slurm_name(kv::task_output_pattern(part), part.tasks[i]),
                          "task-" + std::to_string(part.runs[i]) + ".out");
            }
        }
        // Catches runs missing from the end, which the loop cannot notice.
        EXPECT_EQ(next, c.runs);
    }
    // Resubmitted runs go to the parts they belong to, as the tasks they were.
    const std::vector<kv::ArrayPart> redo = kv::split_into_arrays({1500, 3, 1999}, 1001);
    ASSERT_EQ(redo.size(), 2u);
    EXPECT_EQ(redo[0].tasks, std::vector<int>{3});
    EXPECT_EQ(redo[1].offset, 1000);
    EXPECT_EQ(redo[1].tasks, (std::vector<int>{500, 999}));
    EXPECT_EQ(kv::task_output_pattern(redo[1]), "task-1%3a.out");
}

TEST(SlurmArrays, MaxArraySizeIsReadFromScontrolsConfig) {
    struct Case {
        std::string config;
        std::optional<long> size;
    };
    // The key must match as a whole name, with or without spaces around the equals sign; zero,
    // text and an absent key all give no size.
    for (const Case& c : {Case{"Configuration data as of 2027-01-03T09:00:00\nMaxArraySize            = 10\n"
                               "MaxJobCount = 10000\n", 10},
                          Case{"MaxArraySize=1001\n", 1001},
                          Case{"SomeMaxArraySize = 4\n", std::nullopt},
                          Case{"MaxArraySize = 0\n", std::nullopt},
                          Case{"MaxArraySize = (null)\n", std::nullopt}, Case{"", std::nullopt}}) {
        SCOPED_TRACE(c.config);
        EXPECT_EQ(kv::max_array_size_in(c.config), c.size);
    }
}

}  // namespace
