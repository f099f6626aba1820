// Study folders: one sweep at a time (the folder's lock), Slurm jobs that squeue cannot vouch for,
// what --force removes and what it refuses, --keep on a full disk, and --resume against every
// file a run reads.
#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "study/keep.h"
#include "study/run_record.h"
#include "study/study_file.h"
#include "study/study_lock.h"
#include "study/sweep.h"
#include "tests/support/runner.h"

namespace {

namespace fs = std::filesystem;
using kvtest::read_file;

// Two script nodes; a sends the text of msg.txt to b at t = 1. Long enough (a few tenths of a
// second of wall time per run with the duration raised) to be caught running.
const std::string kScripted =
    "[simulation]\nduration = 2.0\nseed = 3\n"
    "[[node]]\nname = \"a\"\nmodel = \"script\"\n[node.attributes]\n\"MG IP Address\" = "
    "\"10.0.0.1\"\n"
    "[[node.send]]\nat = 1.0\nto = \"10.0.0.2\"\ntext_file = \"msg.txt\"\n"
    "[[node]]\nname = \"b\"\nmodel = \"script\"\n[node.attributes]\n\"MG IP Address\" = "
    "\"10.0.0.2\"\n"
    "[[link]]\na = \"a\"\nb = \"b\"\n";

class StudyFolder : public kvtest::TempDirTest {
protected:
    void SetUp() override {
        kvtest::TempDirTest::SetUp();
        write("scripted.toml", kScripted);
        write("msg.txt", "MEGACO/1 [10.0.0.1]:2944\nTransaction = 1 {\n");
    }
    // A sweep of the scripted scenario over two link delays, into `out`.
    static std::string sweep(const std::string& out, const std::string& extra = "") {
        return "sweep scripted.toml --set link.*.delay=0.001,0.002 --out " + out + " " + extra;
    }
};

// A second sweep is refused while the first holds the folder, whatever it asks of the folder,
// and it names the holder; nothing of the first's study changes.
TEST_F(StudyFolder, ASecondSweepIsRefusedWhileTheFirstHoldsTheFolder) {
    ASSERT_EQ(run(sweep("study")).status, 0);
    const std::string summary = read_file(path("study/summary.csv"));
    {
        const kv::StudyFolderLock held(path("study"));
        const std::string holder = "another sweep (process " + std::to_string(::getpid()) + ") is using";
        for (const std::string mode : {"--force", "--resume", "", "--resume --print-commands"}) {
            SCOPED_TRACE(mode);
            const kvtest::Outcome o = run(sweep("study", mode));
            EXPECT_EQ(o.status, 1);
            EXPECT_NE(o.err.find(holder), std::string::npos) << o.err;
        }
        // An empty folder, too.
        fs::create_directories(path("fresh"));
        const kv::StudyFolderLock fresh(path("fresh"));
        EXPECT_NE(run(sweep("fresh")).err.find(holder), std::string::npos);
        EXPECT_EQ(read_file(path("study/summary.csv")), summary);
        EXPECT_TRUE(fs::exists(path("study/run-1/run.json")));
    }
    EXPECT_EQ(run(sweep("study", "--force")).status, 0);

    // Two sweeps for real: the second, started while the first runs, is refused with the first's
    // process id, and the first's study comes out whole.
    // Runs of about half a second each (a long call), two at a time.
    const std::string both = "sweep '" + (kvtest::kSourceDir / "scenarios/study-delay.toml").string() +
                             "' --set simulation.duration=6000 --set 'node.gw-a.attributes.User "
                             "On-Hook Time (sec)=299000' --set link.*.delay=0.001,0.002 --repeat 3 "
                             "--jobs 2 --keep summary --out both";
    const std::string line = "cd '" + dir_.string() + "' && exec '" + kvtest::kBinary + "' " +
                             both + " </dev/null >first.out 2>first.err";
    const pid_t first = ::fork();
    if (first == 0) {
        ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(first, 0);
    for (int i = 0; i < 6000 && !fs::exists(path("both/run-0")); ++i) ::usleep(10000);
    const kvtest::Outcome second = run(both + " --force");
    int raw = 0;
    ::waitpid(first, &raw, 0);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("another sweep (process " + std::to_string(first) + ") is using"),
              std::string::npos)
        << second.err;
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 0) << read_file(path("first.err"));
    const std::string rows = read_file(path("both/summary.csv"));
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 7) << rows;
    EXPECT_EQ(rows.find(",missing"), std::string::npos) << rows;
}

