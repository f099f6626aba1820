// Studies on a Slurm cluster: the study's runs submitted as job arrays (one, unless the study has
// more runs than the cluster's MaxArraySize allows task ids: study/slurm_arrays.h), each task
// running one run K, line K + 1 of OUT/commands.txt (the command `--print-commands` prints for
// run K), and a collect job that depends on all of them and writes OUT/summary.csv; the study's
// status from its run records and squeue; and the resubmission of the runs that a failed or
// killed task left without a whole record.
//
// OUT must be on a file system that the compute nodes share, and the executable's path must run
// there too. The scripts the jobs run are OUT/slurm/array.sh (its argument: the run of task 0)
// and OUT/slurm/collect.sh; Slurm's own output of run K goes to OUT/slurm/task-K.out.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "study/sweep_options.h"

namespace kv {

struct SlurmOptions {
    std::optional<std::string> partition;  // --partition
    std::optional<std::string> time;       // --time, the limit of each task
    std::optional<int> array_max;          // at most N tasks at a time (--array=...%N)
    std::vector<std::string> sbatch_args;  // passed to both sbatch calls as they stand
};

// Writes the study into OUT (prepare_study_folder, commands.txt, the job scripts), submits the
// arrays and the collect job, and prints their ids and the command that shows progress. Refuses
// (std::invalid_argument) before writing anything when sbatch is not on PATH. Returns 0 once
// both are submitted.
int submit_slurm_study(SweepOptions options, const SlurmOptions& slurm,
                       const std::filesystem::path& executable);

// Submits again, as arrays (each run as the task it was) and a collect job, the runs of the
// study in OUT that have no whole
// record (missing, unreadable, interrupted or killed by a signal), after removing what they left.
// Refuses while a job of the study is still queued or running, or squeue cannot say, and while
// another sweep holds the folder's lock. Options given here replace the
// ones of the first submission.
int resubmit_slurm_study(const std::filesystem::path& out, const SlurmOptions& slurm);

// Prints how many runs of the study in OUT are done (with how many failed and ended by a model),
// and how many are not: running and pending in squeue when it is available. Returns 0 when
// every run has a record, 4 while some have none.
int print_study_status(const std::filesystem::path& out);

// Refuses (std::invalid_argument, starting with `what`) while squeue lists a job of the study
// (from its study.json), and when the study has jobs but squeue cannot say (not on PATH, or it
// failed): tasks still queued would write into the folder that is about to be changed.
void refuse_while_queued(const nlohmann::ordered_json& study, const std::filesystem::path& out,
                         const std::string& what);

// Task ids as Slurm's --array accepts them: "0-3,7,9-10".
std::string array_ranges(const std::vector<int>& indices);

// The number of array tasks that squeue's job id column names: "12_3" is one, "12_[4-7,9%2]"
// five.
int tasks_in_squeue_id(const std::string& id);

}  // namespace kv
