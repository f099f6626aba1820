// The packet formats of the network model, published to the kernel (kestrelvox_formats).
//
// Sizes in bits, as the network model defines them:
//   megaco_pkt_v0: dest_address integer 32, data packet (counts the inner packet's total size)
//   rtp_pkt_fmt:   version integer 2, sequence_number integer 16, payload integer 7,
//                  time_stamp double 32, source_identifier double 32,
//                  payload_data structure 1280 (20 ms of G.711)
#include "frame/format_declaration.h"

namespace {

constexpr PkFieldDecl kMegacoFields[] = {
    {"dest_address", PK_FIELD_INTEGER, 32},
    {"data", PK_FIELD_PACKET, 0},
};

constexpr PkFieldDecl kRtpFields[] = {
    {"version", PK_FIELD_INTEGER, 2},
    {"sequence_number", PK_FIELD_INTEGER, 16},
    {"payload", PK_FIELD_INTEGER, 7},
    {"time_stamp", PK_FIELD_DOUBLE, 32},
    {"source_identifier", PK_FIELD_DOUBLE, 32},
    {"payload_data", PK_FIELD_STRUCT, 1280},
};

constexpr PkFormatDecl kMegacoFormat{"megaco_pkt_v0", kMegacoFields, 2};
constexpr PkFormatDecl kRtpFormat{"rtp_pkt_fmt", kRtpFields, 6};

}  // namespace

extern "C" const PkFormatDecl* const* kestrelvox_formats() {
    static const PkFormatDecl* const formats[] = {&kMegacoFormat, &kRtpFormat, nullptr};
    return formats;
}
