// Files written whole or not at all: the text goes to a temporary file beside the target, which
// replaces the target only once every byte is written and the file is closed.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace kv {

// Use: open before the run (so that an unwritable folder is refused before anything runs), write,
// then commit(). Until commit() succeeds the target keeps its old contents (or stays absent);
// the destructor removes an uncommitted temporary file, so a failed or abandoned write leaves
// nothing behind. A target that exists and is not a regular file (/dev/null, a FIFO), or lies
// under /dev or /proc (/dev/stdout names another open file), cannot be replaced by a rename: it
// is appended to directly, and errors are reported all the same.
//
// The temporary file is created exclusively (O_EXCL | O_NOFOLLOW), so a name planted in a shared
// folder, a symbolic link above all, is never opened: another name is tried instead, and the
// rename replaces only the target's own directory entry. Its name is temporary_file_name(): short
// whatever the target's length, so that any target name the file system takes works.
class CommittedFile {
public:
    // Throws OutputError "cannot write TARGET: REASON" when the temporary file cannot be
    // created or the target is a folder. `mode` is the created file's mode before the umask.
    explicit CommittedFile(std::filesystem::path target, unsigned mode = 0666);
    ~CommittedFile();
    CommittedFile(const CommittedFile&) = delete;
    CommittedFile& operator=(const CommittedFile&) = delete;

    void write(std::string_view text);
    // Flushes, syncs, closes and renames the temporary file onto the target. Returns "" when the
    // target now holds exactly what was written, else "cannot write TARGET: REASON" (the target
    // is then left as it was). Called once; later calls return the first answer.
    std::string commit();

    const std::filesystem::path& target() const { return target_; }
    // The file the text goes to until commit(): the temporary file, or the target itself.
    const std::filesystem::path& writing() const { return writing_; }

private:
    std::filesystem::path target_;
    std::filesystem::path writing_;
    std::FILE* file_ = nullptr;
    int error_ = 0;           // errno of the first failed write
    bool direct_ = false;     // writing the target itself
    bool done_ = false;
    std::string answer_;
};

// The name of the temporary file for a target named `target_name`, made by process `pid`, at the
// `attempt`-th try (0 first): "." + the target name (its first kTemporaryStemBytes bytes) +
// ".partial-" + pid, with "-" + attempt after it from the second try on.
inline constexpr std::size_t kTemporaryStemBytes = 96;
std::string temporary_file_name(std::string_view target_name, long pid, int attempt);

// Whether `name` is a temporary file name that temporary_file_name() gives for `target_name`
// (any process, any attempt).
bool is_temporary_file_name(std::string_view name, std::string_view target_name);

// The message for a failed output: "cannot write FILE: REASON".
std::string output_error_text(const std::filesystem::path& file, int error_number);

}  // namespace kv
