// Slurm submission of a study, its status and the resubmission of its missing runs. sbatch and
// squeue are run as child processes without a shell; their arguments are passed as they stand.
#include "study/slurm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include "study/run_record.h"
#include "study/slurm_arrays.h"
#include "study/study_file.h"
#include "study/study_lock.h"
#include "study/sweep_axes.h"
#include "study/sweep_commands.h"

namespace kv {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// The program's path when a folder of PATH holds it as an executable file.
std::optional<fs::path> find_on_path(const std::string& program) {
    // Walks PATH from left to right, so the first folder that holds the program wins, as in a
    // shell. Each pass cuts one folder off the front of the view, and the pass that finds no
    // further colon handles the last folder and ends the search.
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string_view folders = path;
    while (true) {
        const std::size_t colon = folders.find(':');
        const std::string_view folder = folders.substr(0, colon);
        // An empty entry in PATH, as in "/bin::/usr/bin", stands for the current folder, so it is
        // searched as ".".
        const fs::path candidate = fs::path(folder.empty() ? "." : std::string(folder)) / program;
        std::error_code ec;
        // The regular file check is needed beside access, because a folder also passes X_OK.
        if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        folders.remove_prefix(colon + 1);
    }
}

struct Captured {
    int status = -1;  // exit status, -1 when it could not run or was killed
    std::string out;
};

// Runs the program with the arguments (no shell), its stdout captured, stderr passed through.
Captured capture(const fs::path& program, const std::vector<std::string>& args) {
    int pipe_fds[2];
    // O_CLOEXEC keeps the two pipe descriptors out of the program that is run; the copy that dup2
    // puts on descriptor 1 does not carry the flag and survives execv. When no pipe can be made,
    // the default Captured goes back with status -1.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    // words owns the text that argv points into. It has to be filled completely before the first
    // pointer is taken, since growing the vector would move the strings and leave argv dangling.
    // execv also needs the null pointer at the end.
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // Written out before the child starts, so that text still in this process's buffers comes
    // ahead of what the child prints to stderr.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], 1);
        // Stdin comes from /dev/null so that the program cannot read the input meant for the
        // runner.
        const int in = ::open("/dev/null", O_RDONLY);
        if (in >= 0) ::dup2(in, 0);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    Captured result;
    if (pid < 0) {
        ::close(pipe_fds[0]);
        // No child exists after a failed fork, so there is nothing to read or wait for and the
        // status stays -1.
        return result;
    }
    char buffer[4096];
    // Reads to the end of the output before waiting for the child: with the order reversed, a
    // child that fills the pipe would block in write while this process blocks in waitpid. The end
    // is seen only because the parent has closed its own write end above.
    for (;;) {
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n > 0) {
            result.out.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            // Reached at the end of the output or on a real read error; a read cut short by a
            // signal (EINTR) is tried again.
            break;
        }
    }
    ::close(pipe_fds[0]);
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    // When execv fails, the child leaves through _exit(127), so that case arrives here as status
    // 127. A child killed by a signal gives -1.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}

// Both submission paths call this before anything else, which is what makes the "nothing was
// written" of its message true.
fs::path need_sbatch() {
    const std::optional<fs::path> sbatch = find_on_path("sbatch");
    if (!sbatch) {
        throw std::invalid_argument(
            "sweep --slurm: sbatch is not on PATH (run on a machine that submits Slurm jobs, or "
            "use --print-commands for another scheduler); nothing was written");
    }
    return *sbatch;
}

// The job id that `sbatch --parsable` prints ("ID" or "ID;CLUSTER").
std::optional<std::string> job_id_of(const std::string& out) {
    // Takes the leading digits and ignores the rest: "4711;east" gives "4711". Output that does
    // not start with a digit gives nullopt, which submit treats as a failed submission even when
    // the exit status is 0.
    std::size_t end = 0;
    while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
    if (end == 0) return std::nullopt;
    return out.substr(0, end);
}

// The arguments that array and collect jobs share. --parsable is what makes the output readable
// for job_id_of. Callers append their own options and then the script, which has to come after
// every option because sbatch hands the words behind it to the script.
std::vector<std::string> common_sbatch_args(const SlurmOptions& slurm) {
    std::vector<std::string> args{"--parsable"};
    if (slurm.partition) args.push_back("--partition=" + *slurm.partition);
    if (slurm.time) args.push_back("--time=" + *slurm.time);
    args.insert(args.end(), slurm.sbatch_args.begin(), slurm.sbatch_args.end());
    return args;
}

// An option that was not given is stored as null. merged_options tests the type of each stored
// value, so a null there counts as not given.
Json slurm_options_json(const SlurmOptions& slurm) {
    Json o;
    o["partition"] = slurm.partition ? Json(*slurm.partition) : Json(nullptr);
    o["time"] = slurm.time ? Json(*slurm.time) : Json(nullptr);
    o["array_max"] = slurm.array_max ? Json(*slurm.array_max) : Json(nullptr);
    o["sbatch_args"] = slurm.sbatch_args;
    return o;
}

// The options stored at the first submission, each replaced by the one given now.
SlurmOptions merged_options(const Json& study, const SlurmOptions& given) {
    // Starts from what was given now and fills only the gaps, so a stored value never replaces a
    // new one. For example, a stored time of "1:00:00" is used with no --time, and dropped when
    // --time is given.
    SlurmOptions slurm = given;
    // The object is const here, and operator[] on a const object must not be used with a key that
    // is absent, so contains comes first.
    if (!study.contains("slurm") || !study["slurm"].contains("options")) return slurm;
    const Json& o = study["slurm"]["options"];
    if (!slurm.partition && o.value("partition", Json()).is_string())
        slurm.partition = o["partition"].get<std::string>();
    if (!slurm.time && o.value("time", Json()).is_string()) slurm.time = o["time"].get<std::string>();
    if (!slurm.array_max && o.value("array_max", Json()).is_number_integer())
        slurm.array_max = o["array_max"].get<int>();
    // The extra arguments are taken over as a whole list or not at all: a single one given now
    // drops the entire stored list.
    if (slurm.sbatch_args.empty() && o.value("sbatch_args", Json()).is_array())
        slurm.sbatch_args = o["sbatch_args"].get<std::vector<std::string>>();
    return slurm;
}

// A job script: executable for whoever the umask lets read it, and always readable and
// executable by its owner, who submits it.
void write_script(const fs::path& file, const std::string& text) {
    // The mode 0777 is still cut by the umask. With a umask of 0177 the file starts as 0600, and
    // adding the owner's read and execute bits below makes it 0700.
    if (!write_file_atomically(file, text, nullptr, 0777))
        throw std::runtime_error("cannot write " + file.string());
    std::error_code ec;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::add, ec);
    if (ec) throw std::runtime_error("cannot make " + file.string() + " executable: " + ec.message());
}

