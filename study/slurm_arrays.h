// A study's runs as Slurm job arrays whose task ids stay below the cluster's MaxArraySize (Slurm
// refuses a task id of MaxArraySize or more; the default is 1001).
//
// The runs are cut into parts of C = 10^d runs, C the largest power of ten not above
// MaxArraySize: part j holds runs j·C to j·C + C − 1, as tasks 0 to C − 1 of one array, so that
// run K is task K − j·C of part j = K / C. In decimal, K is then j followed by the task id
// padded to d digits, which Slurm's "%da" writes: every run's output stays slurm/task-K.out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

inline constexpr long kSlurmDefaultMaxArraySize = 1001;

struct ArrayPart {
    int offset = 0;          // the run of task 0: j·C
    int digits = 0;          // d
    std::vector<int> runs;   // the part's runs, ascending
    std::vector<int> tasks;  // their task ids, run − offset
};

// The parts that hold `runs` (any order, no duplicates) on a cluster whose MaxArraySize is
// `max_array_size` (at least 1), in ascending order of their runs.
std::vector<ArrayPart> split_into_arrays(const std::vector<int>& runs, long max_array_size);

// The file name of each task's Slurm output in sbatch --output's patterns: "task-%a.out" for
// part 0, "task-1%3a.out" for part 1 of parts of 1000.
std::string task_output_pattern(const ArrayPart& part);

// MaxArraySize from the text `scontrol show config` prints ("MaxArraySize = 1001"); nullopt when
// it holds none.
std::optional<long> max_array_size_in(std::string_view scontrol_config);

}  // namespace kv
