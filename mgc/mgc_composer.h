// The controller's command composers: the input records and the eight message builders.
//
// Each composer writes its message from the first character of the caller's buffer of
// kMegacoMsgBufferSize characters, ends it with NUL, and writes every line end as `line_feed`
// (the controller passes its state block's line_feed). The record's flags select the variant; the composers decide nothing
// about the call. Fields are read only up to their own size, and the message is cut at
// kMegacoMsgBufferSize - 1 characters (never reached with fields that fit their arrays).
#pragma once

#include <string_view>

#include "mgc/mgc_message.h"

struct STRUCT_MEGACO_SERVICECHANGE_PARAM {
    char mgc_ip_address[32];
    char mgc_udp_port[16];
    char transaction_id[32];
    char mg_udp_port[16];
};

// Notify reply and Subtract request.
struct STRUCT_MEGACO_NOTIFY_PARAM {
    char mgc_ip_address[32];
    char mgc_udp_port[16];
    char transaction_id[32];
    char context_id[32];
    int num_command;
    char termination_id1[32];
    char termination_id2[32];
};
typedef STRUCT_MEGACO_NOTIFY_PARAM STRUCT_MEGACO_SUBTRACT_PARAM;

struct STRUCT_MEGACO_MODIFY_PARAM {
    char mgc_ip_address[32];
    char mgc_udp_port[16];
    char transaction_id[32];
    int event_exist;
    char event_context_id[32];
    char event_termination_id[32];
    char event_request_id[32];
    char event[32];
    int signal_exist;
    char signal_context_id[32];
    char signal_termination_id[32];
    char signal[32];
    int rtp_exist;
    char rtp_context_id[32];
    char rtp_termination_id[32];
    int rtp_localcontrol_exist;
    char rtp_localcontrol_mode[32];
    int rtp_remote_exist;
    char rtp_remote_address[32];
    char rtp_remote_port[32];
    char rtp_remote_codec[32];
};

struct STRUCT_MEGACO_ADD_PARAM {
    char mgc_ip_address[32];
    char mgc_udp_port[16];
    char transaction_id[32];
    char context_id[32];
    int signal_exist;
    char signal_termination_id[32];
    char signal[32];
    int rtp_exist;
    char rtp_termination_id[32];
    int rtp_localcontrol_exist;
    char rtp_localcontrol_mode[32];
    int rtp_local1_exist;
    int rtp_local2_exist;
    int rtp_remote_exist;
    char rtp_remote_address[32];
    char rtp_remote_port[32];
    char rtp_remote_codec[32];
};

struct STRUCT_MEGACO_MOVE_PARAM {
    char mgc_ip_address[32];
    char mgc_udp_port[16];
    char transaction_id[32];
    char context_id[32];
    int signal_exist;
    char signal_termination_id[32];
    char signal[32];
    int rtp_exist;
    char rtp_termination_id[32];
    int rtp_localcontrol_exist;
    char rtp_localcontrol_mode[32];
    int rtp_remote_exist;
    char rtp_remote_address[32];
    char rtp_remote_port[32];
    char rtp_remote_codec[32];
};

// AuditValue and AuditCapabilities requests.
struct STRUCT_MEGACO_AUDITVALUE_PARAM {
    char mgc_ip_address[32];
    char mgc_udp_port[16];
    char transaction_id[32];
    char context_id[32];
    char termination_id1[32];
};
typedef STRUCT_MEGACO_AUDITVALUE_PARAM STRUCT_MEGACO_AUDITCAPABILITY_PARAM;

void compose_servicechange(STRUCT_MEGACO_SERVICECHANGE_PARAM* parameters, char* megaco_msg,
    std::string_view line_feed);
void compose_notify(STRUCT_MEGACO_NOTIFY_PARAM* parameters, char* megaco_msg,
    std::string_view line_feed);
void compose_modify(STRUCT_MEGACO_MODIFY_PARAM* parameters, char* megaco_msg,
    std::string_view line_feed);
void compose_add(STRUCT_MEGACO_ADD_PARAM* parameters, char* megaco_msg,
    std::string_view line_feed);
void compose_move(STRUCT_MEGACO_MOVE_PARAM* parameters, char* megaco_msg,
    std::string_view line_feed);
void compose_subtract(STRUCT_MEGACO_SUBTRACT_PARAM* parameters, char* megaco_msg,
    std::string_view line_feed);
void compose_auditvalue(STRUCT_MEGACO_AUDITVALUE_PARAM* parameters, char* megaco_msg,
    std::string_view line_feed);
void compose_auditcapability(STRUCT_MEGACO_AUDITCAPABILITY_PARAM* parameters, char* megaco_msg,
    std::string_view line_feed);
