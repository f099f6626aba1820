// Reading back the CSV files that kestrelvox writes (summary.csv, a run's calls.csv): a header
// and rows of text cells, fields quoted as kv::append_csv_field quotes them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

struct CsvTable {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;  // each as long as the header (short rows padded)

    // The column's index, or nullopt when the header has no such name.
    std::optional<std::size_t> column(std::string_view name) const;
};

// Parses CSV text: fields separated by commas, records by LF or CRLF; a field in double quotes
// may hold commas, quotes (doubled) and line breaks. The first record is the header. An
// unterminated quote ends the text. A row longer than the header keeps its extra cells.
CsvTable parse_csv(std::string_view text);

// The file's table, or nullopt when it cannot be read.
std::optional<CsvTable> read_csv_file(const std::filesystem::path& file);

}  // namespace kv