// A path as sbatch's --output takes it: '%' starts one of Slurm's filename patterns, so a '%'
// of the path itself is written "%%".
std::string slurm_filename(const fs::path& file) {
    std::string text;
    for (const char c : file.string()) {
        // A folder "/data/50%/slurm" becomes "/data/50%%/slurm". Only the path goes through here;
        // patterns such as "%j" are appended afterwards, or they would be doubled too.
        if (c == '%') text += '%';
        text += c;
    }
    return text;
}

// The cluster's MaxArraySize, from scontrol; Slurm's default when scontrol cannot say.
long cluster_max_array_size() {
    // The default is used in three cases: scontrol is not on PATH, it fails, or its output holds
    // no value that max_array_size_in can find. A cluster that cannot be asked therefore does not
    // stop the submission.
    const std::optional<fs::path> scontrol = find_on_path("scontrol");
    if (!scontrol) return kSlurmDefaultMaxArraySize;
    const Captured config = capture(*scontrol, {"show", "config"});
    if (config.status != 0) return kSlurmDefaultMaxArraySize;
    return max_array_size_in(config.out).value_or(kSlurmDefaultMaxArraySize);
}

// Submits runs `indices` of the study in `out` as job arrays (study/slurm_arrays.h) and one
// collect job after all of them; records them in study.json and prints them. With --array-max
// each array waits for the one before it, so that at most N tasks of the study run at a time.
// Returns 0, or 1 when a submission failed (said on stderr).
int submit(const fs::path& sbatch, const fs::path& out, Json study, const std::vector<int>& indices,
           const SlurmOptions& slurm) {
    const fs::path scripts = out / "slurm";
    const long max_array_size = cluster_max_array_size();
    // Task ids must stay below the cluster's limit, while run numbers need not. Each part
    // therefore has an offset, with run = offset + task: run 1005 in a part with offset 1000 is
    // task 5.
    const std::vector<ArrayPart> parts = split_into_arrays(indices, max_array_size);
    // Jobs of earlier submissions stay in the list, and this submission's are appended after them;
    // the collect step below relies on that order.
    if (!study["slurm"].contains("jobs")) study["slurm"]["jobs"] = Json::array();
    study["slurm"]["options"] = slurm_options_json(slurm);
    std::vector<std::string> array_ids;
    std::string failure;
    // Stops at the first array that sbatch refuses. The arrays submitted before it stay in the
    // queue, so array_ids always matches the first parts in order.
    for (const ArrayPart& part : parts) {
        std::vector<std::string> array_args = common_sbatch_args(slurm);
        std::string tasks = array_ranges(part.tasks);
        // Slurm's "%N" suffix limits the running tasks of one array: tasks "0-9" with --array-max
        // 4 become "0-9%4".
        if (slurm.array_max) tasks += "%" + std::to_string(*slurm.array_max);
        array_args.insert(array_args.end(), {"--job-name=kestrelvox-sweep", "--array=" + tasks,
                                             "--output=" + slurm_filename(scripts) + "/" +
                                                 task_output_pattern(part)});
        // The "%N" limit counts within a single array, so two arrays side by side could run 2N
        // tasks. Chaining each to the one before keeps the limit for the whole study, and afterany
        // lets the chain go on when tasks failed.
        if (slurm.array_max && !array_ids.empty())
            array_args.push_back("--dependency=afterany:" + array_ids.back());
        // The script's argument: the run of task 0.
        array_args.insert(array_args.end(),
                          {(scripts / "array.sh").string(), std::to_string(part.offset)});
        const Captured array = capture(sbatch, array_args);
        const std::optional<std::string> array_id = job_id_of(array.out);
        if (array.status != 0 || !array_id) {
            failure = "sbatch did not submit the job array of run" +
                      std::string(part.runs.size() == 1 ? " " : "s ") + array_ranges(part.runs) +
                      " (status " + std::to_string(array.status) + ")";
            break;
        }
        array_ids.push_back(*array_id);
        Json job;
        job["array"] = *array_id;
        // Stays null until the collect job has an id. queue_state skips values that are not
        // strings, so a null is not looked up in the queue.
        job["collect"] = nullptr;
        job["offset"] = part.offset;
        job["runs"] = part.runs;
        study["slurm"]["jobs"].push_back(std::move(job));
    }
    // The very first array failed. study is this function's own copy, so returning here leaves
    // study.json as it was.
    if (array_ids.empty()) {
        std::fprintf(stderr,
                     "kestrelvox sweep: %s; nothing was submitted; kestrelvox sweep %s --slurm "
                     "--resubmit submits the runs without a record\n",
                     failure.c_str(), shell_quote(out.string()).c_str());
        return 1;
    }
    std::optional<std::string> collect_id;
    Captured collect;
    // The collect job is submitted only when every array was accepted, since otherwise it would
    // summarise a study with runs still to be submitted.
    if (failure.empty()) {
        std::string after = "--dependency=afterany";
        // Builds one dependency on all arrays, such as "--dependency=afterany:101:102". afterany
        // also releases the job when runs failed, so the summary is still written.
        for (const std::string& id : array_ids) after += ":" + id;
        std::vector<std::string> collect_args = common_sbatch_args(slurm);
        collect_args.insert(collect_args.end(),
                            {"--job-name=kestrelvox-collect", after,
                             "--output=" + slurm_filename(scripts) + "/collect-%j.out",
                             (scripts / "collect.sh").string()});
        collect = capture(sbatch, collect_args);
        collect_id = job_id_of(collect.out);
        if (collect.status == 0 && collect_id) {
            Json& jobs = study["slurm"]["jobs"];
            // This submission's entries are the last array_ids.size() ones. With two older entries
            // and three new ones, jobs holds five and the loop sets indices 2 to 4, leaving the
            // older collect ids alone.
            for (std::size_t i = jobs.size() - array_ids.size(); i < jobs.size(); ++i)
                jobs[i]["collect"] = *collect_id;
        }
    }
    // Written even when a later array or the collect job was refused, because jobs are already in
    // the queue by now: refuse_while_queued and --status know them only through study.json.
    write_study_file(out, study);

    // After a failure only the runs of the accepted parts count, which are the first
    // array_ids.size() parts.
    const std::size_t submitted = failure.empty() ? indices.size() : [&] {
        std::size_t n = 0;
        for (std::size_t i = 0; i < array_ids.size(); ++i) n += parts[i].runs.size();
        return n;
    }();
    // With one array at offset 0 the task id is the run number, so the short message is enough.
    // Otherwise each array is listed with its offset, so that a task can be traced to its run.
    if (parts.size() == 1 && parts[0].offset == 0) {
        std::printf("kestrelvox sweep: %zu run%s submitted as job array %s\n", submitted,
                    submitted == 1 ? "" : "s", array_ids[0].c_str());
    } else {
        std::printf("kestrelvox sweep: %zu run%s submitted as %zu job array%s (task ids below the "
                    "cluster's MaxArraySize, %ld):\n",
                    submitted, submitted == 1 ? "" : "s", array_ids.size(),
                    array_ids.size() == 1 ? "" : "s", max_array_size);
        for (std::size_t i = 0; i < array_ids.size(); ++i) {
            std::printf("kestrelvox sweep:   job array %s: run%s %s (task T is run %d + T)\n",
                        array_ids[i].c_str(), parts[i].runs.size() == 1 ? "" : "s",
                        array_ranges(parts[i].runs).c_str(), parts[i].offset);
        }
    }
    // stdout is flushed before the message on stderr, which refers to the arrays listed "above".
    if (!failure.empty()) {
        std::fflush(stdout);
        std::fprintf(stderr,
                     "kestrelvox sweep: %s; no collect job was submitted; once the job array%s "
                     "ended, kestrelvox sweep %s --slurm --resubmit submits the rest\n",
                     failure.c_str(), array_ids.size() == 1 ? " above has" : "s above have",
                     shell_quote(out.string()).c_str());
        return 1;
    }
    if (collect.status != 0 || !collect_id) {
        std::fflush(stdout);
        std::fprintf(stderr,
                     "kestrelvox sweep: sbatch did not submit the collect job (status %d); once "
                     "the array%s ended: kestrelvox sweep --collect %s\n",
                     collect.status, array_ids.size() == 1 ? " has" : "s have",
                     shell_quote(out.string()).c_str());
        return 1;
    }
    std::printf("kestrelvox sweep: collect job %s writes %s once the array%s ended\n",
                collect_id->c_str(), (out / "summary.csv").string().c_str(),
                array_ids.size() == 1 ? " has" : "s have");
    std::printf("kestrelvox sweep: progress: kestrelvox sweep --status %s\n",
                shell_quote(out.string()).c_str());
    return 0;
}

