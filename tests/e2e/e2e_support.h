// Helpers of the end-to-end tests: run the kestrelvox executable, read what it wrote.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/runner.h"

namespace e2e {

namespace fs = std::filesystem;

using kvtest::kBinary;
using kvtest::kSourceDir;
using kvtest::Outcome;
using kvtest::read_file;
using kvtest::run_kestrelvox;

// Every run that is compared with stored output pins the wall clock that the Notify timestamps
// read.
inline const std::string kWallClock = "--wall-clock 2010-12-10T11:34:12";

// A fixture with a temporary folder of its own in which the runs start.
class TempDirTest : public kvtest::TempDirTest {
protected:
    // A shipped scenario's path as one shell word.
    std::string scenario(const std::string& name) const {
        return "'" + (kSourceDir / "scenarios" / name).string() + "'";
    }
};

// One line of a --messages file: one packet delivered over one link.
struct Delivery {
    double send_time = 0.0;
    double arrival_time = 0.0;
    std::string from;
    std::string to;
    std::string inner_format;
    bool has_text = false;
    std::string text;
    bool is_voice() const { return inner_format == "rtp_pkt_fmt"; }
};

// The value of "key" in a flat JSON object as the kernel writes it: a string (unescaped) or the
// raw text of a number or null. Returns false when the key is absent.
inline bool json_field(std::string_view line, std::string_view key, std::string& value) {
    const std::string anchor = "\"" + std::string(key) + "\":";
    const std::size_t at = line.find(anchor);
    if (at == std::string_view::npos) return false;
    std::size_t i = at + anchor.size();
    value.clear();
    if (i < line.size() && line[i] == '"') {
        for (++i; i < line.size() && line[i] != '"'; ++i) {
            if (line[i] != '\\' || i + 1 >= line.size()) {
                value += line[i];
                continue;
            }
            const char e = line[++i];
            switch (e) {
                case 'n':
                    value += '\n';
                    break;
                case 'r':
                    value += '\r';
                    break;
                case 't':
                    value += '\t';
                    break;
                case 'b':
                    value += '\b';
                    break;
                case 'f':
                    value += '\f';
                    break;
                case 'u':
                    if (i + 4 < line.size()) {
                        value += static_cast<char>(
                            std::stoi(std::string(line.substr(i + 1, 4)), nullptr, 16));
                        i += 4;
                    }
                    break;
                default:
                    value += e;
            }
        }
        return true;
    }
    const std::size_t end = line.find_first_of(",}", i);
    value = std::string(line.substr(i, end - i));
    return true;
}

inline std::vector<Delivery> read_messages(const fs::path& file) {
    std::vector<Delivery> out;
    std::ifstream in(file);
    std::string line;
    std::string v;
    while (std::getline(in, line)) {
        Delivery d;
        if (json_field(line, "send_time", v)) d.send_time = std::stod(v);
        if (json_field(line, "arrival_time", v)) d.arrival_time = std::stod(v);
        json_field(line, "from", d.from);
        json_field(line, "to", d.to);
        json_field(line, "inner_format", d.inner_format);
        d.has_text = json_field(line, "text", d.text);
        out.push_back(std::move(d));
    }
    return out;
}

// The last value each node wrote to each statistic in a --stats CSV: last[node][statistic].
inline std::map<std::string, std::map<std::string, double>> last_stat_values(const fs::path& file) {
    std::map<std::string, std::map<std::string, double>> last;
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        const std::size_t a = line.find(',');
        const std::size_t b = line.find(',', a + 1);
        const std::size_t c = line.rfind(',');
        if (a == std::string::npos || b == std::string::npos || c <= b) continue;
        last[line.substr(a + 1, b - a - 1)][line.substr(b + 1, c - b - 1)] =
            std::stod(line.substr(c + 1));
    }
    return last;
}

// The statistics of a Subtract reply text ("rtp/ps=16," ...); -1 where a value is missing.
struct SubtractStats {
    int ps = -1;
    int pr = -1;
    int pl = -1;
};

inline int number_after(std::string_view text, std::string_view anchor) {
    const std::size_t at = text.find(anchor);
    if (at == std::string_view::npos) return -1;
    std::size_t i = at + anchor.size();
    int value = 0;
    bool any = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        any = true;
    }
    return any ? value : -1;
}

inline SubtractStats subtract_stats(std::string_view reply) {
    return SubtractStats{number_after(reply, "rtp/ps="), number_after(reply, "rtp/pr="),
                         number_after(reply, "rtp/pl=")};
}

}  // namespace e2e
