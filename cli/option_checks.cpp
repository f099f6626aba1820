// Strict readers of the runner's option values.
#include "cli/option_checks.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kv::cli {

namespace {

// Turns option text into values, or into a message when the text is not exactly in the expected
// form. The parse_ functions return an empty optional for bad text while the check_ functions
// return an empty string for good text, so the two signal success in opposite ways. check_seed and
// check_wall_clock call their parse_ partner and so cannot disagree with it. Nothing is trimmed or
// clamped. No state is kept between calls, but wall-clock results depend on the process's local
// time zone.
bool all_digits(const std::string& text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Does no bounds check, so the caller must ensure that at + count lies within the text;
// parse_wall_clock tests for 19 characters first.
std::optional<int> digits_at(const std::string& text, std::size_t at, std::size_t count) {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// The whole text as one finite number, else nullopt ("nan", "inf", "1x" and "" are none).
std::optional<double> finite_number(const std::string& text) {
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

bool leap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

}  // namespace

std::optional<std::uint64_t> parse_seed(const std::string& text) {
    if (!all_digits(text)) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone do not make it fit: 18446744073709551616 is one too large, from_chars reports
    // out of range, and the seed is refused.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string check_seed(const std::string& text) {
    return parse_seed(text) ? std::string()
                            : "expected a whole number from 0 to 18446744073709551615, got " + text;
}

std::string check_count(const std::string& text, std::uint64_t max) {
    std::uint64_t value = 0;
    const bool ok = all_digits(text) &&
                    std::from_chars(text.data(), text.data() + text.size(), value).ec ==
                        std::errc() &&
                    value >= 1 && value <= max;
    return ok ? std::string()
              : "expected a whole number from 1 to " + std::to_string(max) + ", got " + text;
}

std::string check_seconds(const std::string& text) {
    const auto value = finite_number(text);
    return value && *value >= 0.0 ? std::string()
                                  : "expected a finite number of seconds, 0 or more, got " + text;
}

std::string check_positive_seconds(const std::string& text) {
    const auto value = finite_number(text);
    return value && *value > 0.0 ? std::string()
                                 : "expected a finite number of seconds, more than 0, got " + text;
}

std::string check_milliseconds(const std::string& text) {
    const auto value = finite_number(text);
    return value && *value >= 0.0
               ? std::string()
               : "expected a finite number of milliseconds, 0 or more, got " + text;
}

std::string check_mos(const std::string& text) {
    const auto value = finite_number(text);
    return value && *value >= 1.0 && *value <= 4.5
               ? std::string()
               : "expected a mean opinion score from 1 to 4.5, got " + text;
}

std::optional<std::time_t> parse_wall_clock(const std::string& text) {
    // YYYY-MM-DDTHH:MM:SS, nothing more and nothing less.
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    const auto year = digits_at(text, 0, 4);
    const auto month = digits_at(text, 5, 2);
    const auto day = digits_at(text, 8, 2);
    const auto hour = digits_at(text, 11, 2);
    const auto minute = digits_at(text, 14, 2);
    const auto second = digits_at(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (*year < 1 || *month < 1 || *month > 12 || *day < 1 || *hour > 23 || *minute > 59 ||
        *second > 59) {
        return std::nullopt;
    }
    // The month is known to be 1 to 12 by now, which keeps the index inside kDays. For 2024-02-29
    // the limit is 28 + 1 = 29; for 2023-02-29 it is 28 and the date is refused.
    if (*day > kDays[*month - 1] + (*month == 2 && leap(*year) ? 1 : 0)) return std::nullopt;
    std::tm tm{};
    tm.tm_year = *year - 1900;
    tm.tm_mon = *month - 1;
    tm.tm_mday = *day;
    tm.tm_hour = *hour;
    tm.tm_min = *minute;
    tm.tm_sec = *second;
    // A negative tm_isdst lets mktime work out whether daylight saving applies on that date; a
    // fixed 0 would shift summer times.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    // mktime's -1 is also the second before 1970 in UTC: the fields read back tell them apart,
    // and they also refuse a time that a daylight-saving change skips.
    std::tm back{};
    if (localtime_r(&t, &back) == nullptr || back.tm_year != *year - 1900 ||
        back.tm_mon != *month - 1 || back.tm_mday != *day || back.tm_hour != *hour ||
        back.tm_min != *minute || back.tm_sec != *second) {
        return std::nullopt;
    }
    return t;
}

std::string check_wall_clock(const std::string& text) {
    return parse_wall_clock(text)
               ? std::string()
               : "expected a local date and time that exists, YYYY-MM-DDTHH:MM:SS, got " + text;
}

}  // namespace kv::cli
