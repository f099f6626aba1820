// The installed runner: `cmake --install` into a temporary DESTDIR, and the Debian package
// unpacked with dpkg-deb, each run from a folder outside the build tree with a clean
// environment, must give the stored basic-call trace.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "tests/support/runner.h"

namespace {

using Path = kvtest::fs::path;

// Runs the installed `root/bin/kestrelvox` (root is DESTDIR + prefix) from `work` with nothing
// from the build on its paths, on the installed basic-call scenario.
kvtest::Outcome run_installed(const Path& root, const Path& work, const Path& capture) {
    // The command is run in this folder, so it has to exist first; a folder that is already there
    // is no error.
    kvtest::fs::create_directories(work);
    // env -i also drops any LD_LIBRARY_PATH, so the runner has to find its libraries by itself.
    // The pinned wall clock keeps the output from depending on when the test runs.
    return kvtest::run_shell("env -i PATH=/usr/bin:/bin '" + (root / "bin/kestrelvox").string() +
                                 "' run '" +
                                 (root / "share/kestrelvox/scenarios/basic-call.toml").string() +
                                 "' --wall-clock 2010-12-10T11:34:12 --quiet",
                             work, capture);
}

class Installed : public kvtest::TempDirTest {
protected:
    // Every library the installed runner loads at start comes from the installed tree or the
    // system, never from the build folder.
    void expect_libraries_from(const Path& root) const {
        // With this variable set, the dynamic loader lists the libraries it resolves and exits
        // without running the program, as ldd does.
        const kvtest::Outcome libs = shell("env -i LD_TRACE_LOADED_OBJECTS=1 '" +
                                           (root / "bin/kestrelvox").string() + "'");
        ASSERT_EQ(libs.status, 0) << libs.err;
        // The loader writes lines such as "name => /path/name (0x...)"; the path is what stands
        // between the arrow and the " (".
        constexpr std::string_view kKernel = "libkestrelvox_kernel.so => ";
        const std::size_t at = libs.out.find(kKernel);
        ASSERT_NE(at, std::string::npos) << libs.out;
        const std::size_t from = at + kKernel.size();
        // If no " (" follows, the count is huge and substr stops at the end of the output; such a
        // path then fails the comparison below.
        const Path loaded = libs.out.substr(from, libs.out.find(" (", from) - from);
        std::error_code ec;
        // Compares the files themselves, not the spelling of their paths, so a route such as
        // bin/../lib still matches. With the error code, a missing file gives false and a failed
        // check instead of an exception.
        EXPECT_TRUE(kvtest::fs::equivalent(loaded, root / "lib/kestrelvox/libkestrelvox_kernel.so", ec))
            << libs.out;
        // Covers the whole list, so no other library may come from the build folder either.
        EXPECT_EQ(libs.out.find(KV_BINARY_DIR), std::string::npos) << libs.out;
    }
};

TEST_F(Installed, RunnerFromADestdirRunsFromAnotherFolder) {
    const Path destdir = dir_ / "destdir";
    const kvtest::Outcome install =
        shell("DESTDIR='" + destdir.string() + "' '" KV_CMAKE_COMMAND "' --install '" KV_BINARY_DIR
              "' --prefix /usr/local");
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    const Path root = destdir / "usr/local";
    for (const char* file : {"bin/kestrelvox", "lib/kestrelvox/libkestrelvox.so",
                             "lib/kestrelvox/libkestrelvox_kernel.so",
                             "share/kestrelvox/scenarios/call-waiting.toml",
                             "share/man/man1/kestrelvox.1"}) {
        EXPECT_TRUE(kvtest::fs::exists(root / file)) << file;
    }
    expect_libraries_from(root);
    const kvtest::Outcome run = run_installed(root, dir_ / "elsewhere", dir_);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out == kvtest::read_file(kvtest::kSourceDir / "tests/golden/basic-call.out"))
        << "the installed runner's trace differs from tests/golden/basic-call.out";
    // A sweep of the installed runner names and hashes the plug-in its runs load, so that
    // --resume keeps its runs.
    const std::string sweep = "env -i PATH=/usr/bin:/bin '" + (root / "bin/kestrelvox").string() +
                              "' sweep '" +
                              (root / "share/kestrelvox/scenarios/basic-call.toml").string() +
                              "' --set link.*.delay=0.001,0.002 --out study";
    const kvtest::Outcome swept = kvtest::run_shell(sweep, dir_ / "elsewhere", dir_);
    ASSERT_EQ(swept.status, 0) << swept.err;
    const kvtest::Outcome resumed = kvtest::run_shell(sweep + " --resume", dir_ / "elsewhere", dir_);
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_NE(resumed.err.find("2 of 2 runs kept"), std::string::npos) << resumed.err;
    // The manual page's FILES are where the installation put them, under the prefix.
    const std::string man = kvtest::read_file(kvtest::kSourceDir / "docs/kestrelvox.1");
    const std::size_t files = man.find(".SH FILES");
    ASSERT_NE(files, std::string::npos);
    const std::string section = man.substr(files, man.find(".SH ", files + 1) - files);
    std::istringstream man_lines(section);
    int paths = 0;
    for (std::string line; std::getline(man_lines, line);) {
        if (!line.starts_with(".I PREFIX/")) continue;
        ++paths;
        EXPECT_TRUE(kvtest::fs::exists(root / line.substr(10))) << line;
    }
    EXPECT_GT(paths, 0) << "the manual page's FILES name no PREFIX/ path:\n" << section;
    // A shipped scenario named from another folder: the error says where the installed one is.
    const kvtest::Outcome missing = kvtest::run_shell(
        "env -i PATH=/usr/bin:/bin '" + (root / "bin/kestrelvox").string() + "' run basic-call.toml",
        dir_ / "elsewhere", dir_);
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("basic-call.toml: cannot read the scenario file: No such file or "
                               "directory; the shipped scenarios are in " +
                               (root / "share/kestrelvox/scenarios").string() + "/ (" +
                               (root / "share/kestrelvox/scenarios/basic-call.toml").string() +
                               " is one)"),
              std::string::npos)
        << missing.err;
    // The manual page renders where man is installed.
    if (shell("command -v man").status == 0) {
        const kvtest::Outcome man =
            shell("MANWIDTH=80 man -l '" + (root / "share/man/man1/kestrelvox.1").string() + "'");
        EXPECT_EQ(man.status, 0) << man.err;
        EXPECT_NE(man.out.find("kestrelvox - discrete-event simulation"), std::string::npos)
            << man.out;
    }
}