// known stays false in two different cases: the study has no recorded jobs (jobs is empty), or
// squeue gave no answer (jobs is filled and unknown_why says why). The task counts cover arrays
// only; a waiting collect job appears in active_jobs alone.
struct QueueState {
    bool known = false;  // squeue answered
    std::string unknown_why;  // why not, when the study has jobs
    std::vector<std::string> jobs;  // every job of the study that study.json records
    int running = 0;
    int pending = 0;
    std::vector<std::string> active_jobs;  // ids of the study's jobs still in the queue
};

// The study's jobs as squeue sees them.
QueueState queue_state(const Json& study) {
    QueueState state;
    if (!study.contains("slurm") || !study["slurm"].contains("jobs")) return state;
    std::vector<std::string> arrays;
    std::vector<std::string> collects;
    for (const Json& job : study["slurm"]["jobs"]) {
        if (job.value("array", Json()).is_string()) arrays.push_back(job["array"].get<std::string>());
        if (job.value("collect", Json()).is_string())
            collects.push_back(job["collect"].get<std::string>());
    }
    // The arrays of one submission share a collect id, so duplicates are dropped here to name each
    // job once in messages.
    for (const auto* ids : {&arrays, &collects}) {
        for (const std::string& id : *ids) {
            if (std::find(state.jobs.begin(), state.jobs.end(), id) == state.jobs.end())
                state.jobs.push_back(id);
        }
    }
    if (state.jobs.empty()) return state;
    const std::optional<fs::path> squeue = find_on_path("squeue");
    if (!squeue) {
        state.unknown_why = "squeue is not on PATH";
        return state;
    }
    // Every job of this user, filtered here: squeue refuses a list naming a job that has left.
    const Captured listed = capture(*squeue, {"--noheader", "--me", "--format=%i %T"});
    if (listed.status != 0) {
        state.unknown_why = listed.status < 0 ? "squeue did not run to its end"
                                              : "squeue failed (status " +
                                                    std::to_string(listed.status) + ")";
        return state;
    }
    state.known = true;
    std::size_t at = 0;
    while (at < listed.out.size()) {
        std::size_t end = listed.out.find('\n', at);
        if (end == std::string::npos) end = listed.out.size();
        const std::string line = listed.out.substr(at, end - at);
        at = end + 1;
        const std::size_t space = line.find(' ');
        // A line without a space has no state and is passed over.
        if (space == std::string::npos) continue;
        const std::string id = line.substr(0, space);
        // Cuts the task part off: "123_4" and "123_[0-9]" both give job "123", and an id without
        // an underscore stays whole.
        const std::string job = id.substr(0, id.find('_'));
        const std::string job_state = line.substr(space + 1);
        // A collect job makes the study busy but runs none of its runs, so it is left out of the
        // task counts.
        if (std::find(collects.begin(), collects.end(), job) != collects.end()) {
            state.active_jobs.push_back(job);
            continue;
        }
        if (std::find(arrays.begin(), arrays.end(), job) == arrays.end()) continue;
        // squeue can list an array on several lines, one for each running task, so its id is added
        // only once.
        if (std::find(state.active_jobs.begin(), state.active_jobs.end(), job) ==
            state.active_jobs.end())
            state.active_jobs.push_back(job);
        // Waiting tasks can share one line, so the line is counted by its tasks and not as one.
        const int tasks = tasks_in_squeue_id(id);
        if (job_state == "PENDING") {
            state.pending += tasks;
        } else {
            // Every state other than PENDING counts as running, including tasks that are just
            // finishing.
            state.running += tasks;
        }
    }
    return state;
}

}  // namespace

