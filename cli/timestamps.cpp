// Standard output with the simulated time at the start of each line (--timestamps).
#include "cli/timestamps.h"

#include <stdexcept>
#include <string_view>

#include "frame/kernel_ops.h"

namespace kv::cli {

// Swaps the global stdout for a cookie stream, so ordinary printf calls pass through write_cookie,
// which forwards them stamped to the saved stream.
TimestampedStdout::TimestampedStdout() : original_(stdout) {
    cookie_io_functions_t io{};
    io.write = &TimestampedStdout::write_cookie;
    stamped_ = fopencookie(this, "w", io);
    if (stamped_ == nullptr) throw std::runtime_error("cannot set up --timestamps");
    // Unbuffered, so that each printf reaches the cookie while its simulated time is current.
    std::setvbuf(stamped_, nullptr, _IONBF, 0);
    // Done last, so a failed fopencookie throws with stdout untouched.
    stdout = stamped_;
}

TimestampedStdout::~TimestampedStdout() {
    // The stamped stream is flushed and closed while the object lives, because write_cookie uses
    // its members; stdout is switched back before fclose so that it never names a closed stream.
    std::fflush(stamped_);
    stdout = original_;
    std::fclose(stamped_);
    std::fflush(original_);
}

ssize_t TimestampedStdout::write_cookie(void* cookie, const char* data, std::size_t size) {
    auto& self = *static_cast<TimestampedStdout*>(cookie);
    std::string& out = self.line_;
    out.clear();
    std::string_view rest(data, size);
    while (!rest.empty()) {
        if (self.at_line_start_) {
            char stamp[48];
            const int n = std::snprintf(stamp, sizeof stamp, "[%11.6f] ", prim_sim_time());
            out.append(stamp, static_cast<std::size_t>(n));
            self.at_line_start_ = false;
        }
        const std::size_t nl = rest.find('\n');
        const std::size_t take = nl == std::string_view::npos ? rest.size() : nl + 1;
        out.append(rest.substr(0, take));
        rest.remove_prefix(take);
        // The stamp waits for the next character: "a\nb" gets two stamps, "a\n" only one, and a
        // later write continuing "b" gets none.
        if (nl != std::string_view::npos) self.at_line_start_ = true;
    }
    if (std::fwrite(out.data(), 1, out.size(), self.original_) != out.size()) {
        self.ok_ = false;
        return -1;
    }
    return static_cast<ssize_t>(size);
}

}  // namespace kv::cli
