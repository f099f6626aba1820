// Studies on a real Slurm: a one-node cluster of its own (munged, slurmctld, slurmd started as
// child processes in a short temporary folder, its MaxArraySize set low so that a 12-run study
// takes two job arrays), a 12-run study submitted with --slurm against the same study run
// locally, and a study with a task killed in its second array that --collect names and
// --resubmit completes. Skips where the Slurm binaries are missing or the test is not root. Every daemon it
// starts is stopped by its process id, whether the test passed or not.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tests/support/runner.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kvtest::read_file;

bool on_path(const std::string& program) {
    const int raw = std::system(("command -v " + program + " >/dev/null 2>&1").c_str());
    return WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
}

// A TCP port that nothing listens on at the moment.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Polls `done` every 50 ms for at most `limit` seconds; whether it came true.
template <typename Done>
bool wait_for(double limit, Done done) {
    const auto start = Clock::now();
    while (seconds_since(start) < limit) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// The one-node cluster. Its folder is short (socket paths past about 73 bytes make every job
// fail at launch), and the daemons run in the foreground as our children, so that each is
// stopped and reaped by its own process id.
class Cluster {
public:
    Cluster() {
        char pattern[] = "/tmp/kvs.XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        fs::create_directories(dir_ / "state");
        fs::create_directories(dir_ / "spool");
        const fs::path key = dir_ / "munge.key";
        if (std::system(("mungekey --create --keyfile=" + key.string() + " >/dev/null 2>&1").c_str()) != 0)
            return;
        fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
        const std::string socket = (dir_ / "m.sock").string();
        const long cpus = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
        std::ofstream(dir_ / "slurm.conf")
            << "ClusterName=kvtest\n"
               "SlurmctldHost=localhost(127.0.0.1)\n"
            << "SlurmctldPort=" << free_port() << "\nSlurmdPort=" << free_port() << "\n"
            << "SlurmUser=root\nSlurmdUser=root\n"
               "AuthType=auth/munge\nCredType=cred/munge\n"
            << "AuthInfo=socket=" << socket << "\n"
            << "StateSaveLocation=" << (dir_ / "state").string() << "\n"
            << "SlurmdSpoolDir=" << (dir_ / "spool").string() << "\n"
            << "SlurmctldPidFile=" << (dir_ / "ctld.pid").string() << "\n"
            << "SlurmdPidFile=" << (dir_ / "d.pid").string() << "\n"
            << "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\n"
               "SchedulerType=sched/backfill\n"
               "SchedulerParameters=batch_sched_delay=0,bf_interval=1,sched_min_interval=0\n"
               "SelectType=select/cons_tres\nSelectTypeParameters=CR_Core\n"
               "ReturnToService=2\nMpiDefault=none\nInactiveLimit=0\n"
               "JobAcctGatherType=jobacct_gather/none\n"
               "AccountingStorageType=accounting_storage/none\nJobCompType=jobcomp/none\n"
               "SwitchType=switch/none\n"
               // Low, so that the 12-run studies take two job arrays each (task ids 0-9).
               "MaxArraySize=10\n"
            << "NodeName=kvnode NodeAddr=127.0.0.1 CPUs=" << cpus << " State=UNKNOWN\n"
            << "PartitionName=kv Nodes=kvnode Default=YES MaxTime=INFINITE State=UP\n";
        const std::string conf = (dir_ / "slurm.conf").string();
        ::setenv("SLURM_CONF", conf.c_str(), 1);

        const auto start = Clock::now();
        start_daemon("munged", {"munged", "--foreground", "--force", "--socket=" + socket,
                                "--key-file=" + key.string(),
                                "--pid-file=" + (dir_ / "munged.pid").string(),
                                "--log-file=" + (dir_ / "munged.log").string(),
                                "--seed-file=" + (dir_ / "munged.seed").string()});
        if (!wait_for(10, [&] { return fs::exists(socket); })) return;
        start_daemon("slurmctld", {"slurmctld", "-D", "-f", conf});
        start_daemon("slurmd", {"slurmd", "-D", "-N", "kvnode", "-f", conf});
        up_ = wait_for(30, [&] {
            const kvtest::Outcome o = kvtest::run_shell("sinfo -h -o %T", dir_, dir_);
            return o.status == 0 && o.out == "idle\n";
        });
        setup_seconds_ = seconds_since(start);
    }

    ~Cluster() {
        // Jobs outlive slurmd: cancel them first and give their steps a moment to end.
        if (up_) {
            std::system("scancel --user=root >/dev/null 2>&1");
            wait_for(10, [&] {
                const kvtest::Outcome o = kvtest::run_shell("squeue -h", dir_, dir_);
                return o.status == 0 && o.out.empty();
            });
        }
        for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it) stop(it->second, it->first);
        ::unsetenv("SLURM_CONF");
        if (!dir_.empty()) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
        }
    }
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    bool up() const { return up_; }
    double setup_seconds() const { return setup_seconds_; }
    const fs::path& dir() const { return dir_; }
    std::string logs() const {
        return read_file(dir_ / "slurmctld.out") + read_file(dir_ / "slurmd.out") +
               read_file(dir_ / "munged.out");
    }

