// The controller's gateway records, the registry lookup and the ServiceChange handler.
#pragma once

#include <cstddef>
#include <cstring>

#include "mgc/mgc_message.h"

enum MgcParty { PARTY_NONE = 0, PARTY_LINE1 = 1, PARTY_LINE2 = 2 };
enum MgcAtStatus { AT_STATUS_IDLE = 0, AT_STATUS_SIGNAL = 1 };
enum MgcRtpStatus { RTP_STATUS_FREE = 0, RTP_STATUS_IN_USE = 1 };

// The user-interface termination "ui": the events requested last and the request identifier.
struct TerminationUI {
    char event[32];
    int status;
};

// The analog line termination "at/hf": the signal requested last and whether one is on.
struct TerminationAT {
    char signal[32];
    int status;
};

// An RTP address: the gateway's own ("rtp") or a line's remote party ("rtp1", "rtp2").
struct TerminationRTP {
    char ip_string[32];
    char udp_string[16];
    char codec[32];
    char context_id[32];
    int waiting_party;
    int status;
};

// One registered gateway. Records live until the end of the simulation; the registry holds at
// most one per ip_string.
struct STRUCT_MEGACO_MG {
    char ip_string[32];
    char udp_string[16];
    TerminationUI ui;
    TerminationAT at;
    TerminationRTP rtp;
    TerminationRTP rtp1;
    TerminationRTP rtp2;
    int talking_party;
    STRUCT_MEGACO_MSG* ptr_megaco_req_msg;    // holder of the commands sent to the gateway
    STRUCT_MEGACO_MSG* ptr_megaco_reply_msg;  // holder of the replies sent to the gateway
};

// The first record, in registration order, whose ip_string equals ip_string exactly; null when
// none does.
STRUCT_MEGACO_MG* locate_mg(const char* ip_string);

// The record's current line (PARTY_LINE1, PARTY_LINE2): the one it talks on or, while silenced,
// the one it waits on; PARTY_NONE without one.
int current_line_of(const STRUCT_MEGACO_MG* mg);
// Line 1 or line 2 of the record.
TerminationRTP* line_of(STRUCT_MEGACO_MG* mg, int line);

// Bounded copy of a NUL-terminated text into a fixed field (cut to fit, always terminated).
template <std::size_t N>
void mgc_copy_text(char (&field)[N], const char* text) {
    const std::size_t n = text != nullptr ? strnlen(text, N - 1) : 0;
    if (n > 0) {
        std::memmove(field, text, n);
    }
    field[n] = '\0';
}

// Handler of a ServiceChange request.
void servicechange_process(STRUCT_MEGACO_MSG_PARAM* parameters);
