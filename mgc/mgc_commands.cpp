// Composing and queueing the controller's command kinds.
#include "mgc/mgc_commands.h"

#include <cstdio>

#include "codec/megaco_packet.h"
#include "codec/mgc_composer.h"
#include "mgc/mgc_queue.h"
#include "mgc/mgc_state.h"

int mgc_next_transaction_id() {
    return mgc_advance_counter(&mgc_sv()->mgc_transaction_id);
}

int mgc_next_request_id() {
    return mgc_advance_counter(&mgc_sv()->mgc_request_id);
}

void queue_command(STRUCT_MEGACO_MG* via, const char* dest, int transaction_id,
                   const char* megaco_msg) {
    add_msg_to_queue(transaction_id, megaco_msg, dest, via->ptr_megaco_req_msg);
}

void queue_event_request(STRUCT_MEGACO_MG* via, const char* dest, const char* events,
                         int request_id, const char* context, const char* signal,
                         const char* mode) {
    const int transaction_id = mgc_next_transaction_id();
    STRUCT_MEGACO_MODIFY_PARAM p{};
    fill_common_fields(&p, transaction_id);
    p.event_exist = 1;
    mgc_copy_text(p.event_context_id, "-");
    mgc_copy_text(p.event_termination_id, "ui");
    std::snprintf(p.event_request_id, sizeof(p.event_request_id), "%d", request_id);
    mgc_copy_text(p.event, events);
    p.signal_exist = 1;
    mgc_copy_text(p.signal_context_id, context);
    mgc_copy_text(p.signal_termination_id, "at/hf");
    mgc_copy_text(p.signal, signal);
    if (mode != nullptr) {
        p.rtp_exist = 1;
        mgc_copy_text(p.rtp_context_id, context);
        mgc_copy_text(p.rtp_termination_id, "tr");
        p.rtp_localcontrol_exist = 1;
        mgc_copy_text(p.rtp_localcontrol_mode, mode);
    }
    char megaco_msg[kMegacoMsgBufferSize] = {};
    compose_modify(&p, megaco_msg);
    queue_command(via, dest, transaction_id, megaco_msg);
}

void queue_mode_request(STRUCT_MEGACO_MG* via, const char* dest, const char* context,
                        const char* mode) {
    const int transaction_id = mgc_next_transaction_id();
    STRUCT_MEGACO_MODIFY_PARAM p{};
    fill_common_fields(&p, transaction_id);
    p.rtp_exist = 1;
    mgc_copy_text(p.rtp_context_id, context);
    mgc_copy_text(p.rtp_termination_id, "tr");
    p.rtp_localcontrol_exist = 1;
    mgc_copy_text(p.rtp_localcontrol_mode, mode);
    char megaco_msg[kMegacoMsgBufferSize] = {};
    compose_modify(&p, megaco_msg);
    queue_command(via, dest, transaction_id, megaco_msg);
}

void queue_call_add(STRUCT_MEGACO_MG* via, const char* dest, const char* context) {
    const int transaction_id = mgc_next_transaction_id();
    STRUCT_MEGACO_ADD_PARAM p{};
    fill_common_fields(&p, transaction_id);
    mgc_copy_text(p.context_id, context);
    p.signal_exist = 1;
    mgc_copy_text(p.signal_termination_id, "at/hf");
    p.rtp_exist = 1;
    mgc_copy_text(p.rtp_termination_id, "tr");
    p.rtp_localcontrol_exist = 1;
    mgc_copy_text(p.rtp_localcontrol_mode, "ReceiveOnly");
    p.rtp_local1_exist = 1;
    p.rtp_local2_exist = 1;
    char megaco_msg[kMegacoMsgBufferSize] = {};
    compose_add(&p, megaco_msg);
    queue_command(via, dest, transaction_id, megaco_msg);
}

void queue_release_subtract(STRUCT_MEGACO_MG* via, const char* dest, const char* context) {
    const int transaction_id = mgc_next_transaction_id();
    STRUCT_MEGACO_SUBTRACT_PARAM p{};
    fill_common_fields(&p, transaction_id);
    mgc_copy_text(p.context_id, context);
    p.num_command = 2;
    mgc_copy_text(p.termination_id1, "at/hf");
    mgc_copy_text(p.termination_id2, "tr");
    char megaco_msg[kMegacoMsgBufferSize] = {};
    compose_subtract(&p, megaco_msg);
    queue_command(via, dest, transaction_id, megaco_msg);
}

void queue_line_move(STRUCT_MEGACO_MG* via, const char* dest, const char* context,
                     const char* mode, const TerminationRTP* line) {
    const int transaction_id = mgc_next_transaction_id();
    STRUCT_MEGACO_MOVE_PARAM p{};
    fill_common_fields(&p, transaction_id);
    mgc_copy_text(p.context_id, context);
    p.signal_exist = 1;
    mgc_copy_text(p.signal_termination_id, "at/hf");
    p.rtp_exist = 1;
    mgc_copy_text(p.rtp_termination_id, "tr");
    p.rtp_localcontrol_exist = 1;
    mgc_copy_text(p.rtp_localcontrol_mode, mode);
    p.rtp_remote_exist = 1;
    mgc_copy_text(p.rtp_remote_address, line->ip_string);
    mgc_copy_text(p.rtp_remote_port, line->udp_string);
    mgc_copy_text(p.rtp_remote_codec, line->codec);
    char megaco_msg[kMegacoMsgBufferSize] = {};
    compose_move(&p, megaco_msg);
    queue_command(via, dest, transaction_id, megaco_msg);
}

void queue_audit_request(STRUCT_MEGACO_MG* via, const char* dest) {
    const int transaction_id = mgc_next_transaction_id();
    STRUCT_MEGACO_AUDITVALUE_PARAM p{};
    fill_common_fields(&p, transaction_id);
    mgc_copy_text(p.context_id, "-");
    mgc_copy_text(p.termination_id1, "tr");
    char megaco_msg[kMegacoMsgBufferSize] = {};
    compose_auditvalue(&p, megaco_msg);
    queue_command(via, dest, transaction_id, megaco_msg);
}