private:
    void start_daemon(const std::string& name, std::vector<std::string> words) {
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        const std::string log = (dir_ / (name + ".out")).string();
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        if (pid > 0) daemons_.emplace_back(name, pid);
    }

    // SIGTERM, up to 10 s for it to end, then SIGKILL; reaped either way.
    static void stop(pid_t pid, const std::string& name) {
        ::kill(pid, SIGTERM);
        int raw = 0;
        const bool ended = wait_for(10, [&] { return ::waitpid(pid, &raw, WNOHANG) == pid; });
        if (!ended) {
            std::fprintf(stderr, "cluster test: %s (pid %d) did not stop; killing it\n",
                         name.c_str(), static_cast<int>(pid));
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &raw, 0);
        }
    }

    fs::path dir_;
    std::vector<std::pair<std::string, pid_t>> daemons_;
    bool up_ = false;
    double setup_seconds_ = 0.0;
};

class SlurmStudy : public kvtest::TempDirTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the cluster test starts Slurm daemons: run it as root";
        for (const char* program :
             {"mungekey", "munged", "slurmctld", "slurmd", "sbatch", "squeue", "sinfo", "scancel"}) {
            if (!on_path(program))
                GTEST_SKIP() << program << " is missing (Debian: munge slurmctld slurmd slurm-client)";
        }
        kvtest::TempDirTest::SetUp();
        cluster_ = std::make_unique<Cluster>();
        ASSERT_TRUE(cluster_->up()) << cluster_->logs();
        std::printf("cluster test: one-node cluster up in %.2f s\n", cluster_->setup_seconds());
    }
    void TearDown() override {
        cluster_.reset();
        if (!dir_.empty()) kvtest::TempDirTest::TearDown();
    }

    // Waits (bounded) until the cluster's queue is empty: the array and the collect job ended.
    void wait_for_queue(const char* what) {
        const auto start = Clock::now();
        ASSERT_TRUE(wait_for(60, [&] {
            const kvtest::Outcome o = shell("squeue -h");
            return o.status == 0 && o.out.empty();
        }))
            << what << ": jobs still queued after 60 s\n"
            << shell("squeue").out;
        std::printf("cluster test: %s ran in %.2f s\n", what, seconds_since(start));
    }

    // summary.csv as lines without the wall_seconds column (the sixth).
    std::vector<std::string> summary(const std::string& out) const {
        std::vector<std::string> lines;
        std::istringstream in(read_file(path(out) / "summary.csv"));
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> fields;
            std::istringstream fields_in(line);
            for (std::string field; std::getline(fields_in, field, ',');) fields.push_back(field);
            if (fields.size() > 5) fields.erase(fields.begin() + 5);
            std::string joined;
            for (const std::string& f : fields) joined += f + ",";
            lines.push_back(joined);
        }
        return lines;
    }

    std::unique_ptr<Cluster> cluster_;
};

std::string study_args(const fs::path& scenario) {
    return "sweep '" + scenario.string() +
           "' --set 'link.*.delay=0.001,0.01' --set 'link.*.loss=0,0.01' --repeat 3 "
           "--wall-clock 2010-12-10T11:34:12";
}

TEST_F(SlurmStudy, ArrayRunsThePrintedCommandsAndCollectsTheLocalSummary) {
    const fs::path scenario = kvtest::kSourceDir / "scenarios" / "study-delay.toml";
    const fs::path cluster_out = path("cluster");
    const auto submitted_at = Clock::now();
    const kvtest::Outcome submit =
        run(study_args(scenario) + " --out '" + cluster_out.string() + "' --slurm --array-max 8");
    ASSERT_EQ(submit.status, 0) << submit.err;
    EXPECT_NE(submit.out.find("12 runs submitted as 2 job arrays (task ids below the cluster's "
                              "MaxArraySize, 10):\n"),
              std::string::npos)
        << submit.out;
    EXPECT_NE(submit.out.find(": runs 10-11 (task T is run 10 + T)\n"), std::string::npos)
        << submit.out;
    EXPECT_NE(submit.out.find("sweep --status"), std::string::npos) << submit.out;
    // Right after submission the study is not complete.
    const kvtest::Outcome early = run("sweep --status '" + cluster_out.string() + "'");
    EXPECT_EQ(early.status, 4) << early.out << early.err;
    EXPECT_NE(early.out.find("of 12 runs done"), std::string::npos) << early.out;
    EXPECT_NE(early.out.find("pending in squeue"), std::string::npos) << early.out;

    // Nothing empties or reruns the folder while its jobs are queued.
    const kvtest::Outcome forced =
        run(study_args(scenario) + " --out '" + cluster_out.string() + "' --force");
    EXPECT_EQ(forced.status, 1);
    EXPECT_NE(forced.err.find("still queued or running"), std::string::npos) << forced.err;

    const kvtest::Outcome local = run(study_args(scenario) + " --jobs 4 --out local");
    ASSERT_EQ(local.status, 0) << local.err;
    wait_for_queue("the 12-run study's two arrays and its collect job");
    std::printf("cluster test: submission to summary %.2f s\n", seconds_since(submitted_at));

    const std::vector<std::string> expected = summary("local");
    ASSERT_EQ(expected.size(), 13u);
    EXPECT_EQ(summary("cluster"), expected) << read_file(cluster_out / "summary.csv");
    // Slurm's output of run K is slurm/task-K.out in either array, and there is one per run.
    std::size_t task_outputs = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(cluster_out / "slurm"))
        task_outputs += e.path().filename().string().starts_with("task-");
    EXPECT_EQ(task_outputs, 12u);
    EXPECT_TRUE(fs::exists(cluster_out / "slurm" / "task-11.out"));
    const kvtest::Outcome status = run("sweep --status '" + cluster_out.string() + "'");
    EXPECT_EQ(status.status, 0) << status.out << status.err;
    EXPECT_NE(status.out.find("12 of 12 runs done (0 failed"), std::string::npos) << status.out;

    // Each task ran exactly the line that --print-commands prints for its index.
    const kvtest::Outcome printed = run(study_args(scenario) + " --out '" + cluster_out.string() +
                                        "' --print-commands --resume");
    ASSERT_EQ(printed.status, 0) << printed.err;
    EXPECT_EQ(printed.out, read_file(cluster_out / "commands.txt"));
}

