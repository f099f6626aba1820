// Runs of the built kestrelvox executable for the tests: a temporary folder per test, and the
// status and both output streams of each run.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kvtest {

namespace fs = std::filesystem;

inline const fs::path kSourceDir = KV_SOURCE_DIR;
inline const std::string kBinary = KV_BINARY_DIR "/kestrelvox";

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Outcome {
    int status = -1;  // exit status, -1 when the command did not exit normally
    std::string out;
    std::string err;
};

// Runs a shell command line in the folder `work` with no standard input, capturing its standard
// output and error into files of the folder `capture`.
inline Outcome run_shell(const std::string& command, const fs::path& work, const fs::path& capture) {
    const fs::path out = capture / "kv-stdout.txt";
    const fs::path err = capture / "kv-stderr.txt";
    const std::string line = "cd '" + work.string() + "' && " + command + " </dev/null >'" +
                             out.string() + "' 2>'" + err.string() + "'";
    const int raw = std::system(line.c_str());
    Outcome o;
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    o.out = read_file(out);
    o.err = read_file(err);
    return o;
}

// Runs `kestrelvox ARGS` (a shell word list) in `work`, capturing into `capture`.
inline Outcome run_kestrelvox(const std::string& args, const fs::path& work, const fs::path& capture) {
    return run_shell("'" + kBinary + "' " + args, work, capture);
}

// A fixture with a temporary folder of its own, named after the test and removed afterwards;
// runs start in it.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        dir_ = fs::temp_directory_path() / ("kv-" + std::to_string(::getpid()) + "-" + name);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    Outcome shell(const std::string& command) const { return run_shell(command, dir_, dir_); }
    Outcome run(const std::string& args) const { return run_kestrelvox(args, dir_, dir_); }

    fs::path path(const std::string& name) const { return dir_ / name; }
    fs::path write(const std::string& name, const std::string& text) const {
        std::ofstream(dir_ / name, std::ios::binary) << text;
        return dir_ / name;
    }

    fs::path dir_;
};

}  // namespace kvtest
