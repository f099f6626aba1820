// Text for an HTML page, shared by the run report and the study report.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kv::report {

// Copies the UTF-8 sequence at s[i] (a byte of 0x80 or above) and moves i to its last byte;
// a byte that starts no well-formed sequence gives `replacement` instead.
void append_utf8(std::string& out, std::string_view s, std::size_t& i, std::string_view replacement);

// Appends text as element content or attribute value: markup characters escaped, well-formed
// UTF-8 kept as it stands (the pages are UTF-8), control characters other than line feed and tab
// shown as '?', and each byte that is not part of well-formed UTF-8 as U+FFFD.
void append_html_escaped(std::string& out, std::string_view s);

// The same as a new string.
inline std::string html_escaped(std::string_view s) {
    std::string out;
    append_html_escaped(out, s);
    return out;
}

}  // namespace kv::report