void refuse_while_queued(const Json& study, const fs::path& out, const std::string& what) {
    const QueueState queue = queue_state(study);
    const auto joined = [](const std::vector<std::string>& ids) {
        std::string text;
        for (const std::string& id : ids) text += (text.empty() ? "" : ", ") + id;
        return text;
    };
    // An unanswered squeue is treated like a busy queue, because going on could touch runs that
    // are still being written. A study with no recorded jobs passes without squeue being needed.
    if (!queue.jobs.empty() && !queue.known) {
        throw std::invalid_argument(
            what + ": cannot tell whether Slurm job" + (queue.jobs.size() == 1 ? " " : "s ") +
            joined(queue.jobs) + " of the study in " + out.string() +
            " are still queued or running (" + queue.unknown_why +
            "); run it where squeue answers");
    }
    if (!queue.active_jobs.empty()) {
        throw std::invalid_argument(what + ": Slurm job" +
                                    (queue.active_jobs.size() == 1 ? " " : "s ") +
                                    joined(queue.active_jobs) + " of the study in " +
                                    out.string() +
                                    (queue.active_jobs.size() == 1 ? " is" : " are") +
                                    " still queued or running; wait for " +
                                    (queue.active_jobs.size() == 1 ? "it or scancel it"
                                                                   : "them or scancel them"));
    }
}

