// The packet kinds a link's impairments can be limited to (`impairs`), and the packet formats
// each kind stands for.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// The kinds as the scenario names them: "all", "voice", "signalling".
inline constexpr std::string_view kImpairedKinds[] = {"all", "voice", "signalling"};

// The formats of the innermost packet (LinkSpec::impaired_formats) that a kind covers: empty
// for "all" (every packet); none when the kind is unknown.
//   voice       the RTP packets the gateways stream while a call is connected
//   signalling  everything else: the Megaco messages (an unformatted payload inside the message
//               packet) and a message packet that carries nothing
std::optional<std::vector<std::string>> impaired_formats_of(std::string_view kind);

}  // namespace kv
