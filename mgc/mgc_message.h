// The controller's message record, the parameter record its parser fills, and its command numbers.
#pragma once

#include "codec/megaco_packet.h"

// The controller's message record: one field msg, the NUL-terminated text. The same record as the
// gateway's, so it travels with the packet helpers of codec/megaco_packet.h.
typedef MegacoMsgRecord STRUCT_MEGACO_MSG;

// Command numbers of the controller; its own, they never cross the wire.
enum MgcCommandVerb {
    COMMAND_NONE = -1,
    COMMAND_SERVICECHANGE = 1,
    COMMAND_NOTIFY = 2,
    COMMAND_MODIFY = 3,
    COMMAND_ADD = 4,
    COMMAND_SUBTRACT = 5,
    COMMAND_MOVE = 6,
    COMMAND_AUDITVALUE = 7,
    COMMAND_AUDITCAPABILITY = 8
};

// The values of the last message read, as NUL-terminated text copied from it; each value has a
// flag before it that is 1 when the value was found. Every reader zero-fills the record first.
struct STRUCT_MEGACO_MSG_PARAM {
    int message_type;
    int mg_ip_address_valid;
    char mg_ip_address[32];
    int mg_udp_port_valid;
    char mg_udp_port[16];
    int audio_ip_address_valid;
    char audio_ip_address[32];
    int audio_udp_port_valid;
    char audio_udp_port[16];
    int transaction_id_valid;
    char transaction_id[32];
    int context_id_valid;
    char context_id[32];
    int termination_id1_valid;
    char termination_id1[32];
    int termination_id2_valid;
    char termination_id2[32];
    int termination_id3_valid;
    char termination_id3[32];
    int request_id_valid;
    char request_id[32];
    int codec_valid;
    char codec[32];
    int detection_time_valid;
    char detection_time[32];
    int detection_event_valid;
    char detection_event[32];
    int dest_ip_address_valid;
    char dest_ip_address[32];
    int rtp_ps_valid;
    char rtp_ps[32];
    int rtp_pr_valid;
    char rtp_pr[32];
    int rtp_pl_valid;
    char rtp_pl[32];
    int rtp_jit_valid;
    char rtp_jit[32];
    int rtp_delay_valid;
    char rtp_delay[32];
};
