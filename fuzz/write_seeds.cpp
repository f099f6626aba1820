// Writes the message texts of one whole run of the call network as seed inputs of the fuzz targets.
//
// Usage: kv_fuzz_seeds DIR   writes DIR/controller/net-NNN and DIR/gateway/net-NNN, each file a
// phase byte (the phase the network was in when the text was sent) followed by the text.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/call_network.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kv_fuzz_seeds DIR\n");
        return 1;
    }
    namespace fs = std::filesystem;
    const fs::path dir = argv[1];
    fs::create_directories(dir / "controller");
    fs::create_directories(dir / "gateway");

    kv::fuzz::CallNetwork net;
    int count = 0;
    net.observe([&](const kv::SentPacket& p, int, int to) {
        if (!p.has_text) {
            return;
        }
        using kv::fuzz::CallPhase;
        using kv::fuzz::phase_time;
        char phase = 0;
        for (CallPhase ph : {CallPhase::Ringing, CallPhase::Connected, CallPhase::TwoLines}) {
            if (p.time >= phase_time(ph, true) - 1.0) {
                phase = static_cast<char>(ph);
            }
        }
        char name[16];
        std::snprintf(name, sizeof name, "net-%03d", ++count);
        const char* target = to == net.controller() ? "controller" : "gateway";
        std::ofstream(dir / target / name, std::ios::binary) << phase << p.text;
    });
    // The models' console output is not wanted here.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        return 1;
    }
    net.run_until(50.0);
    std::fprintf(stderr, "kv_fuzz_seeds: %d texts\n", count);
    return 0;
}
