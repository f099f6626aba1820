// Composing and queueing the controller's command kinds.
#include "mgc/mgc_commands.h"

#include <cstdio>

#include "codec/megaco_packet.h"
#include "mgc/mgc_composer.h"
#include "mgc/mgc_queue.h"
#include "mgc/mgc_state.h"

// compose_and_queue draws one number here per command and gives that same number to both the
// message text and the queue entry, so the two agree.
int mgc_next_transaction_id() {
    return mgc_advance_counter(&mgc_sv()->mgc_transaction_id);
}

int mgc_next_request_id() {
    return mgc_advance_counter(&mgc_sv()->mgc_request_id);
}

// The text is a local buffer of compose_and_queue when called from there, so the pointer is valid
// only until this call returns.
void queue_command(STRUCT_MEGACO_MG* via, const char* dest, int transaction_id,
                   const char* megaco_msg) {
    add_msg_to_queue(transaction_id, megaco_msg, dest, via->ptr_megaco_req_msg);
}

void queue_event_request(STRUCT_MEGACO_MG* via, const char* dest, const char* events,
                         int request_id, const char* context, const char* signal,
                         const char* mode) {
    compose_and_queue(via, dest, compose_modify, [&](STRUCT_MEGACO_MODIFY_PARAM& p) {
        // The events block sits in context "-" and the signal block in the caller's context. When
        // the two differ, compose_modify closes the first context and opens the second.
        p.event_exist = 1;
        mgc_copy_text(p.event_context_id, "-");
        mgc_copy_text(p.event_termination_id, "ui");
        std::snprintf(p.event_request_id, sizeof(p.event_request_id), "%d", request_id);
        mgc_copy_text(p.event, events);
        p.signal_exist = 1;
        mgc_copy_text(p.signal_context_id, context);
        mgc_copy_text(p.signal_termination_id, "at/hf");
        mgc_copy_text(p.signal, signal);
        // Without a mode rtp_exist keeps the zero of the fresh record, and compose_modify leaves
        // the media block out.
        if (mode != nullptr) {
            mgc_copy_text(p.rtp_context_id, context);
            set_mode_block(p, mode);
        }
    });
}

void queue_mode_request(STRUCT_MEGACO_MG* via, const char* dest, const char* context,
                        const char* mode) {
    // With the event and signal flags left at zero the media block comes first, so it opens its
    // context itself.
    compose_and_queue(via, dest, compose_modify, [&](STRUCT_MEGACO_MODIFY_PARAM& p) {
        mgc_copy_text(p.rtp_context_id, context);
        set_mode_block(p, mode);
    });
}

void queue_call_add(STRUCT_MEGACO_MG* via, const char* dest, const char* context) {
    compose_and_queue(via, dest, compose_add, [&](STRUCT_MEGACO_ADD_PARAM& p) {
        mgc_copy_text(p.context_id, context);
        // The signal text stays empty, which makes compose_add write "Add = at/hf" without braces.
        p.signal_exist = 1;
        mgc_copy_text(p.signal_termination_id, "at/hf");
        set_mode_block(p, "ReceiveOnly");
        p.rtp_local1_exist = 1;
        // The second codec set counts only together with rtp_local1_exist; put_local writes
        // nothing when that flag is zero.
        p.rtp_local2_exist = 1;
    });
}

void queue_release_subtract(STRUCT_MEGACO_MG* via, const char* dest, const char* context) {
    compose_and_queue(via, dest, compose_subtract, [&](STRUCT_MEGACO_SUBTRACT_PARAM& p) {
        mgc_copy_text(p.context_id, context);
        // Selects the form with two Subtract lines. Left at zero, the message would have a context
        // with no command in it.
        p.num_command = 2;
        mgc_copy_text(p.termination_id1, "at/hf");
        mgc_copy_text(p.termination_id2, "tr");
    });
}

void queue_line_move(STRUCT_MEGACO_MG* via, const char* dest, const char* context,
                     const char* mode, const TerminationRTP* line) {
    compose_and_queue(via, dest, compose_move, [&](STRUCT_MEGACO_MOVE_PARAM& p) {
        mgc_copy_text(p.context_id, context);
        // Unlike Add, Move writes the empty signal out, as "Signal {}".
        p.signal_exist = 1;
        mgc_copy_text(p.signal_termination_id, "at/hf");
        set_mode_block(p, mode);
        // line must not be null, since set_remote reads its fields directly.
        set_remote(p, line);
    });
}

void queue_audit_request(STRUCT_MEGACO_MG* via, const char* dest) {
    compose_and_queue(via, dest, compose_auditvalue, [](STRUCT_MEGACO_AUDITVALUE_PARAM& p) {
        mgc_copy_text(p.context_id, "-");
        mgc_copy_text(p.termination_id1, "tr");
    });
}
