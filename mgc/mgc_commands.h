// The kinds of command the controller queues to a gateway, each composed with fresh identifiers.
//
// Every function advances mgc_transaction_id, composes the command with it into a fresh buffer
// and queues it to dest through the command holder of the record via. The request identifier of
// a command with an events block is advanced by the caller (mgc_next_request_id), which also
// records it in the gateway record.
#pragma once

#include <cstdio>

#include "codec/megaco_packet.h"

#include "mgc/mgc_registry.h"
#include "mgc/mgc_state.h"

int mgc_next_transaction_id();
int mgc_next_request_id();

// Modify: events block (events, request_id) in "-", signal block (signal) in context; with a
// non-null mode also a media block in mode form in context (the event and mode request).
void queue_event_request(STRUCT_MEGACO_MG* via, const char* dest, const char* events,
                         int request_id, const char* context, const char* signal,
                         const char* mode = nullptr);
// Modify: a media block in mode form only.
void queue_mode_request(STRUCT_MEGACO_MG* via, const char* dest, const char* context,
                        const char* mode);
// Add: signal command without signal, media command receiving only with a dual-codec Local.
void queue_call_add(STRUCT_MEGACO_MG* via, const char* dest, const char* context);
// Subtract of "at/hf" and "tr".
void queue_release_subtract(STRUCT_MEGACO_MG* via, const char* dest, const char* context);
// Move of "at/hf" (empty signal) and "tr" (mode, line's remote address) into context.
void queue_line_move(STRUCT_MEGACO_MG* via, const char* dest, const char* context,
                     const char* mode, const TerminationRTP* line);
// AuditValue of "tr" in the null context.
void queue_audit_request(STRUCT_MEGACO_MG* via, const char* dest);

// Queues a composed text with its transaction identifier through via's command holder.
void queue_command(STRUCT_MEGACO_MG* via, const char* dest, int transaction_id,
                   const char* megaco_msg);

// The controller's own address and port and the decimal text of transaction_id, into any
// composer input.
template <class Param>
void fill_common_fields(Param* p, int transaction_id) {
    const MgcStateBlock* sv = mgc_sv();
    mgc_copy_text(p->mgc_ip_address, sv->mgc_ip_string);
    mgc_copy_text(p->mgc_udp_port, sv->mgc_udp_string);
    std::snprintf(p->transaction_id, sizeof(p->transaction_id), "%d", transaction_id);
}

// Advances mgc_transaction_id, fills a zeroed composer input with the common fields and then
// with fill, composes it with compose into a fresh buffer and queues the text to dest through
// via's command holder.
template <class Param, class Fill>
void compose_and_queue(STRUCT_MEGACO_MG* via, const char* dest,
                       void (*compose)(Param*, char*, std::string_view), Fill fill) {
    const int transaction_id = mgc_next_transaction_id();
    Param p{};
    fill_common_fields(&p, transaction_id);
    fill(p);
    char megaco_msg[kMegacoMsgBufferSize] = {};
    compose(&p, megaco_msg, mgc_line_feed(mgc_sv()));
    queue_command(via, dest, transaction_id, megaco_msg);
}

// The media command or block of "tr" in mode form with mode; a Modify block's context is the
// caller's.
template <class Param>
void set_mode_block(Param& p, const char* mode) {
    p.rtp_exist = 1;
    mgc_copy_text(p.rtp_termination_id, "tr");
    p.rtp_localcontrol_exist = 1;
    mgc_copy_text(p.rtp_localcontrol_mode, mode);
}

// The Remote descriptor towards an RTP address: its ip_string, udp_string and codec.
template <class Param>
void set_remote(Param& p, const TerminationRTP* remote) {
    p.rtp_remote_exist = 1;
    mgc_copy_text(p.rtp_remote_address, remote->ip_string);
    mgc_copy_text(p.rtp_remote_port, remote->udp_string);
    mgc_copy_text(p.rtp_remote_codec, remote->codec);
}
