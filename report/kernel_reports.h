// The kernel's reports of `check`'s dry runs, folded: a line that comes back (the same send on a
// stream without a link, in each of a hundred search runs) is kept once with its count.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kv::report {

class KernelReports {
public:
    // One report line as the kernel gave it: "kestrelvox: TIME: TEXT" (or any other text).
    // Lines that differ only in their time count as one.
    void add(std::string_view line);

    // Each distinct line once, in the order first seen: the line of its first occurrence, and
    // when it came more than once, " (N times in the dry runs, t=EARLIEST to t=LATEST)".
    std::vector<std::string> lines() const;

    bool empty() const { return entries_.empty(); }

private:
    struct Entry {
        std::string key;    // the line without its time
        std::string first;  // the first occurrence in full
        std::string earliest;  // the earliest and latest times it came at ("" without a time)
        std::string latest;
        std::size_t count = 0;
    };
    std::vector<Entry> entries_;
};

}  // namespace kv::report
