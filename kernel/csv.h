// The one CSV cell writer of every CSV file kestrelvox writes (statistics, call table, summary).
#pragma once

#include <string>
#include <string_view>

namespace kv {

// Appends cell to out as one CSV field. The field is quoted when it holds a comma, a double
// quote, a CR or an LF, or starts or ends with a space or tab (readers that trim would lose
// them); inside quotes a double quote is doubled. Any other cell is written as it stands, so
// numbers and plain names cost nothing. The result reads back unchanged through any reader of
// quoted CSV (Python's csv module, pandas, spreadsheets).
inline void append_csv_field(std::string& out, std::string_view cell) {
    const bool edge_space =
        !cell.empty() && (cell.front() == ' ' || cell.front() == '\t' || cell.back() == ' ' ||
                          cell.back() == '\t');
    if (!edge_space && cell.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += cell;
        return;
    }
    out += '"';
    for (const char c : cell) {
        if (c == '"') {
            out += '"';
        }
        out += c;
    }
    out += '"';
}

// The field as a string of its own, for code that builds a line from pieces.
inline std::string csv_field(std::string_view cell) {
    std::string out;
    append_csv_field(out, cell);
    return out;
}

}  // namespace kv
