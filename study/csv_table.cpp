// A reader of quoted CSV for the study's own tables.
#include "study/csv_table.h"

#include <fstream>
#include <iterator>

namespace kv {

// Turns CSV text into a header and rows, and finds columns by name, the leftmost winning when a
// name repeats. read_csv_file loads the bytes and parse_csv walks them once, building a field,
// then a record, then the list of records, whose first becomes the header.
std::optional<std::size_t> CsvTable::column(std::string_view name) const {
    for (std::size_t i = 0; i < header.size(); ++i) {
        if (header[i] == name) return i;
    }
    return std::nullopt;
}

CsvTable parse_csv(std::string_view text) {
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> record;
    std::string field;
    bool quoted = false;
    bool any = false;  // the record has begun
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c != '"') {
                field += c;
            } else if (i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else {
                // Text after the closing quote joins the same field: "a"b gives ab.
                quoted = false;
            }
            continue;
        }
        if (c == '"') {
            quoted = true;
            // Makes a line holding only "" a record with one empty cell, whereas a blank line
            // gives no record.
            any = true;
        } else if (c == ',') {
            record.push_back(std::move(field));
            field.clear();
            any = true;
        } else if (c == '\n' || c == '\r') {
            // Takes CRLF as one line end; a CR alone also ends a record.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            if (any || !field.empty()) {
                record.push_back(std::move(field));
                records.push_back(std::move(record));
            }
            field.clear();
            record.clear();
            any = false;
        } else {
            field += c;
            any = true;
        }
    }
    // Saves a last record that has no line end or whose quote was never closed.
    if (any || !field.empty()) {
        record.push_back(std::move(field));
        records.push_back(std::move(record));
    }
    CsvTable table;
    if (records.empty()) return table;
    table.header = std::move(records.front());
    for (std::size_t r = 1; r < records.size(); ++r) {
        std::vector<std::string>& row = records[r];
        // Under a header of 3 names, a row of 2 cells gains an empty third, so an index from
        // column() fits every row.
        if (row.size() < table.header.size()) row.resize(table.header.size());
        table.rows.push_back(std::move(row));
    }
    return table;
}

std::optional<CsvTable> read_csv_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::nullopt;
    return parse_csv(text);
}

}  // namespace kv
