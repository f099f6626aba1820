// --keep: a run's folder cut down to its record and the lines the summary reads.
#include "study/keep.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "scenario/model_catalogue.h"
#include "study/run_record.h"

namespace kv {

namespace fs = std::filesystem;

// Cuts a finished run's folder down in two stages: the lines of messages.jsonl that hold the
// Subtract reply anchor are copied to subtract.jsonl, and only then are the larger set of files
// removed. Without a messages.jsonl the removal goes ahead alone.
std::string apply_keep(Keep keep, const fs::path& dir, int status) {
    if (keep == Keep::All || (keep == Keep::Failed && status != 0)) return "";
    const fs::path messages = dir / "messages.jsonl";
    std::error_code ec;
    if (fs::exists(messages, ec)) {
        std::ifstream in(messages, std::ios::binary);
        std::string kept;
        for (std::string line; in && std::getline(in, line);) {
            if (line.find(models::kSubtractReplyAnchor) != std::string::npos) kept += line + "\n";
        }
        // The loop has to have stopped at the end of the file; a file that did not open fails this
        // test too, and nothing is removed.
        if (!in.eof() || in.bad()) {
            return "cannot read " + messages.string() + ": " +
                   (errno != 0 ? std::strerror(errno) : "read failed");
        }
        in.close();
        if (std::string failed; !write_file_atomically(dir / "subtract.jsonl", kept, &failed))
            return failed;
    }
    for (const char* name : {"messages.jsonl", "stats.csv", "stdout.txt", "stderr.txt"})
        fs::remove(dir / name, ec);
    return "";
}

}  // namespace kv
