// The runner's exit statuses, as its commands return them (the top of kestrelvox.cpp says what each
// means).
#pragma once

namespace kv::cli {

constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitModelEnded = 3;

}  // namespace kv::cli
