// Quoted text and TOML type names for the loader's messages.
#include "scenario/message_text.h"

#include <cstdio>

namespace kv::loader {

std::string in_quotes(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        // The cast keeps the bytes of multi-byte UTF-8 characters out of the control range: where
        // char is signed they are negative and would compare below 0x20. As 0x80 and up they reach
        // the last branch and are copied unchanged.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7f) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04X", c);
            out += code;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::size_t first_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Tab and line break count here too, although in_quotes gives them short escapes of their
        // own.
        if (c < 0x20 || c == 0x7f) return i;
    }
    return std::string_view::npos;
}

std::string_view type_name(toml::node_type type) {
    switch (type) {
        case toml::node_type::table:
            return "a table";
        case toml::node_type::array:
            return "an array";
        case toml::node_type::string:
            return "a string";
        case toml::node_type::integer:
            return "an integer";
        case toml::node_type::floating_point:
            return "a float";
        case toml::node_type::boolean:
            return "a boolean";
        case toml::node_type::date:
            return "a date";
        case toml::node_type::time:
            return "a time";
        case toml::node_type::date_time:
            return "a date-time";
        default:
            return "nothing";
    }
}

}  // namespace kv::loader