namespace {

Json study_or_refuse(const fs::path& out) {
    const std::optional<Json> study = read_study_file(out);
    if (!study) {
        throw std::invalid_argument("sweep: " + out.string() + " holds no study (no readable " +
                                    kStudyFile + ")");
    }
    return *study;
}

}  // namespace

// Works on a sorted copy without duplicates, so the order of the input does not matter: {7, 3, 4,
// 5, 4} gives "3-5,7", and an empty list gives an empty text. A pair such as 3, 4 is written
// "3-4".
std::string array_ranges(const std::vector<int>& indices) {
    std::vector<int> sorted = indices;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::string text;
    for (std::size_t i = 0; i < sorted.size();) {
        std::size_t j = i;
        while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1) ++j;
        text += (text.empty() ? "" : ",") + std::to_string(sorted[i]);
        if (j > i) text += "-" + std::to_string(sorted[j]);
        i = j + 1;
    }
    return text;
}

// An id without "_[" is one task or a plain job and counts as 1. For "123_[0-3,7%2]" the list is
// cut at the '%' to "0-3,7", which gives 4 + 1 = 5.
int tasks_in_squeue_id(const std::string& id) {
    const std::size_t open = id.find("_[");
    if (open == std::string::npos) return 1;
    std::string_view list = std::string_view(id).substr(open + 2);
    list = list.substr(0, list.find_first_of("]%"));
    int tasks = 0;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view range = list.substr(0, comma);
        const std::size_t dash = range.find('-');
        int first = 0;
        int last = 0;
        // from_chars stops at the first character that is not part of the number, so for "0-3" it
        // reads 0 and leaves the part behind the dash to the branch below.
        std::from_chars(range.data(), range.data() + range.size(), first);
        if (dash == std::string_view::npos) {
            last = first;
        } else {
            std::from_chars(range.data() + dash + 1, range.data() + range.size(), last);
        }
        // Both ends belong to the range, hence the + 1; a range written backwards adds 0 instead
        // of lowering the sum.
        tasks += std::max(last - first + 1, 0);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return tasks;
}