// A study with Slurm jobs is kept or emptied only when squeue says that none of them is queued:
// a squeue that fails, or none at all, refuses as a listed job does. Stand-in sbatch and squeue.
TEST_F(StudyFolder, ForceAndResumeRefuseWhenSqueueCannotSayTheJobsAreGone) {
    fs::create_directories(path("bin"));
    write("bin/sbatch", "#!/bin/sh\necho 4711\n");
    fs::permissions(path("bin/sbatch"), fs::perms::owner_all);
    ASSERT_EQ(shell("PATH='" + path("bin").string() + "' '" + kvtest::kBinary + "' " +
                    sweep("study", "--slurm"))
                  .status,
              0);
    struct Case {
        std::string squeue;  // the stand-in's body; "" for none on PATH
        std::string message;  // "" when the sweep goes ahead
    };
    for (const Case& c : {Case{"exit 1", "squeue failed (status 1)"},
                          Case{"", "squeue is not on PATH"},
                          Case{"kill -KILL $$", "squeue did not run to its end"},
                          Case{"echo '4711_[0-1] PENDING'", "still queued or running"},
                          Case{"exit 0", ""}}) {
        SCOPED_TRACE(c.squeue);
        fs::remove(path("bin/squeue"));
        if (!c.squeue.empty()) {
            write("bin/squeue", "#!/bin/sh\n" + c.squeue + "\n");
            fs::permissions(path("bin/squeue"), fs::perms::owner_all);
        }
        for (const std::string mode : {"--resume", "--force"}) {
            SCOPED_TRACE(mode);
            const kvtest::Outcome o = shell("PATH='" + path("bin").string() + "' '" +
                                            kvtest::kBinary + "' " + sweep("study", mode));
            if (c.message.empty()) {
                EXPECT_EQ(o.status, 0) << o.err;
                continue;
            }
            EXPECT_EQ(o.status, 1);
            EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
            if (c.message != "still queued or running") {
                EXPECT_NE(o.err.find("cannot tell whether Slurm job 4711 of the study"),
                          std::string::npos)
                    << o.err;
            }
            EXPECT_TRUE(fs::exists(path("study/commands.txt")));
        }
        if (c.message.empty()) break;
        // --resubmit alike.
        const kvtest::Outcome o = shell("PATH='" + path("bin").string() + "' '" + kvtest::kBinary +
                                        "' sweep study --slurm --resubmit");
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    }
}

