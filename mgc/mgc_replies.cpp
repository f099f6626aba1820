// Reply handling: every reply closes its transaction; Add replies carry call setup on.
#include <climits>
#include <cstdio>
#include <cstring>

#include "codec/megaco_packet.h"
#include "mgc/mgc_composer.h"
#include "mgc/mgc_console.h"
#include "mgc/mgc_commands.h"
#include "mgc/mgc_handlers.h"
#include "mgc/mgc_queue.h"
#include "mgc/mgc_state.h"

namespace {

// The decimal value of a transaction identifier text, read as atoi reads it (leading blanks, a
// sign, digits up to the first non-digit, 0 without digits), held to the int range instead of
// overflowing.
int transaction_id_value(const char* text) {
    const char* c = text;
    while (*c == ' ' || (*c >= '\t' && *c <= '\r')) {
        ++c;
    }
    const bool negative = *c == '-';
    if (*c == '+' || *c == '-') {
        ++c;
    }
    long long value = 0;
    while (*c >= '0' && *c <= '9') {
        if (value <= static_cast<long long>(INT_MAX) + 1) {
            value = value * 10 + (*c - '0');
        }
        ++c;
    }
    value = negative ? -value : value;
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

bool has_reply_fields(const STRUCT_MEGACO_MSG_PARAM* p) {
    return p->mg_ip_address_valid && p->mg_udp_port_valid && p->transaction_id_valid &&
           p->context_id_valid && p->termination_id1_valid;
}

// Steps shared by the six handlers: entry line, required values, the replying gateway's record,
// and the removal of the queue's head when the reply answers it. The record, or null when the
// simulation ended or the reply matched no outstanding command.
STRUCT_MEGACO_MG* close_transaction(const char* handler, const STRUCT_MEGACO_MSG_PARAM* p,
                                    bool complete, const char* failure) {
    if (VERBOSE) {
        std::printf("MGC: Into %s().\n", handler);
    }
    if (!complete) {
        mgc_fail(failure);
        return nullptr;
    }
    STRUCT_MEGACO_MG* g =
        locate_mg_or_fail(p->mg_ip_address, "Failed to locate MG", "Failed to locate the MG!");
    if (g == nullptr) {
        return nullptr;
    }
    if (!remove_msg_from_queue(transaction_id_value(p->transaction_id))) {
        if (VERBOSE) {
            std::printf("MGC ERROR: Failed to remove the message block.\n");
            std::printf("MGC ERROR: Transaction ID of the message block - %s\n",
                        p->transaction_id);
        }
        return nullptr;
    }
    return g;
}

void trace_out(const char* handler) {
    if (VERBOSE) {
        std::printf("MGC: Out %s().\n", handler);
    }
}

// A reply that only closes its transaction.
void close_only(const char* handler, STRUCT_MEGACO_MSG_PARAM* p, bool complete,
                const char* failure) {
    if (close_transaction(handler, p, complete, failure) != nullptr) {
        trace_out(handler);
    }
}

// The replying gateway's own RTP address, port and codec, into an RTP termination.
void write_reply_audio(TerminationRTP* rtp, const STRUCT_MEGACO_MSG_PARAM* p) {
    mgc_copy_text(rtp->ip_string, p->audio_ip_address);
    mgc_copy_text(rtp->udp_string, p->audio_udp_port);
    mgc_copy_text(rtp->codec, p->codec);
}

void ring_with_reply_audio(STRUCT_MEGACO_MG* g, STRUCT_MEGACO_MG* party,
                           const STRUCT_MEGACO_MSG_PARAM* p) {
    write_reply_audio(&g->rtp, p);
    g->rtp.status = RTP_STATUS_IN_USE;
    write_reply_audio(&party->rtp1, p);
    mgc_copy_text(party->rtp1.context_id, g->rtp1.context_id);
    party->rtp1.status = RTP_STATUS_IN_USE;
    mgc_copy_text(party->at.signal, "cg/rt");
    party->at.status = AT_STATUS_SIGNAL;
}

// The caller's gateway answered its call Add: the called gateway joins the context and rings.
void first_add_reply(STRUCT_MEGACO_MG* g, STRUCT_MEGACO_MG* party,
                     const STRUCT_MEGACO_MSG_PARAM* p) {
    if (VERBOSE) {
        std::printf("MGC Info: Reach first Add Reply message.\n");
    }
    ring_with_reply_audio(g, party, p);
    TerminationRTP remote{};
    write_reply_audio(&remote, p);
    compose_and_queue(party, party->ip_string, compose_add, [&](STRUCT_MEGACO_ADD_PARAM& add) {
        mgc_copy_text(add.context_id, g->rtp1.context_id);
        add.signal_exist = 1;
        mgc_copy_text(add.signal_termination_id, "at/hf");
        mgc_copy_text(add.signal, "cg/rt");
        set_mode_block(add, "SendReceive");
        add.rtp_local1_exist = 1;
        set_remote(add, &remote);
    });
}

// A Modify request with a "cg/rt" signal block in context and, with a non-null remote, a media
// block in remote form towards it.
void queue_ringing_modify(STRUCT_MEGACO_MG* via, const char* dest, const char* context,
                          const TerminationRTP* remote) {
    compose_and_queue(via, dest, compose_modify, [&](STRUCT_MEGACO_MODIFY_PARAM& modify) {
        modify.signal_exist = 1;
        mgc_copy_text(modify.signal_context_id, context);
        mgc_copy_text(modify.signal_termination_id, "at/hf");
        mgc_copy_text(modify.signal, "cg/rt");
        if (remote != nullptr) {
            modify.rtp_exist = 1;
            mgc_copy_text(modify.rtp_context_id, context);
            mgc_copy_text(modify.rtp_termination_id, "tr");
            set_remote(modify, remote);
        }
    });
}

// The called gateway answered its Add: ring-back to the caller, who learns where to send.
void second_add_reply(STRUCT_MEGACO_MG* g, STRUCT_MEGACO_MG* party,
                      const STRUCT_MEGACO_MSG_PARAM* p) {
    if (VERBOSE) {
        std::printf("MGC Info: Reach Second Add Reply message.\n");
    }
    ring_with_reply_audio(g, party, p);
    TerminationRTP remote{};
    write_reply_audio(&remote, p);
    queue_ringing_modify(party, party->ip_string, g->rtp1.context_id, &remote);
}

// The caller's gateway answered its call Add while the dialled gateway is in another call: the
// caller takes the busy gateway's free line, which hears the waiting tone.
void call_waiting_add_reply(STRUCT_MEGACO_MG* g, STRUCT_MEGACO_MG* party,
                            const STRUCT_MEGACO_MSG_PARAM* p) {
    write_reply_audio(&g->rtp, p);
    g->rtp.status = RTP_STATUS_IN_USE;
    TerminationRTP* free_line =
        party->rtp1.status == RTP_STATUS_IN_USE ? &party->rtp2 : &party->rtp1;
    write_reply_audio(free_line, p);
    mgc_copy_text(free_line->context_id, g->rtp1.context_id);
    free_line->status = RTP_STATUS_IN_USE;
    mgc_copy_text(g->at.signal, "cg/rt");
    g->at.status = AT_STATUS_SIGNAL;
    mgc_copy_text(party->at.signal, "cg/rt");
    party->at.status = AT_STATUS_SIGNAL;
    queue_ringing_modify(party, party->ip_string, g->rtp1.context_id, nullptr);
    queue_ringing_modify(g, g->ip_string, g->rtp1.context_id, &g->rtp1);
}

bool statuses_are(const STRUCT_MEGACO_MG* mg, int rtp, int rtp1, int rtp2) {
    return mg->rtp.status == rtp && mg->rtp1.status == rtp1 && mg->rtp2.status == rtp2;
}

}  // namespace

void modify_process(STRUCT_MEGACO_MSG_PARAM* parameters) {
    close_only("modify_process", parameters, has_reply_fields(parameters),
               "Failed to retrieve Modify parameters!");
}

void move_process(STRUCT_MEGACO_MSG_PARAM* parameters) {
    close_only("move_process", parameters, has_reply_fields(parameters),
               "Failed to retrieve Move parameters!");
}

void subtract_process(STRUCT_MEGACO_MSG_PARAM* parameters) {
    const STRUCT_MEGACO_MSG_PARAM* p = parameters;
    const bool complete = has_reply_fields(p) && p->termination_id2_valid && p->rtp_ps_valid &&
                          p->rtp_pr_valid && p->rtp_pl_valid && p->rtp_jit_valid &&
                          p->rtp_delay_valid;
    close_only("subtract_process", parameters, complete, "Failed to retrieve Subtract parameters!");
}

void auditvalue_process(STRUCT_MEGACO_MSG_PARAM* parameters) {
    close_only("auditvalue_process", parameters, has_reply_fields(parameters),
               "Failed to retrieve AuditValue parameters!");
}

void auditcapability_process(STRUCT_MEGACO_MSG_PARAM* parameters) {
    close_only("auditcapability_process", parameters, has_reply_fields(parameters),
               "Failed to retrieve AuditCapability parameters!");
}

void add_process(STRUCT_MEGACO_MSG_PARAM* parameters) {
    const STRUCT_MEGACO_MSG_PARAM* p = parameters;
    const bool complete = has_reply_fields(p) && p->termination_id2_valid &&
                          p->audio_ip_address_valid && p->audio_udp_port_valid && p->codec_valid;
    STRUCT_MEGACO_MG* g =
        close_transaction("add_process", p, complete, "Failed to retrieve Add parameters!");
    if (g == nullptr) {
        return;
    }
    if (g->rtp1.ip_string[0] == '\0') {
        if (VERBOSE) {
            std::printf("MGC ERROR: The RTP1 IP address of MG (%s) is not found.\n", g->ip_string);
        }
        mgc_fail("Failed to find the IP address of the other party!");
        return;
    }
    STRUCT_MEGACO_MG* party = locate_mg_or_fail(g->rtp1.ip_string, "Failed to locate the other MG",
                                                "Failed to locate the other MG!");
    if (party == nullptr) {
        return;
    }
    if (statuses_are(g, 0, 0, 0) && statuses_are(party, 0, 0, 0)) {
        first_add_reply(g, party, p);
    } else if (statuses_are(g, 0, 1, 0) && statuses_are(party, 1, 0, 0)) {
        second_add_reply(g, party, p);
    } else if (statuses_are(g, 0, 1, 0) && party->rtp.status == 1 &&
               (statuses_are(party, 1, 1, 0) || statuses_are(party, 1, 0, 1))) {
        call_waiting_add_reply(g, party, p);
    } else {
        if (VERBOSE) {
            std::printf("MGC ERROR: Failed to determine the call scenario of the MG (%s).\n",
                        g->rtp1.ip_string);
        }
        mgc_fail("Failed to determine the call scenario of the MG!");
        return;
    }
    trace_out("add_process");
}
