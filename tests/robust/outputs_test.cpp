// Every output is complete or an error: failing files, shared paths and interrupted runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/runner.h"

namespace {

namespace fs = std::filesystem;

using kvtest::Outcome;

// The same string is the input of the runs and, in one case of the first test, the argument of
// --calls, so that case hands the program its own scenario as an output.
const std::string kScenario = (kvtest::kSourceDir / "scenarios" / "basic-call.toml").string();

class Outputs : public kvtest::TempDirTest {};

TEST_F(Outputs, AFileThatCannotBeWrittenEndsTheRunWithStatusOneAndItsName) {
    // A write to this Linux device fails with ENOSPC, which is where the expected "No space left
    // on device" comes from. Systems without it skip those cases and still run the others.
    const bool has_full = fs::exists("/dev/full");
    // Opening a directory for writing fails with EISDIR. The folder must also exist for
    // folder/../r.html to resolve to r.html in the clash case.
    fs::create_directories(path("folder"));
    // A copy taken before the runs, compared at the end to show that naming the scenario as an
    // output did not overwrite it.
    write("taken.toml", kvtest::read_file(kScenario));
    struct Case {
        std::string args;     // after `run SCENARIO --quiet`
        std::string message;  // on stderr
        bool needs_full;
    };
    // The message is searched for as a substring, so a row that gives just "folder" asks for the
    // name and leaves the wording open. The clash rows spell one file in two ways (a.csv and
    // ./a.csv), so comparing the arguments as plain text would miss them. In the row "--trace=t
    // --stats t" the message names --stats first, so the order in the message is not that of the
    // command line.
    const std::vector<Case> cases = {
        {"--stats /dev/full", "kestrelvox: cannot write /dev/full: No space left on device", true},
        {"--messages /dev/full", "kestrelvox: cannot write /dev/full: No space left on device", true},
        {"--trace=/dev/full", "kestrelvox: cannot write /dev/full: No space left on device", true},
        {"--report /dev/full", "kestrelvox: cannot write /dev/full: No space left on device", true},
        {"--calls /dev/full", "kestrelvox: cannot write /dev/full: No space left on device", true},
        {"--pcap /dev/full", "kestrelvox: cannot write /dev/full", true},
        {"--run-json /dev/full", "kestrelvox: cannot write /dev/full: No space left on device", true},
        {"--stats folder", "folder", false},
        {"--messages folder", "folder", false},
        {"--report folder", "kestrelvox: cannot write folder: Is a directory", false},
        {"--calls folder", "kestrelvox: cannot write folder: Is a directory", false},
        {"--pcap folder", "folder", false},
        {"--run-json folder", "kestrelvox: cannot write folder: Is a directory", false},
        {"--report no-such-folder/r.html", "kestrelvox: cannot write no-such-folder/r.html: No such file or directory", false},
        {"--stats a.csv --messages ./a.csv", "kestrelvox: --stats and --messages both name ./a.csv", false},
        {"--report r.html --calls folder/../r.html", "kestrelvox: --report and --calls both name folder/../r.html", false},
        {"--pcap x --run-json x", "kestrelvox: --pcap and --run-json both name x", false},
        {"--trace=t --stats t", "kestrelvox: --stats and --trace both name t", false},
        {"--calls " + kScenario, "kestrelvox: --calls names the scenario file", false},
        // Several outputs on one device are no clash; each failure is named.
        {"--report /dev/full --calls /dev/full", "kestrelvox: cannot write /dev/full", true},
    };
    // The cases share one temporary folder, so whatever a run leaves behind is still there for the
    // checks after the loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        if (c.needs_full && !has_full) continue;
        const Outcome o = run("run " + kScenario + " --quiet " + c.args);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    }
    // A refused run opened nothing: the files another output or the scenario would have shared
    // are untouched or absent.
    EXPECT_FALSE(fs::exists(path("a.csv")));
    // The clash case is what names r.html in this folder; the other r.html path lies in a folder
    // that does not exist. Its absence shows the refusal came before the report was opened.
    EXPECT_FALSE(fs::exists(path("r.html")));
    EXPECT_EQ(kvtest::read_file(kScenario), kvtest::read_file(path("taken.toml")));
    // A failed report leaves no temporary file behind.
    for (const auto& entry : fs::directory_iterator(dir_)) {
        // The scan is not recursive: it looks for the temporary name beside the requested outputs,
        // not inside "folder".
        EXPECT_EQ(entry.path().filename().string().find(".partial-"), std::string::npos)
            << entry.path();
    }
}

