// Reading the runner's option values strictly: seeds, counts, seconds and wall-clock times,
// each refused with a message that says what is expected.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace kv::cli {

// Each check returns "" for a good value, else the message CLI11 prints after the option name.

// A seed: decimal digits only, 0 to 2^64 - 1 (no sign, no wrapping, no clamping).
std::optional<std::uint64_t> parse_seed(const std::string& text);
std::string check_seed(const std::string& text);

// A whole number from 1 to max (--repeat, --jobs).
std::string check_count(const std::string& text, std::uint64_t max);

// Finite seconds, 0 or more (--until).
std::string check_seconds(const std::string& text);

// Finite seconds, more than 0 (check --budget).
std::string check_positive_seconds(const std::string& text);

// Finite milliseconds, 0 or more (--jitter-buffer); nan and inf are refused.
std::string check_milliseconds(const std::string& text);

// A mean opinion score from 1 to 4.5 (--mos-threshold); nan is refused.
std::string check_mos(const std::string& text);

// "YYYY-MM-DDTHH:MM:SS" as local time: a real date (2010-02-30 is refused) and a time that exists
// in local time; years 1 to 9999, before 1970 included.
std::optional<std::time_t> parse_wall_clock(const std::string& text);
std::string check_wall_clock(const std::string& text);

}  // namespace kv::cli
