// What a finished run of a local sweep keeps of its folder (--keep).
#pragma once

#include <filesystem>
#include <string>

#include "study/sweep_options.h"

namespace kv {

// Leaves in the folder of a run that exited with `status` only what `keep` asks for (see Keep):
// with Summary (and Failed, for a run that exited 0) the Subtract reply lines of messages.jsonl
// go to subtract.jsonl, and messages.jsonl, stats.csv, stdout.txt and stderr.txt are removed.
// Nothing is removed unless subtract.jsonl was written whole: when it cannot be (a full disk),
// the folder stays as the run left it and the answer says why ("cannot write FILE: REASON");
// "" otherwise.
std::string apply_keep(Keep keep, const std::filesystem::path& dir, int status);

}  // namespace kv
