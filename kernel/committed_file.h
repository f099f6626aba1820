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
class CommittedFile {
public:
    // Throws OutputError "cannot write TARGET: REASON" when the temporary file cannot be
    // created or the target is a folder.
    explicit CommittedFile(std::filesystem::path target);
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

// The message for a failed output: "cannot write FILE: REASON".
std::string output_error_text(const std::filesystem::path& file, int error_number);

}  // namespace kv
