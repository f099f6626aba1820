// The --messages log as the tests read it: one record per packet delivered over a link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace kvtest {

// One packet delivered over one link, with the fields the tests read.
struct LoggedPacket {
    double send_time = 0.0;
    double arrival_time = 0.0;
    std::string from;
    std::string to;
    std::string inner_format;
    std::int64_t size_bits = 0;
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

// Every delivery of a --messages file, in file order. The run's own first line and packets lost
// on the way are no deliveries.
inline std::vector<LoggedPacket> read_message_log(const std::filesystem::path& file) {
    std::vector<LoggedPacket> out;
    std::ifstream in(file);
    std::string line;
    std::string v;
    while (std::getline(in, line)) {
        if (line.find("\"to\":") == std::string::npos ||
            line.find("\"lost\":true") != std::string::npos) {
            continue;
        }
        LoggedPacket d;
        if (json_field(line, "send_time", v)) d.send_time = std::stod(v);
        if (json_field(line, "arrival_time", v)) d.arrival_time = std::stod(v);
        json_field(line, "from", d.from);
        json_field(line, "to", d.to);
        json_field(line, "inner_format", d.inner_format);
        if (json_field(line, "size_bits", v)) d.size_bits = std::stoll(v);
        d.has_text = json_field(line, "text", d.text);
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace kvtest
