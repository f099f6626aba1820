// Text for an HTML page.
#include "report/html_text.h"

#include "kernel/utf8.h"

namespace kv::report {

// Escapes text in one pass over its bytes: the loop handles ASCII itself and hands each byte of
// 0x80 or above to the UTF-8 helper, which moves the loop's own index.
void append_utf8(std::string& out, std::string_view s, std::size_t& i, std::string_view replacement) {
    if (const std::size_t n = utf8_sequence_at(s, i); n > 0) {
        out.append(s.substr(i, n));
        // Stops on the last byte because the caller's loop adds one more: a three-byte sequence at
        // 5 leaves i at 7, and the loop goes on at 8.
        i += n - 1;
    } else {
        out += replacement;
    }
}

void append_html_escaped(std::string& out, std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char ch = s[i];
        // Where char is signed, a byte of 0x80 or above would be negative and pass for a control
        // character below 0x20.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default:
                if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
                    out += '?';
                } else if (c < 0x80) {
                    out += ch;
                } else {
                    append_utf8(out, s, i, "\xEF\xBF\xBD");
                }
        }
    }
}

}  // namespace kv::report