// An output on the code the run executes, or on the file a standard stream already writes,
// would take it from under the running process (a truncated plug-in ends it with SIGBUS; the
// stream's lines vanish with the renamed file): each is refused before anything is opened. The
// runner and its plug-in are copies, so that a fault here cannot break the build.
TEST_F(Outputs, AnOutputOnWhatTheRunExecutesOrOnAStandardStreamsFileIsRefused) {
    const fs::path build = fs::path(kvtest::kBinary).parent_path();
    fs::copy_file(kvtest::kBinary, path("kv"));
    fs::copy_file(build / "libkestrelvox_kernel.so", path("libkestrelvox_kernel.so"));
    fs::copy_file(build / "libkestrelvox.so", path("plugin.so"));
    const std::string plugin = kvtest::read_file(path("plugin.so"));
    struct Case {
        std::string args;     // after `run SCENARIO --quiet --plugin ./plugin.so`
        std::string message;  // on stderr
    };
    const std::vector<Case> cases = {
        {"--stats plugin.so",
         "kestrelvox: --stats names the plug-in ./plugin.so, which the run reads; give --stats a "
         "file of its own"},
        {"--run-json \"$PWD/plugin.so\"", "kestrelvox: --run-json names the plug-in ./plugin.so"},
        {"--report kv", "kestrelvox: --report names the kestrelvox executable "},
        {"--stats kv-stdout.txt",
         "kestrelvox: --stats names kv-stdout.txt, the file standard output already writes; give "
         "--stats a file of its own, or send standard output elsewhere"},
        {"--messages /dev/stdout",
         "kestrelvox: --messages names /dev/stdout, the file standard output already writes"},
        {"--calls kv-stderr.txt",
         "kestrelvox: --calls names kv-stderr.txt, the file standard error already writes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome o = kvtest::run_shell(
            "./kv run " + kScenario + " --quiet --plugin ./plugin.so " + c.args, dir_, dir_);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "");
    }
    EXPECT_EQ(kvtest::read_file(path("plugin.so")), plugin);
    EXPECT_EQ(kvtest::read_file(path("kv")), kvtest::read_file(kvtest::kBinary));
    // The same outputs elsewhere run: the refusals were about the files, not the options.
    const Outcome o = kvtest::run_shell(
        "./kv run " + kScenario + " --quiet --plugin ./plugin.so --stats s.csv --calls c.csv",
        dir_, dir_);
    EXPECT_EQ(o.status, 0) << o.err;
}