int submit_slurm_study(SweepOptions options, const SlurmOptions& slurm, const fs::path& executable) {
    const fs::path sbatch = need_sbatch();
    if (options.keep != Keep::All)
        throw std::invalid_argument("sweep: --keep applies to a sweep on this machine, not --slurm");
    if (slurm.array_max && *slurm.array_max < 1)
        throw std::invalid_argument("sweep: --array-max must be at least 1");
    // The tasks run in another folder on another machine: every path they see is absolute.
    std::error_code ec;
    options.out = fs::absolute(options.out, ec).lexically_normal();
    options.scenario = fs::absolute(options.scenario, ec).lexically_normal();
    // An empty plug-in is left empty and not turned into a path.
    if (!options.plugin.empty()) options.plugin = fs::absolute(options.plugin, ec).lexically_normal().string();
    if (options.folder == FolderMode::Resume) {
        throw std::invalid_argument(
            "sweep --slurm: a submitted study is continued with kestrelvox sweep DIR --slurm "
            "--resubmit");
    }
    // Comes after the paths were made absolute, so the words checked are the ones that go into
    // commands.txt.
    check_command_words(options, executable);
    // A backslash anywhere in sbatch's --output turns off its filename patterns, so every task
    // would write the one file "task-%a.out".
    if (options.out.string().find('\\') != std::string::npos) {
        throw std::invalid_argument("sweep --slurm: --out " + options.out.string() +
                                    " holds a backslash, which turns off Slurm's filename "
                                    "patterns; choose a folder without one (nothing was written)");
    }
    const std::vector<SweepRun> runs = expand_sweep(options);
    // Held until the jobs are submitted and recorded in study.json.
    const StudyFolderLock lock = prepare_study_folder(options, runs.size());

    // One line for each run, in the order of the runs; array.sh finds a run by its line number, so
    // that order must be kept.
    std::string commands;
    for (const std::string& line : run_commands(options, runs, executable)) commands += line + "\n";
    if (!write_file_atomically(options.out / "commands.txt", commands))
        throw std::runtime_error("cannot write " + (options.out / "commands.txt").string());
    const fs::path scripts = options.out / "slurm";
    fs::create_directories(scripts, ec);
    if (ec) throw std::runtime_error("cannot make the folder " + scripts.string() + ": " + ec.message());
    write_script(scripts / "array.sh",
                 "#!/bin/sh\n"
                 "# Task T of an array submitted with the argument OFFSET runs run K = OFFSET + T\n"
                 "# of the study: line K + 1 of commands.txt.\n"
                 "run=$((${1:-0} + SLURM_ARRAY_TASK_ID))\n"
                 "line=$(sed -n \"$((run + 1))p\" " +
                     shell_quote((options.out / "commands.txt").string()) +
                     ")\n"
                     "[ -n \"$line\" ] || { echo \"no run $run in the study\" >&2; "
                     "exit 1; }\n"
                     "exec /bin/sh -c \"$line\"\n");
    write_script(scripts / "collect.sh", "#!/bin/sh\n# Writes the study's summary.csv.\nexec " +
                                             shell_quote(executable.string()) + " sweep --collect " +
                                             shell_quote(options.out.string()) + "\n");

    std::vector<int> indices;
    for (const SweepRun& run : runs) indices.push_back(run.index);
    // The study is read back from the folder, so that submit adds its jobs to what study.json
    // holds.
    return submit(sbatch, options.out, study_or_refuse(options.out), indices, slurm);
}