TEST_F(Installed, DebianPackageHoldsAWorkingRunner) {
#ifdef KV_NO_PACKAGE_TEST
    GTEST_SKIP() << "the Debian package is made from the 64-bit build";
#endif
    if (shell("command -v dpkg-deb >/dev/null && command -v dpkg-shlibdeps").status != 0) {
        GTEST_SKIP() << "dpkg-deb or dpkg-shlibdeps is not installed";
    }
    const kvtest::Outcome pack = shell("'" KV_CPACK_COMMAND "' -G DEB --config '" KV_BINARY_DIR
                                       "/CPackConfig.cmake' -B package");
    ASSERT_EQ(pack.status, 0) << pack.out << pack.err;
    const kvtest::Outcome list = shell("ls package/*.deb");
    ASSERT_EQ(list.status, 0) << list.err;
    const std::string deb = list.out.substr(0, list.out.find('\n'));
    // Everything lies under /usr, and the package depends on what the runner links.
    const kvtest::Outcome contents = shell("dpkg-deb -c '" + deb + "'");
    ASSERT_EQ(contents.status, 0) << contents.err;
    for (const char* file : {"./usr/bin/kestrelvox", "./usr/lib/kestrelvox/libkestrelvox.so",
                             "./usr/lib/kestrelvox/libkestrelvox_kernel.so",
                             "./usr/share/kestrelvox/scenarios/basic-call.toml",
                             "./usr/share/man/man1/kestrelvox.1"}) {
        EXPECT_NE(contents.out.find(file), std::string::npos) << file;
    }
    std::istringstream lines(contents.out);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line.find(" ./usr/"), std::string::npos) << line;
    }
    const kvtest::Outcome depends = shell("dpkg-deb -f '" + deb + "' Depends");
    EXPECT_NE(depends.out.find("libpcap"), std::string::npos) << depends.out;
    // The guide names every package the package depends on.
    const std::string guide = kvtest::read_file(kvtest::kSourceDir / "docs/guide.md");
    const std::string listed = "package's dependencies (";
    const std::size_t from = guide.find(listed);
    ASSERT_NE(from, std::string::npos);
    const std::string names = guide.substr(from, guide.find(')', from) - from);
    std::istringstream each(depends.out);
    for (std::string dependency; std::getline(each, dependency, ',');) {
        const std::size_t start = dependency.find_first_not_of(' ');
        const std::string name = dependency.substr(start, dependency.find_first_of(" (\n", start) - start);
        // A sanitizer build's package also depends on the sanitizers' runtimes.
        if (name.starts_with("libasan") || name.starts_with("libubsan")) continue;
        EXPECT_NE(names.find(name), std::string::npos)
            << "docs/guide.md does not list the dependency " << name << ": " << depends.out;
    }
    const kvtest::Outcome unpack = shell("dpkg-deb -x '" + deb + "' unpacked");
    ASSERT_EQ(unpack.status, 0) << unpack.err;
    const Path root = dir_ / "unpacked/usr";
    expect_libraries_from(root);
    const kvtest::Outcome run = run_installed(root, dir_ / "elsewhere", dir_);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out == kvtest::read_file(kvtest::kSourceDir / "tests/golden/basic-call.out"))
        << "the packaged runner's trace differs from tests/golden/basic-call.out";
}

}  // namespace
