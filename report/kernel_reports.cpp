// Folding the kernel's repeated reports; see kernel_reports.h.
#include "report/kernel_reports.h"

#include <algorithm>
#include <cstdlib>

namespace kv::report {
namespace {

// Folds repeated report lines into one entry each. The time is cut out of a line to form its key;
// a line whose key is already held only raises that entry's count and widens its time range.
// Entries stay in order of arrival, and the output is built from them afresh on each call, so more
// lines may be added afterwards.
constexpr std::string_view kPrefix = "kestrelvox: ";

// The time of "kestrelvox: 0.041091: ...", empty when the line has none.
std::string_view time_of(std::string_view line) {
    if (!line.starts_with(kPrefix)) return {};
    const std::string_view rest = line.substr(kPrefix.size());
    const std::size_t end = rest.find(": ");
    if (end == 0 || end == std::string_view::npos) return {};
    const std::string_view time = rest.substr(0, end);
    const bool numeric = std::all_of(time.begin(), time.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '.';
    });
    return numeric ? time : std::string_view{};
}

}  // namespace

void KernelReports::add(std::string_view line) {
    const std::string_view time = time_of(line);
    std::string key(line);
    // The 2 takes the ": " after the time as well: "kestrelvox: 0.5: text" gets the key
    // "kestrelvox: text".
    if (!time.empty()) key.erase(kPrefix.size(), time.size() + 2);
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const Entry& e) { return e.key == key; });
    if (it == entries_.end()) {
        entries_.push_back(Entry{std::move(key), std::string(line), std::string(time),
                                 std::string(time), 1});
        return;
    }
    ++it->count;
    if (time.empty()) return;
    // Times are compared as numbers, since as text "10.0" would sort before "9.0"; strtod needs
    // the terminated copy, which a view does not give.
    const double t = std::strtod(std::string(time).c_str(), nullptr);
    // The range can still be empty here: a first line "kestrelvox: text" without a time has the
    // same key as a later one with a time.
    if (it->earliest.empty() || t < std::strtod(it->earliest.c_str(), nullptr)) it->earliest = time;
    if (it->latest.empty() || t > std::strtod(it->latest.c_str(), nullptr)) it->latest = time;
}

std::vector<std::string> KernelReports::lines() const {
    std::vector<std::string> out;
    for (const Entry& e : entries_) {
        std::string line = e.first;
        if (e.count > 1) {
            line += " (" + std::to_string(e.count) + " times in the dry runs";
            if (!e.earliest.empty()) {
                line += e.earliest == e.latest ? ", each at t=" + e.earliest
                                               : ", t=" + e.earliest + " to t=" + e.latest;
            }
            line += ")";
        }
        out.push_back(std::move(line));
    }
    return out;
}

}  // namespace kv::report