int resubmit_slurm_study(const fs::path& given_out, const SlurmOptions& given) {
    const fs::path sbatch = need_sbatch();
    std::error_code ec;
    const fs::path out = fs::absolute(given_out, ec).lexically_normal();
    const Json study = study_or_refuse(out);
    // The script is used again as it stands, along with commands.txt; only the run numbers and the
    // options of the submission change.
    if (!fs::exists(out / "slurm" / "array.sh", ec)) {
        throw std::invalid_argument("sweep --resubmit: the study in " + out.string() +
                                    " was not submitted with --slurm");
    }
    const StudyFolderLock lock(out);
    // Must come before the removal below: a task still in the queue could be writing to the very
    // folder that is deleted, or run the same run a second time.
    refuse_while_queued(study, out, "sweep --resubmit");
    const std::size_t runs = study["runs"].get<std::size_t>();
    std::vector<int> redo;
    for (std::size_t k = 0; k < runs; ++k) {
        const int index = static_cast<int>(k);
        const std::optional<RunRecord> record = read_run_record(run_dir(out, index) / "run.json");
        // A run counts as finished when it ended by itself, even with a failure: exit status 1 or
        // 3 is kept, while 137 (128 + 9, killed by a signal) is run again. A missing or unreadable
        // record also means again.
        if (record && !record->interrupted && record->exit_status >= 0 &&
            record->exit_status < 128)
            continue;
        redo.push_back(index);
    }
    if (redo.empty()) {
        std::printf("kestrelvox sweep: every run of %s has a record; nothing to resubmit\n",
                    out.string().c_str());
        return 0;
    }
    // What a failed or killed task left is no result: it goes before the run is submitted again.
    for (const int index : redo) {
        fs::remove_all(run_dir(out, index), ec);
        fs::remove(out / "slurm" / ("task-" + std::to_string(index) + ".out"), ec);
    }
    std::printf("kestrelvox sweep: resubmitting run%s %s\n", redo.size() == 1 ? "" : "s",
                array_ranges(redo).c_str());
    // The options of the first submission carry over unless given anew, and submit stores the
    // merged set for the next time.
    return submit(sbatch, out, study, redo, merged_options(study, given));
}

int print_study_status(const fs::path& given_out) {
    const fs::path& out = given_out;
    const Json study = study_or_refuse(out);
    const std::size_t runs = study["runs"].get<std::size_t>();
    std::size_t done = 0;
    std::size_t failed = 0;
    std::size_t model_ended = 0;
    for (std::size_t k = 0; k < runs; ++k) {
        const std::optional<RunRecord> record =
            read_run_record(run_dir(out, static_cast<int>(k)) / "run.json");
        // A run stopped by a signal (the scheduler's time limit, scancel) has no whole result.
        if (!record || record->interrupted || record->exit_status >= 128) continue;
        ++done;
        // Status 3, a run ended by a model, is counted apart from the failures; both are part of
        // done.
        if (record->exit_status == 3) {
            ++model_ended;
        } else if (record->exit_status != 0) {
            ++failed;
        }
    }
    // The line is left open here; the queue part and the newline follow below.
    std::printf("%s: %zu of %zu runs done (%zu failed, %zu ended by a model), %zu not done",
                out.string().c_str(), done, runs, failed, model_ended, runs - done);
    const QueueState queue = queue_state(study);
    // Skipped for a study without Slurm jobs and when squeue gave no answer, so missing figures
    // are not shown as zeros.
    if (queue.known) {
        std::printf(": %d running, %d pending in squeue", queue.running, queue.pending);
        // Runs are missing and no task is left in the queue to make them, so waiting will not help
        // and the next commands are named.
        if (done < runs && queue.running + queue.pending == 0)
            std::printf(" (--collect lists them, --slurm --resubmit runs them again)");
    }
    std::printf("\n");
    // Failed runs count as done, so 0 means that every run has ended and not that each succeeded;
    // 4 lets a script tell an unfinished study from an error.
    return done == runs ? 0 : 4;
}

}  // namespace kv
