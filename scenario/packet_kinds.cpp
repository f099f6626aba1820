// The packet formats of each kind a link's impairments can be limited to; see packet_kinds.h.
#include "scenario/packet_kinds.h"

namespace kv {

std::optional<std::vector<std::string>> impaired_formats_of(std::string_view kind) {
    if (kind == "all") return std::vector<std::string>{};
    if (kind == "voice") return std::vector<std::string>{"rtp_pkt_fmt"};
    if (kind == "signalling") return std::vector<std::string>{"NONE", "megaco_pkt_v0"};
    return std::nullopt;
}

}  // namespace kv
