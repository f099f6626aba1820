// The --messages log as the tests read it: one record per packet delivered over a link.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kvtest {

// One packet delivered over one link, with the fields the tests read.
struct LoggedPacket {
    std::uint64_t packet = 0;  // its number in the file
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

// Every delivery of a --messages file, in file order; packets lost on the way are no
// deliveries. Each line must be one JSON object (nlohmann::json::parse_error otherwise).
inline std::vector<LoggedPacket> read_message_log(const std::filesystem::path& file) {
    std::vector<LoggedPacket> out;
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        const nlohmann::json j = nlohmann::json::parse(line);
        if (j.value("lost", false)) continue;
        LoggedPacket d;
        d.packet = j.at("packet").get<std::uint64_t>();
        d.send_time = j.at("send_time").get<double>();
        d.arrival_time = j.at("arrival_time").get<double>();
        d.from = j.at("from").get<std::string>();
        d.to = j.at("to").get<std::string>();
        if (!j.at("inner_format").is_null()) d.inner_format = j.at("inner_format").get<std::string>();
        if (const auto t = j.find("text"); t != j.end()) {
            d.has_text = true;
            d.text = t->get<std::string>();
        }
        if (const auto size = j.find("size_bits"); size != j.end()) d.size_bits = size->get<long long>();
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace kvtest
