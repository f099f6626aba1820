// Cutting a study into job arrays of task ids below MaxArraySize.
#include "study/slurm_arrays.h"

#include <algorithm>
#include <charconv>

namespace kv {

// Cuts run numbers into arrays at multiples of a power of ten, and names each task's output so
// that it still carries the full run number. max_array_size_in finds the limit in scontrol's text,
// split_into_arrays turns it into parts, and task_output_pattern needs each part's offset and
// digits to agree. With a limit of 1001, run 2005 is task 5 of offset 2000, and "task-2%3a.out"
// gives task-2005.out.
std::vector<ArrayPart> split_into_arrays(const std::vector<int>& runs, long max_array_size) {
    int digits = 0;
    long size = 1;
    while (size * 10 <= std::max(max_array_size, 1L)) {
        size *= 10;
        ++digits;
    }
    std::vector<int> sorted = runs;
    // Each run is compared with the last part only, so unsorted runs could open several parts with
    // the same offset.
    std::sort(sorted.begin(), sorted.end());
    std::vector<ArrayPart> parts;
    for (const int run : sorted) {
        const int offset = static_cast<int>(run / size * size);
        if (parts.empty() || parts.back().offset != offset)
            parts.push_back(ArrayPart{offset, digits, {}, {}});
        parts.back().runs.push_back(run);
        parts.back().tasks.push_back(run - offset);
    }
    return parts;
}

std::string task_output_pattern(const ArrayPart& part) {
    if (part.offset == 0) return "task-%a.out";
    long size = 1;
    for (int i = 0; i < part.digits; ++i) size *= 10;
    const std::string prefix = "task-" + std::to_string(part.offset / size);
    // Parts of one run each: the task id is always 0 and the name is the run's own.
    if (part.digits == 0) return prefix + ".out";
    return prefix + "%" + std::to_string(part.digits) + "a.out";
}

std::optional<long> max_array_size_in(std::string_view config) {
    constexpr std::string_view kName = "MaxArraySize";
    for (std::size_t at = config.find(kName); at != std::string_view::npos;
         at = config.find(kName, at + 1)) {
        if (at > 0 && config[at - 1] != '\n') continue;
        std::string_view rest = config.substr(at + kName.size());
        // Cut at the line's end, so that a line without a value can't take the '=' of the next
        // one.
        rest = rest.substr(0, rest.find('\n'));
        const std::size_t equals = rest.find('=');
        if (equals == std::string_view::npos) continue;
        rest.remove_prefix(equals + 1);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        long value = 0;
        const auto [last, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
        if (ec == std::errc() && last != rest.data() && value >= 1) return value;
    }
    return std::nullopt;
}

}  // namespace kv