// --force removes exactly what the study wrote, temporary files of its interrupted writes
// included, and refuses a folder holding anything else (naming it, and removing nothing).
TEST_F(StudyFolder, ForceRemovesOnlyWhatTheStudyWrote) {
    struct Case {
        std::string entry;    // a file, or a folder when it ends in '/'; "->X" makes a link to X
        std::string refused;  // what the refusal names; "" when the folder is emptied
    };
    for (const Case& c : {Case{".study.json.partial-4242", ""},
                          Case{".summary.csv.partial-4242-3", ""},
                          Case{"run-1/.run.json.partial-77", ""},
                          Case{"run-1/subtract.jsonl", ""},
                          Case{"slurm/.array.sh.partial-9", ""},
                          Case{"slurm/task-1.out", ""},
                          Case{"notes.tmp-1", "notes.tmp-1"},
                          Case{".study.json.partial-x", ".study.json.partial-x"},
                          Case{"run-007/README", "run-007"},
                          Case{"run-1/README", "run-1/README"},
                          Case{"run-1/keep/", "run-1/keep"},
                          Case{"run-2/", "run-2"},
                          Case{"run-01/", "run-01"},
                          Case{"slurm/task-2.out", "slurm/task-2.out"},
                          Case{"slurm/notes", "slurm/notes"},
                          Case{"run-0->mine", "run-0"},
                          Case{"summary.csv->mine/data.csv", "summary.csv"}}) {
        SCOPED_TRACE(c.entry);
        const fs::path out = path("study");
        fs::remove_all(out);
        fs::remove_all(path("mine"));
        fs::create_directories(path("mine"));
        write("mine/data.csv", "mine\n");
        kv::SweepOptions options;
        options.scenario = path("scripted.toml");
        options.axes = {kv::parse_sweep_axis("link.*.delay=0.001,0.002")};
        options.out = out;
        { const kv::StudyFolderLock lock = kv::prepare_study_folder(options, 2); }
        for (const char* file : {"run-0/run.json", "run-0/stats.csv", "run-1/messages.jsonl",
                                 "run-1/stdout.txt"}) {
            fs::create_directories((out / file).parent_path());
            std::ofstream(out / file) << "x\n";
        }
        std::ofstream(out / "summary.csv") << "run\n";
        const std::size_t arrow = c.entry.find("->");
        if (arrow != std::string::npos) {
            const std::string name = c.entry.substr(0, arrow);
            fs::remove_all(out / name);
            fs::create_symlink(path(c.entry.substr(arrow + 2)), out / name);
        } else {
            fs::create_directories((out / c.entry).parent_path());
            if (c.entry.back() == '/') {
                fs::create_directories(out / c.entry);
            } else {
                std::ofstream(out / c.entry) << "x\n";
            }
        }
        options.folder = kv::FolderMode::Force;
        if (c.refused.empty()) {
            EXPECT_NO_THROW({ const kv::StudyFolderLock lock = kv::prepare_study_folder(options, 2); });
            std::vector<std::string> left;
            for (const fs::directory_entry& e : fs::directory_iterator(out))
                left.push_back(e.path().filename().string());
            std::sort(left.begin(), left.end());
            EXPECT_EQ(left, (std::vector<std::string>{kv::kStudyLockFile, "study.json"}));
        } else {
            try {
                const kv::StudyFolderLock lock = kv::prepare_study_folder(options, 2);
                ADD_FAILURE() << "emptied";
            } catch (const std::invalid_argument& e) {
                const std::string what = e.what();
                EXPECT_NE(what.find("holds what its study did not write: " + c.refused),
                          std::string::npos)
                    << what;
            }
            EXPECT_TRUE(fs::exists(out / "run-0" / "run.json") || c.entry.starts_with("run-0->"));
            EXPECT_TRUE(fs::exists(out / "summary.csv"));
        }
        EXPECT_EQ(read_file(path("mine/data.csv")), "mine\n");
    }
}

// --keep summary cuts a run's folder down only once subtract.jsonl is written whole: on a full
// disk (here /dev/full) the folder stays as the run left it, and the answer says why.
TEST_F(StudyFolder, KeepSummaryOnAFullDiskKeepsTheMessageLog) {
    const std::string subtract = "{\"from\":\"gw-a\",\"text\":\"Subtract = tr {...\"}\n";
    for (const bool full : {true, false}) {
        SCOPED_TRACE(full ? "full" : "room");
        const fs::path run = path(full ? "full" : "room");
        fs::create_directories(run);
        std::ofstream(run / "messages.jsonl") << "{\"text\":\"Add\"}\n" << subtract;
        std::ofstream(run / "stats.csv") << "x\n";
        std::ofstream(run / "stdout.txt") << "x\n";
        if (full) fs::create_symlink("/dev/full", run / "subtract.jsonl");
        const std::string answer = kv::apply_keep(kv::Keep::Summary, run, 0);
        EXPECT_EQ(fs::exists(run / "messages.jsonl"), full);
        EXPECT_EQ(fs::exists(run / "stats.csv"), full);
        EXPECT_EQ(fs::exists(run / "stdout.txt"), full);
        if (full) {
            EXPECT_NE(answer.find("cannot write " + (run / "subtract.jsonl").string() +
                                  ": No space left on device"),
                      std::string::npos)
                << answer;
        } else {
            EXPECT_EQ(answer, "");
            EXPECT_EQ(read_file(run / "subtract.jsonl"), subtract);
        }
    }
}

