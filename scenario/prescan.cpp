// The pre-scan for what the TOML parser must not be handed, and keys as a line writes them.
#include "scenario/prescan.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kv::loader {

// Walks the text once with a state machine that tracks whether a key, a value or neither may begin
// at the current character, and stops at the first byte of 0x80 or above outside strings and
// comments. skip_string jumps over strings and an inner loop over comments. The stack of open
// brackets decides what a comma or a line end leads to. key_as_written shares no state with that
// scan: it goes to one line and cuts out its key, minding quotes in a simpler way.
int unparseable_character_line(std::string_view text) {
    enum class At { Key, AfterKey, Value, BareValue, AfterValue, Junk };
    std::vector<char> open;  // '[' (array) and '{' (inline table) of the value being read
    At at = At::Key;
    std::size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    const auto line_of = [&](std::size_t k) {
        return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(k), '\n'));
    };
    const auto starts = [&](std::size_t k, std::string_view what) { return text.substr(k, what.size()) == what; };
    const auto bare_key_char = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    };
    // Skips a string that opens at i; returns the line of an unparseable character in it, or 0,
    // and leaves i on the string's last character (or its line end when it is not closed).
    const auto skip_string = [&]() -> int {
        const char q = text[i];
        // Three quotes must be tested first: read as a one-line string, """ would be an empty
        // string followed by a stray quote.
        if (starts(i, std::string(3, q))) {
            for (i += 3; i < text.size(); ++i) {
                if (q == '"' && text[i] == '\\') {
                    std::size_t k = i + 1;
                    while (k < text.size() && (text[k] == ' ' || text[k] == '\t' || text[k] == '\r' || text[k] == '\n')) ++k;
                    if (k < text.size() && static_cast<unsigned char>(text[k]) >= 0x80) return line_of(k);
                    // With no whitespace skipped, the escaped character is stepped over, so \"
                    // cannot count towards the closing quotes. Otherwise i stops one short of k,
                    // and the loop examines k itself, which may begin the closing quotes.
                    i = k == i + 1 ? i + 1 : k - 1;  // an escaped character, or the skipped whitespace
                } else if (starts(i, std::string(3, q))) {
                    i += 2;
                    // Up to two quotes may stand directly before the closing three, so a run of
                    // five is two of content and the end. Left unread, they would turn the rest of
                    // the line into Junk and hide where its later strings open.
                    for (int extra = 0; extra < 2 && i + 1 < text.size() && text[i + 1] == q; ++extra) ++i;
                    return 0;
                }
            }
            return 0;
        }
        for (++i; i < text.size() && text[i] != '\n'; ++i) {
            if (q == '"' && text[i] == '\\') ++i;
            else if (text[i] == q) return 0;
        }
        --i;  // leave the line end to the caller
        return 0;
    };
    for (; i < text.size(); ++i) {
        const char c = text[i];
        // Every byte of a multi-byte UTF-8 character is 0x80 or above, so its first byte is
        // enough. The cast is needed because char may be signed.
        if (static_cast<unsigned char>(c) >= 0x80) return line_of(i);
        // The ending character is not consumed here: in [1, 2] the ',' after 1 switches to
        // AfterValue and is then handled below as a separator.
        if (at == At::BareValue && (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ']' || c == '}' || c == '#')) {
            at = At::AfterValue;
        }
        if (at == At::BareValue) continue;
        // With no bracket open, a line end starts a new key whatever came before. Inside brackets
        // the state carries over, so an array may span lines, and Junk recovers to AfterValue.
        if (c == '\n') {
            if (open.empty()) at = At::Key;
            else if (at == At::Junk) at = At::AfterValue;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r') {
            if (at == At::Key && i > 0 && bare_key_char(text[i - 1])) at = At::AfterKey;
            continue;
        }
        if (c == '#') {
            while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
            continue;
        }
        switch (at) {
            case At::Key:
                if (c == '"' || c == '\'') {
                    if (const int line = skip_string()) return line;
                    at = At::AfterKey;
                } else if (bare_key_char(c)) {
                    // The state stays Key until the last character of a bare key, which is found
                    // by looking one ahead.
                    if (i + 1 >= text.size() || !bare_key_char(text[i + 1])) at = At::AfterKey;
                } else if (c == '[' && open.empty()) {
                    if (i + 1 < text.size() && text[i + 1] == '[') ++i;  // a table header
                } else if (c == '}' && !open.empty() && open.back() == '{') {
                    open.pop_back();  // an empty inline table
                    at = At::AfterValue;
                } else {
                    at = At::Junk;
                }
                break;
            case At::AfterKey:
                // Each dotted segment is a key start again, so in a."b.c" the quote after the dot
                // opens a string.
                if (c == '.') at = At::Key;
                else if (c == '=') at = At::Value;
                else if (c == ']' && open.empty()) at = At::AfterValue;  // end of a table header
                else at = At::Junk;
                break;
            case At::Value:
                if (c == '"' || c == '\'') {
                    if (const int line = skip_string()) return line;
                    at = At::AfterValue;
                } else if (c == '[') {
                    open.push_back('[');
                } else if (c == '{') {
                    open.push_back('{');
                    at = At::Key;
                } else if (c == ']' && !open.empty() && open.back() == '[') {
                    open.pop_back();  // after a trailing comma, or an empty array
                    at = At::AfterValue;
                } else if (c == ',' || c == '}' || c == ']') {
                    at = At::Junk;
                } else {
                    at = At::BareValue;
                }
                break;
            case At::AfterValue:
                // The innermost bracket decides: in [{a = 1, b = 2}, 3] the first comma leads to a
                // key, the second to a value.
                if (c == ',' && !open.empty()) at = open.back() == '[' ? At::Value : At::Key;
                else if ((c == ']' && !open.empty() && open.back() == '[') || (c == '}' && !open.empty() && open.back() == '{')) open.pop_back();
                else if (c != ']' || !open.empty()) at = At::Junk;  // "]" closes a table header
                break;
            case At::BareValue:
            case At::Junk:
                break;
        }
    }
    return 0;
}

std::string key_as_written(std::string_view text, int line) {
    std::size_t start = 0;
    // Steps past line - 1 newlines; start becomes npos when the text has fewer lines.
    for (int l = 1; l < line && start != std::string_view::npos; ++l) {
        start = text.find('\n', start);
        if (start != std::string_view::npos) ++start;
    }
    if (start == std::string_view::npos) return "";
    std::string_view rest = text.substr(start, text.find('\n', start) - start);
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
    char quote = 0;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (quote != 0) {
            if (c == '\\' && quote == '"') ++i;
            else if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if ((c == '=' && rest.front() != '[') || (c == ']' && rest.front() == '[')) {
            // A header takes the whole run of brackets, so "[[node]] # x" gives "[[node]]"; a key
            // stops before its '='.
            std::string_view key = rest.substr(0, c == ']' ? rest.find_first_not_of(']', i) : i);
            while (!key.empty() && blank(key.back())) key.remove_suffix(1);
            return std::string(key);
        }
    }
    return "";
}

}  // namespace kv::loader