// A closed pipe on standard output (`run ... | head`) stops the run at its next time step as a
// failed output: status 1 and a message, not death by SIGPIPE, and the end-of-run files written
// as those of an interrupted run, with no temporary file left.
TEST_F(Outputs, AClosedPipeOnStandardOutputStopsTheRunAsAFailedOutputAndWritesTheEndFiles) {
    const Outcome star = run("scenario star --gateways 100 --duration 3000");
    ASSERT_EQ(star.status, 0) << star.err;
    write("star.toml", star.out);
    // The gateways' debug output (over 2 MB) outgrows the runner's buffer of standard output,
    // so that a write during the run meets the closed pipe.
    const Outcome o = shell(
        "{ '" + kvtest::kBinary + "' run star.toml --set 'simulation.attributes.MG debug "
        "information=1' --report r.html --calls c.csv --run-json run.json --stats s.csv "
        "2>err.txt; echo $? >status.txt; } | head -c 100 >/dev/null");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(kvtest::read_file(path("status.txt")), "1\n");
    const std::string err = kvtest::read_file(path("err.txt"));
    EXPECT_NE(err.find("kestrelvox: a pipe the run writes to was closed"), std::string::npos) << err;
    EXPECT_NE(err.find("kestrelvox: cannot write standard output"), std::string::npos) << err;
    const std::string record = kvtest::read_file(path("run.json"));
    EXPECT_NE(record.find("\"interrupted\": true"), std::string::npos) << record.substr(0, 600);
    EXPECT_NE(record.find("\"exit_status\": 1"), std::string::npos);
    EXPECT_NE(record.find("cannot write standard output"), std::string::npos);
    EXPECT_NE(kvtest::read_file(path("r.html")).find("Partial report:"), std::string::npos);
    EXPECT_TRUE(kvtest::read_file(path("c.csv")).starts_with("context,caller,callee,"));
    EXPECT_EQ(kvtest::read_file(path("s.csv")).back(), '\n');
    for (const auto& entry : fs::directory_iterator(dir_)) {
        EXPECT_EQ(entry.path().filename().string().find(".partial-"), std::string::npos)
            << entry.path();
    }
}

TEST_F(Outputs, StandardOutputIsAnOutputToo) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // Both elements must be std::string: a braced list in a range-for deduces one element type,
    // and mixing a string with a literal would not compile.
    for (const std::string& command :
         {"run " + kScenario + " --quiet", std::string("scenario star --gateways 4")}) {
        SCOPED_TRACE(command);
        // The redirection applies inside the braces to standard output alone, so the error message
        // can still arrive in o.err. The quotes keep a binary path with spaces in one word.
        const Outcome o = shell("{ '" + kvtest::kBinary + "' " + command + " >/dev/full; }");
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_NE(o.err.find("kestrelvox: cannot write standard output"), std::string::npos)
            << o.err;
    }
}

TEST_F(Outputs, EndOfRunFilesReplaceTheirTargetOnlyWhenComplete) {
    // Both targets exist beforehand with old text, so the run has to replace files rather than
    // create them.
    write("r.html", "old report");
    write("run.json", "old record");
    const Outcome o = run("run " + kScenario + " --quiet --report r.html --run-json run.json");
    ASSERT_EQ(o.status, 0) << o.err;
    // The closing tag comes at the end of an HTML page, so finding it shows that the report was
    // written through to its end and that the old text is gone.
    EXPECT_NE(kvtest::read_file(path("r.html")).find("</html>"), std::string::npos);
    EXPECT_NE(kvtest::read_file(path("run.json")).find("\"exit_status\": 0"), std::string::npos);
    // Counting the entries also catches a leftover file whose name does not contain ".partial-".
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir_)) {
        ++files;
        EXPECT_EQ(entry.path().filename().string().find(".partial-"), std::string::npos);
    }
    EXPECT_EQ(files, 4u);  // r.html, run.json and the two captured streams
}