TEST_F(SlurmStudy, AKilledTaskIsNamedByCollectAndResubmitted) {
    const fs::path scenario = kvtest::kSourceDir / "scenarios" / "study-delay.toml";
    const std::string out = path("killed").string();
    // Runs 10 and 11, in the second array, go on ticking for 150,000 simulated seconds after the
    // call (about 3 s of wall time, little output): run 11 is cancelled while it runs.
    const kvtest::Outcome submit =
        run("sweep '" + scenario.string() +
            "' --set simulation.duration=64,64,64,64,64,150000 --repeat 2 --out '" + out +
            "' --slurm");
    ASSERT_EQ(submit.status, 0) << submit.err;
    const std::string marker = "job array ";
    const std::size_t at = submit.out.find(marker, submit.out.find(marker) + 1);
    ASSERT_NE(at, std::string::npos) << submit.out;
    const std::string array = submit.out.substr(at + marker.size(),
                                                submit.out.find(':', at) - at - marker.size());
    ASSERT_TRUE(wait_for(30, [&] {
        return shell("squeue -h -t RUNNING -o %i").out.find(array + "_1\n") != std::string::npos &&
               fs::exists(fs::path(out) / "run-11" / "stats.csv");
    })) << shell("squeue").out;
    ASSERT_EQ(shell("scancel " + array + "_1").status, 0);
    wait_for_queue("the 12-run study with a cancelled task");

    // The cancelled run has no whole record: --collect names it, --status is not done.
    const kvtest::Outcome collect = run("sweep --collect '" + out + "'");
    EXPECT_EQ(collect.status, 2) << collect.err;
    const bool named = collect.err.find("1 of 12 runs missing") != std::string::npos ||
                       collect.err.find("1 of 12 runs stopped by a signal") != std::string::npos;
    EXPECT_TRUE(named) << collect.err;
    EXPECT_NE(collect.err.find("): 11\n"), std::string::npos) << collect.err;
    const kvtest::Outcome status = run("sweep --status '" + out + "'");
    EXPECT_EQ(status.status, 4);
    EXPECT_NE(status.out.find("11 of 12 runs done"), std::string::npos) << status.out;
    EXPECT_EQ(summary("killed").at(11).substr(0, 8), "10,done,") << read_file(fs::path(out) / "summary.csv");

    // Run 11 goes again as task 1 of an array of its own part.
    const kvtest::Outcome resubmit = run("sweep '" + out + "' --slurm --resubmit");
    ASSERT_EQ(resubmit.status, 0) << resubmit.err;
    EXPECT_NE(resubmit.out.find("resubmitting run 11\n"), std::string::npos) << resubmit.out;
    EXPECT_NE(resubmit.out.find(": run 11 (task T is run 10 + T)\n"), std::string::npos)
        << resubmit.out;
    wait_for_queue("the resubmitted task");
    const kvtest::Outcome done = run("sweep --status '" + out + "'");
    EXPECT_EQ(done.status, 0) << done.out;
    const std::vector<std::string> rows = summary("killed");
    ASSERT_EQ(rows.size(), 13u);
    for (std::size_t r = 1; r < rows.size(); ++r) {
        const std::string start = std::to_string(r - 1) + ",done,0,";
        EXPECT_EQ(rows[r].substr(0, start.size()), start) << rows[r];
    }
    // The resubmitted run ran to its end: its duration and the simulated time reached.
    EXPECT_NE(rows[12].find(",150000,150000,"), std::string::npos) << rows[12];
    EXPECT_TRUE(fs::exists(fs::path(out) / "slurm" / "task-11.out"));
    // Nothing is left to resubmit.
    const kvtest::Outcome again = run("sweep '" + out + "' --slurm --resubmit");
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(again.out.find("nothing to resubmit"), std::string::npos) << again.out;
}

}  // namespace
