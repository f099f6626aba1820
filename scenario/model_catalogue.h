// What the host knows about the plug-in's models, in one place: their names, the attributes the
// host reads or writes itself (addresses and ports, the user's actions, the debug switches), and
// the statistics a gateway reports in its Subtract reply. Host code takes these names from here
// and spells none of them itself.
//
// The models declare their attributes themselves (frame/attribute_declaration.h, read through
// kv::PluginCatalogue); this catalogue does not replace those declarations, it names the part of
// them the host depends on, and a test checks every entry against the loaded plug-in, so that a
// model whose attribute is renamed fails the test instead of silently breaking the host.
//
// The end lines of the models, with their ids, causes and fixes, are the catalogue of endings
// (report/endings.*); code that explains an ending keys on its id, never on the line's words.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/model_declaration.h"
#include "kernel/scenario.h"

namespace kv::models {

// ---- The models -----------------------------------------------------------------------------

inline constexpr std::string_view kGateway = "megaco_mg_node";
inline constexpr std::string_view kController = "megaco_mgc_node";
inline constexpr std::string_view kHub = "megaco_hub_node";
// The plug-in's script model: a node that sends the texts its scenario gives. It is not in the
// plug-in's published list of models (it has no attribute declaration for check to read).
inline constexpr std::string_view kScript = "script";

inline constexpr std::array<std::string_view, 3> kModels = {kGateway, kController, kHub};

// ---- The attributes -------------------------------------------------------------------------

namespace attr {
// The gateway's.
inline constexpr std::string_view kGatewayDebug = "MG debug information";     // simulation
inline constexpr std::string_view kVoiceDebug = "Voice debug information";    // simulation
inline constexpr std::string_view kControllerAddress = "MGC IP Address";  // the controller's too
inline constexpr std::string_view kControllerPort = "MGC IP Port";
inline constexpr std::string_view kGatewayAddress = "MG IP Address";
inline constexpr std::string_view kGatewayPort = "MG IP Port";
inline constexpr std::string_view kTransactionId = "MG Transaction ID";
// The user's actions: the address dialled, and the ticks of the hook actions.
inline constexpr std::string_view kDialled = "User Dial-Up IP Address";
inline constexpr std::string_view kOffHook = "User Off-Hook Time (sec)";
inline constexpr std::string_view kFlash1 = "User Flash-Hook 1 Time (sec)";
inline constexpr std::string_view kFlash2 = "User Flash-Hook 2 Time (sec)";
inline constexpr std::string_view kOnHook = "User On-Hook Time (sec)";
// The controller's (its own address is kControllerAddress).
inline constexpr std::string_view kControllerDebug = "MGC debug information";  // simulation
inline constexpr std::string_view kControllerUdpPort = "MGC UDP Port";
}  // namespace attr

// The user's actions, in the order a call plan fills them.
inline constexpr std::array<std::string_view, 5> kUserActions = {
    attr::kDialled, attr::kOffHook, attr::kFlash1, attr::kFlash2, attr::kOnHook};
// The hook actions alone, in the order a call goes through them.
inline constexpr std::array<std::string_view, 4> kHookActions = {attr::kOffHook, attr::kFlash1,
                                                                 attr::kFlash2, attr::kOnHook};

// Every attribute above with the model that reads it and where from: what the test holds
// against the plug-in's declarations (name, scope and the way it is read).
struct CataloguedAttribute {
    std::string_view model;
    std::string_view name;
    AttributeScope scope;
    AttributeType type;
};

inline constexpr CataloguedAttribute kAttributes[] = {
    {kGateway, attr::kGatewayDebug, AttributeScope::Simulation, AttributeType::Integer},
    {kGateway, attr::kVoiceDebug, AttributeScope::Simulation, AttributeType::Integer},
    {kGateway, attr::kControllerAddress, AttributeScope::Node, AttributeType::Address},
    {kGateway, attr::kControllerPort, AttributeScope::Node, AttributeType::String},
    {kGateway, attr::kGatewayAddress, AttributeScope::Node, AttributeType::Address},
    {kGateway, attr::kGatewayPort, AttributeScope::Node, AttributeType::String},
    {kGateway, attr::kTransactionId, AttributeScope::Node, AttributeType::Integer},
    {kGateway, attr::kDialled, AttributeScope::Node, AttributeType::Address},
    {kGateway, attr::kOffHook, AttributeScope::Node, AttributeType::Ticks},
    {kGateway, attr::kFlash1, AttributeScope::Node, AttributeType::Ticks},
    {kGateway, attr::kFlash2, AttributeScope::Node, AttributeType::Ticks},
    {kGateway, attr::kOnHook, AttributeScope::Node, AttributeType::Ticks},
    {kController, attr::kControllerDebug, AttributeScope::Simulation, AttributeType::Integer},
    {kController, attr::kControllerAddress, AttributeScope::Node, AttributeType::String},
    {kController, attr::kControllerUdpPort, AttributeScope::Node, AttributeType::String},
};

// A name as messages give it: in double quotes.
inline std::string quoted(std::string_view name) {
    return "\"" + std::string(name) + "\"";
}

// ---- A node's own address and port ----------------------------------------------------------

// The attribute that holds a node's own address: the controller's "MGC IP Address", every other
// node's "MG IP Address" (a script node that plays a gateway is addressed as one).
constexpr std::string_view own_address_attribute(std::string_view model) {
    return model == kController ? attr::kControllerAddress : attr::kGatewayAddress;
}

// The attribute that holds a node's own port: the controller's "MGC UDP Port", every other
// node's "MG IP Port".
constexpr std::string_view own_port_attribute(std::string_view model) {
    return model == kController ? attr::kControllerUdpPort : attr::kGatewayPort;
}

// A node's own address as a model reading the text sees it (a string, or an integer's digits),
// from own_address_attribute; nothing when the node has none there.
std::optional<std::string> own_address(const NodeSpec& node);

// ---- What a gateway reports ----------------------------------------------------------------

// The statistics a gateway writes for the voice packets it sends and receives.
inline constexpr std::string_view kVoiceSentStatistic = "RTP Traffic Packet Tx";
inline constexpr std::string_view kVoiceReceivedStatistic = "RTP Traffic Packet Rx";

// ---- The Subtract reply ---------------------------------------------------------------------

// The line after which a gateway's Subtract reply gives the statistics of its termination.
inline constexpr std::string_view kSubtractReplyAnchor = "Subtract = tr {";

// The statistics of the reply, one a line as "NAME=VALUE" (each followed by a comma but the
// last), in the order the gateway writes them.
enum RtpStatistic : std::size_t { kPs, kPr, kPl, kJit, kDelay, kRtpStatistics };
inline constexpr std::array<std::string_view, kRtpStatistics> kRtpStatisticNames = {
    "rtp/ps", "rtp/pr", "rtp/pl", "rtp/jit", "rtp/delay"};

}  // namespace kv::models