// Awkward node names (a comma and quotes; UTF-8) come back intact from every data file, read
// with Python's csv and json modules as an analyst would.
TEST_F(Outputs, AwkwardNamesReadBackIntactThroughCsvAndJsonReaders) {
    if (shell("command -v python3").status != 0) GTEST_SKIP() << "no python3";
    std::string text = kvtest::read_file(kScenario);
    // Replaces every occurrence in the scenario text. The search resumes behind the inserted text,
    // so a replacement that contained the searched name could not loop for ever.
    const auto rename = [&](const std::string& from, const std::string& to) {
        for (std::size_t at = text.find(from); at != std::string::npos;
             at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
    };
    // The searched text includes the quotes, so it matches the whole name and not a longer one
    // that begins with it. The backslashes that reach the file are TOML escapes for the inner
    // quotes.
    rename("\"gw-a\"", "\"gw,a \\\"q\\\"\"");  // gw,a "q"
    rename("\"gw-b\"", "\"gw-b\xc3\xa9\"");     // gw-bé
    write("names.toml", text);
    const Outcome o = run("run names.toml --quiet --stats s.csv --calls c.csv --messages m.jsonl "
                          "--report r.html --run-json run.json");
    ASSERT_EQ(o.status, 0) << o.err;
    write("check.py", R"(
import csv, json, sys
want = {'gw,a "q"', 'gw-b\u00e9'}
def names(rows, columns):
    return {row[c] for row in rows for c in columns if c in row}
with open('s.csv', newline='', encoding='utf-8') as f:
    stats = names(csv.DictReader(f), ['node'])
with open('c.csv', newline='', encoding='utf-8') as f:
    calls = names(csv.DictReader(f), ['caller', 'callee'])
with open('m.jsonl', encoding='utf-8') as f:
    lines = [json.loads(line) for line in f]
log = names(lines, ['from', 'to'])
ids = [line['packet'] for line in lines]
with open('run.json', encoding='utf-8') as f:
    record = names(json.load(f)['links'], ['a', 'b'])
html = open('r.html', encoding='utf-8').read()
for what, got in [('stats', stats), ('calls', calls), ('log', log), ('record', record)]:
    if not want <= got:
        sys.exit(what + ': ' + repr(sorted(got)))
if ids != list(range(1, len(ids) + 1)):
    sys.exit('packet ids ' + repr(ids[:5]))
# The page's title carries the file name; the node names travel in its data (a JSON object).
start = html.index('<script type="application/json" id="kv-data">')
data = json.loads(html[html.index('>', start) + 1:html.index('</script>', start)])
nodes = {node[0] for node in data['nodes']}
if not want <= nodes:
    sys.exit('report: ' + repr(sorted(nodes)))
)");
    const Outcome check = shell("python3 check.py");
    EXPECT_EQ(check.status, 0) << check.err << check.out;
}

// Starts `kestrelvox ARGS` in the test folder, returns its process id.
pid_t spawn(const fs::path& dir, const std::vector<std::string>& args) {
    // The program replaces the forked child directly, with no shell between, so the returned id is
    // the one that signals must reach. The caller has to wait for it.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The folder change comes first because stdout.txt and stderr.txt are relative names. The
        // child leaves through _exit so that it runs none of the exit handlers and flushes none of
        // the buffers it inherited from the test process. Status 126 means the setup failed, 127
        // that the program could not be started.
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        // The pointers borrow from binary and args, which stay alive until execv replaces the
        // process; execv needs the closing null pointer.
        std::vector<char*> argv;
        const std::string binary = kvtest::kBinary;
        argv.push_back(const_cast<char*>(binary.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (!freopen("/dev/null", "r", stdin) || !freopen("stdout.txt", "w", stdout) ||
            !freopen("stderr.txt", "w", stderr)) {
            ::_exit(126);
        }
        ::execv(binary.c_str(), argv.data());
        ::_exit(127);
    }
    return pid;
}

// Uses the shell's convention for a death by signal: SIGTERM, number 15, gives 143. An exit with
// status 143 gives the same result, so a test that must tell the two apart reads the raw status
// itself.
int wait_status(pid_t pid) {
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

// Waits until the file has at least `bytes` bytes (the run is under way), at most 60 s.
bool wait_for(const fs::path& file, std::uintmax_t bytes) {
    for (int i = 0; i < 6000; ++i) {
        std::error_code ec;
        // For a missing file file_size returns the largest uintmax_t, which passes the size
        // comparison; the test of ec is what rejects it.
        if (fs::file_size(file, ec) >= bytes && !ec) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(Outputs, ASignalStopsTheRunAtAWholeLineAndMarksEveryFileAsPartial) {
    // The long simulated duration keeps the run busy until the signal arrives.
    const Outcome star = run("scenario star --gateways 20 --duration 1000000");
    ASSERT_EQ(star.status, 0) << star.err;
    write("star.toml", star.out);
    for (const int signal_number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal_number);
        // Without this the second round would find the first round's large m.jsonl and send its
        // signal before the new run had got going.
        for (const char* file : {"s.csv", "m.jsonl", "r.html", "c.csv", "run.json"}) {
            fs::remove(path(file));
        }
        const pid_t pid =
            spawn(dir_, {"run", "star.toml", "--quiet", "--stats", "s.csv", "--messages",
                         "m.jsonl", "--report", "r.html", "--calls", "c.csv", "--run-json",
                         "run.json"});
        // One MiB of messages shows that the simulation is well under way.
        ASSERT_TRUE(wait_for(path("m.jsonl"), 1u << 20));
        ::kill(pid, signal_number);
        EXPECT_EQ(wait_status(pid), 128 + signal_number);
        for (const char* file : {"s.csv", "m.jsonl", "c.csv", "stdout.txt"}) {
            const std::string text = kvtest::read_file(path(file));
            ASSERT_FALSE(text.empty()) << file;
            EXPECT_EQ(text.back(), '\n') << file;
        }
        // Every message line is one whole JSON object.
        std::istringstream lines(kvtest::read_file(path("m.jsonl")));
        // This checks the shape of the line, not its JSON: a line cut in the middle would lack the
        // closing brace.
        for (std::string line; std::getline(lines, line);) {
            ASSERT_TRUE(line.starts_with("{") && line.ends_with("}")) << line;
        }
        const std::string record = kvtest::read_file(path("run.json"));
        EXPECT_NE(record.find("\"interrupted\": true"), std::string::npos) << record;
        EXPECT_NE(record.find("\"exit_status\": " + std::to_string(128 + signal_number)),
                  std::string::npos);
        // The full duration as the final time would mean that the run had finished before the
        // signal took effect.
        EXPECT_EQ(record.find("\"sim_time\": 1000000.0"), std::string::npos) << record;
        EXPECT_NE(kvtest::read_file(path("r.html")).find("Partial report:"), std::string::npos);
        EXPECT_NE(kvtest::read_file(path("stderr.txt")).find("kestrelvox: interrupted by signal"),
                  std::string::npos);
    }
}

TEST_F(Outputs, ASecondSignalEndsTheProcessAtOnce) {
    // The report goes to a FIFO that is opened for reading but never read: after the first
    // signal the run stops and writing the report blocks there, until the second signal.
    const Outcome star = run("scenario star --gateways 20 --duration 1000000");
    ASSERT_EQ(star.status, 0) << star.err;
    write("star.toml", star.out);
    ASSERT_EQ(::mkfifo(path("report.fifo").c_str(), 0600), 0);
    // Without O_NONBLOCK this open would wait for a writer. An open read end lets the program open
    // the FIFO, and its writes then block once the pipe buffer is full.
    const int reader = ::open(path("report.fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const pid_t pid = spawn(dir_, {"run", "star.toml", "--quiet", "--messages", "m.jsonl",
                                   "--report", "report.fifo"});
    ASSERT_TRUE(wait_for(path("m.jsonl"), 1u << 20));
    ::kill(pid, SIGINT);
    // The pause lets the first signal be handled and the program reach the blocked write. Two
    // SIGINTs pending together would merge into one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(pid, SIGINT);
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    ::close(reader);
    // The raw status is needed here: wait_status gives 130 both for an orderly exit after SIGINT
    // and for a death by it. The reader is closed after the wait, since closing it earlier would
    // break the blocked write and end the process in another way.
    EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGINT) << raw;
}

}  // namespace