// The same through a sweep, on a file system that is full when the run has ended (a tmpfs with
// exactly as many inodes as the run's folder needs): the sweep says which run, keeps its message
// log and exits 1. Needs root to mount the tmpfs.
TEST_F(StudyFolder, ASweepWhoseKeepFailsSaysSoAndExitsOne) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    const fs::path disk = path("disk");
    fs::create_directories(disk);
    struct Mount {
        fs::path at;
        bool mounted = false;
        bool mount(const std::string& options) {
            umount();
            mounted = kvtest::run_shell("mount -t tmpfs -o " + options + " tmpfs '" + at.string() + "'",
                                        at.parent_path(), at.parent_path())
                          .status == 0;
            return mounted;
        }
        void umount() {
            if (mounted) kvtest::run_shell("umount '" + at.string() + "'", "/", at.parent_path());
            mounted = false;
        }
        ~Mount() { umount(); }
    } mount{disk};
    if (!mount.mount("size=16m")) GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string one_run = "sweep '" + path("scripted.toml").string() +
                                "' --set link.*.delay=0.001 --keep all --out '" + (disk / "study").string() + "'";
    ASSERT_EQ(run(one_run).status, 0);
    // The inodes a whole one-run study takes, but for those of what is written after the runs:
    // summary.csv, points.csv, calls.csv, gateways.csv and report.html.
    struct statvfs counts {};
    ASSERT_EQ(::statvfs(disk.c_str(), &counts), 0);
    const auto inodes = static_cast<unsigned long>(counts.f_files - counts.f_ffree) - 5;
    ASSERT_TRUE(mount.mount("size=16m,nr_inodes=" + std::to_string(inodes)));
    const std::string keep = one_run.substr(0, one_run.find("--keep all")) + "--keep summary" +
                             one_run.substr(one_run.find("--keep all") + 10);
    const kvtest::Outcome o = run(keep);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("run 0: cannot write " + (disk / "study/run-0/subtract.jsonl").string() +
                         ": No space left on device; its folder is kept whole"),
              std::string::npos)
        << o.err;
    EXPECT_TRUE(fs::exists(disk / "study/run-0/messages.jsonl"));
    EXPECT_TRUE(fs::exists(disk / "study/run-0/run.json"));
}

// --resume keeps a run only while every file it read is unchanged: the text_file the scenario
// names as well as the scenario; the record names each text_file with its SHA-256.
TEST_F(StudyFolder, ResumeRunsAgainTheRunsWhoseTextFileChanged) {
    const std::string study = sweep("study", "--repeat 2");
    const kvtest::Outcome first = run(study);
    ASSERT_EQ(first.status, 0) << first.err;
    const auto record = kv::read_run_record(path("study/run-3/run.json"));
    ASSERT_TRUE(record);
    // sha256sum of the two lines msg.txt holds.
    const std::vector<std::pair<std::string, std::string>> text_files{
        {"msg.txt", "631b94a89d1ee1a04fdf812fb9dc7aded00fa0563663ebd10e833e66d7f8470b"}};
    EXPECT_EQ(record->inputs.text_files, text_files);
    EXPECT_NE(run(study + " --resume").err.find("4 of 4 runs kept"), std::string::npos);
    write("msg.txt", "MEGACO/1 [10.0.0.1]:2944\nTransaction = 3 {\n");
    const kvtest::Outcome edited = run(study + " --resume");
    EXPECT_EQ(edited.status, 0) << edited.err;
    EXPECT_NE(edited.err.find("0 of 4 runs kept from the earlier sweep, 4 to run"), std::string::npos)
        << edited.err;
    EXPECT_NE(read_file(path("study/run-3/stdout.txt")).find("Transaction = 3"), std::string::npos)
        << read_file(path("study/run-3/stdout.txt"));
    EXPECT_NE(run(study + " --resume").err.find("4 of 4 runs kept"), std::string::npos);
}

}  // namespace
