// Call control of a basic call: Notify requests for off-hook, dialling and on-hook.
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

// Drives a basic call from the events that gateways report. notify_process checks the parsed
// parameters, finds the gateway's record, replies, and then selects the off-hook, on-hook,
// dialling or flash step by the event text. The gateway records are the shared state: ui holds the
// events last armed, at the current signal, rtp the gateway's own media data, and rtp1 and rtp2
// its lines to other parties. Each step changes these records and queues matching requests, and
// later events are judged against what was armed, so record and request must change together. A
// failure ends the simulation through mgc_fail and travels back as false.
bool same_text(const char* a, const char* b) {
    return std::strcmp(a, b) == 0;
}

// Back to an idle line: no signal, no party, all RTP data emptied. The events and the holders
// are kept.
void reset_mg(STRUCT_MEGACO_MG* mg) {
    clear_at_signal(mg);
    mg->talking_party = PARTY_NONE;
    // Zeroing also wipes the context ids, the party addresses and rtp.waiting_party. Callers
    // therefore queue their Subtract, which needs the context, before they reset the gateway.
    empty_line(&mg->rtp);
    empty_line(&mg->rtp1);
    empty_line(&mg->rtp2);
}

// Re-arms off-hook on a gateway whose call ends, with no signal.
void queue_idle_events(STRUCT_MEGACO_MG* mg, const char* dest) {
    // One id serves both the queued request and the record. The "-" is the null context of the
    // Megaco text format, used because the line belongs to no call any more.
    const int request_id = mgc_next_request_id();
    queue_event_request(mg, dest, "key/kd", request_id, "-", "");
    set_ui_events(mg, "key/kd", request_id);
}

// The called user lifts a ringing phone: both parties get hang-up and flash events and no tone;
// the caller's media open in both directions.
bool answer_call(STRUCT_MEGACO_MG* g) {
    // Both the gateway's own media data and its line to the caller must be set, since the caller
    // is found through rtp1.ip_string.
    if (g->rtp.status == RTP_STATUS_FREE || g->rtp1.status == RTP_STATUS_FREE) {
        if (VERBOSE) {
            std::printf("MGC ERROR: The RTP status of both parties are incorrect.\n");
        }
        return mgc_fail("Failed to set {key/ku, key/kf} for both parties!");
    }
    STRUCT_MEGACO_MG* p = locate_mg_or_fail(g->rtp1.ip_string, "Failed to locate the second MG",
                                            "Failed to locate the MG!");
    if (p == nullptr) {
        return false;
    }
    // Each gateway gets its own request id, because the id is also stored in that gateway's
    // ui.status.
    const int g_request = mgc_next_request_id();
    set_ui_events(g, "key/ku, key/kf", g_request);
    clear_at_signal(g);
    g->talking_party = PARTY_LINE1;
    queue_event_request(g, g->ip_string, "key/ku, key/kf", g_request, g->rtp1.context_id, "");

    const int p_request = mgc_next_request_id();
    set_ui_events(p, "key/ku, key/kf", p_request);
    clear_at_signal(p);
    p->talking_party = PARTY_LINE1;
    queue_event_request(p, p->ip_string, "key/ku, key/kf", p_request, p->rtp1.context_id, "",
                        "SendReceive");
    return true;
}

// An off-hook that was not armed changes nothing and still counts as handled. For example, an idle
// gateway with "key/kd" armed gets dial tone and "key/ku, dd/ce"; a second key/kd then no longer
// matches the armed text and is ignored.
bool off_hook(STRUCT_MEGACO_MG* g, const STRUCT_MEGACO_MSG_PARAM* parameters) {
    if (g->ui.status == 0 || !same_text(g->ui.event, "key/kd")) {
        return true;
    }
    if (g->at.status == AT_STATUS_IDLE) {
        const int request_id = mgc_next_request_id();
        set_ui_events(g, "key/ku, dd/ce", request_id);
        mgc_copy_text(g->at.signal, "cg/dt");
        g->at.status = AT_STATUS_SIGNAL;
        queue_event_request(g, parameters->mg_ip_address, "key/ku, dd/ce", request_id, "-",
                            "cg/dt");
        return true;
    }
    // The dial tone branch replaces "key/kd" as the armed event, so a signal found while "key/kd"
    // is still armed is not that dial tone but ringing.
    if (g->at.status == AT_STATUS_SIGNAL) {
        return answer_call(g);
    }
    return true;
}

// Dialling complete: a new context for the call and the call Add to the caller.
bool dial_complete(STRUCT_MEGACO_MG* g, const STRUCT_MEGACO_MSG_PARAM* parameters) {
    STRUCT_MEGACO_MG* d = locate_mg_or_fail(parameters->dest_ip_address,
                                            "Failed to locate the second MG",
                                            "Failed to locate the second MG!");
    if (d == nullptr) {
        return false;
    }
    // Busy means that both lines are taken. With only one taken, the call goes on.
    if (d->rtp1.status == RTP_STATUS_IN_USE && d->rtp2.status == RTP_STATUS_IN_USE) {
        if (VERBOSE) {
            std::printf("MGC ERROR: The destination MG (%s) is busy.\n", d->ip_string);
        }
        return mgc_fail("The destination MG is busy!");
    }
    // Taken only once the destination is accepted, so a refused call uses up no context number.
    const int context = mgc_advance_counter(&mgc_sv()->mgc_context_id);
    if (d->rtp.status == RTP_STATUS_IN_USE) {
        // Call waiting: the caller's line leads to the busy gateway's own RTP address.
        mgc_copy_text(g->rtp1.ip_string, d->rtp.ip_string);
        mgc_copy_text(g->rtp1.udp_string, d->rtp.udp_string);
        mgc_copy_text(g->rtp1.codec, d->rtp.codec);
        g->rtp1.status = RTP_STATUS_IN_USE;
    } else {
        mgc_copy_text(g->rtp1.ip_string, parameters->dest_ip_address);
    }
    std::snprintf(g->rtp1.context_id, sizeof(g->rtp1.context_id), "%d", context);
    clear_at_signal(g);
    queue_call_add(g, g->ip_string, g->rtp1.context_id);
    return true;
}

// The party of a line of a gateway that hangs up: released too, unless it has a second call.
bool release_party(STRUCT_MEGACO_MG* g, const TerminationRTP* line) {
    STRUCT_MEGACO_MG* p =
        locate_mg_or_fail(line->ip_string, "Failed to locate MG", "Failed to locate the MG!");
    if (p == nullptr) {
        return false;
    }
    // With both lines in use only the call to g may end, so the full reset below must not run for
    // this party.
    if (p->rtp1.status == RTP_STATUS_IN_USE && p->rtp2.status == RTP_STATUS_IN_USE) {
        return release_from_two_line_party(g, p);
    }
    char context[32] = {};
    if (p->rtp1.status == RTP_STATUS_IN_USE) {
        mgc_copy_text(context, p->rtp1.context_id);
    } else if (p->rtp2.status == RTP_STATUS_IN_USE) {
        mgc_copy_text(context, p->rtp2.context_id);
    }
    queue_release_subtract(p, p->ip_string, context);
    queue_idle_events(p, p->ip_string);
    reset_mg(p);
    return true;
}

// A gateway in a call hangs up: its parties first, then the gateway itself.
bool release_call(STRUCT_MEGACO_MG* g) {
    // The parties are found through the addresses in g's lines, so they are released before g is
    // reset. A failure returns before anything is queued for g itself.
    if (g->rtp1.status == RTP_STATUS_IN_USE && !release_party(g, &g->rtp1)) {
        return false;
    }
    if (g->rtp2.status == RTP_STATUS_IN_USE && !release_party(g, &g->rtp2)) {
        return false;
    }
    char context[32] = {};
    const int line = current_line_of(g);
    if (line != PARTY_NONE) {
        mgc_copy_text(context, line_of(g, line)->context_id);
    }
    queue_release_subtract(g, g->ip_string, context);
    queue_idle_events(g, g->ip_string);
    reset_mg(g);
    return true;
}

// The armed text tells the phase: "key/ku, dd/ce" was set by off_hook with the dial tone and needs
// only re-arming, while "key/ku, key/kf" was set when the gateway was connected and needs a
// release. The comparison is exact, down to the space after the comma, so these strings must stay
// identical wherever events are armed.
bool on_hook(STRUCT_MEGACO_MG* g, const STRUCT_MEGACO_MSG_PARAM* parameters) {
    if (g->ui.status == 0) {
        return true;
    }
    if (same_text(g->ui.event, "key/ku, dd/ce")) {
        const int request_id = mgc_next_request_id();
        set_ui_events(g, "key/kd", request_id);
        clear_at_signal(g);
        queue_event_request(g, parameters->mg_ip_address, "key/kd", request_id, "-", "");
        return true;
    }
    if (same_text(g->ui.event, "key/ku, key/kf")) {
        return release_call(g);
    }
    return true;
}

}  // namespace

// The request id doubles as the armed mark: off_hook and on_hook ignore events while ui.status is
// 0.
void set_ui_events(STRUCT_MEGACO_MG* mg, const char* events, int request_id) {
    mgc_copy_text(mg->ui.event, events);
    mg->ui.status = request_id;
}

// Text and status change together, because off_hook decides by the status alone.
void clear_at_signal(STRUCT_MEGACO_MG* mg) {
    mg->at.signal[0] = '\0';
    mg->at.status = AT_STATUS_IDLE;
}

void empty_line(TerminationRTP* line) {
    std::memset(line, 0, sizeof(*line));
}

// The false result lets a caller end the simulation and leave in one statement.
bool mgc_fail(const char* second_line) {
    prim_sim_end("MGC ERROR: ", second_line);
    return false;
}

// The first text goes to the console with the address, the second to the simulation's end message.
// Control still returns after a failure, so callers must test for null.
STRUCT_MEGACO_MG* locate_mg_or_fail(const char* ip_string, const char* error, const char* failure) {
    STRUCT_MEGACO_MG* mg = locate_mg(ip_string);
    if (mg == nullptr) {
        if (VERBOSE) {
            std::printf("MGC ERROR: %s (%s).\n", error, ip_string);
        }
        mgc_fail(failure);
    }
    return mg;
}

void notify_process(STRUCT_MEGACO_MSG_PARAM* parameters) {
    if (VERBOSE) {
        std::printf("MGC: Into notify_process().\n");
    }
    const STRUCT_MEGACO_MSG_PARAM* p = parameters;
    // Each field that is read for any event must be marked valid before its text is used. The
    // destination address matters only for dd/ce and is tested separately below.
    if (!p->mg_ip_address_valid || !p->mg_udp_port_valid || !p->transaction_id_valid ||
        !p->context_id_valid || !p->request_id_valid || !p->termination_id1_valid ||
        !p->detection_time_valid || !p->detection_event_valid) {
        mgc_fail("Failed to retrieve Notify parameters!");
        return;
    }
    if (same_text(p->detection_event, "dd/ce") && !p->dest_ip_address_valid) {
        mgc_fail("Failed to retrieve Notify (destination IP) parameter!");
        return;
    }
    STRUCT_MEGACO_MG* g =
        locate_mg_or_fail(p->mg_ip_address, "Failed to locate MG", "Failed to locate the MG!");
    if (g == nullptr) {
        return;
    }
    // The reply leaves at once, whatever the event.
    STRUCT_MEGACO_NOTIFY_PARAM reply{};
    const MgcStateBlock* sv = mgc_sv();
    mgc_copy_text(reply.mgc_ip_address, sv->mgc_ip_string);
    mgc_copy_text(reply.mgc_udp_port, sv->mgc_udp_string);
    // The ids are echoed from the request so that the gateway can match the reply to it; the
    // address and port above are the controller's own.
    mgc_copy_text(reply.transaction_id, p->transaction_id);
    mgc_copy_text(reply.context_id, p->context_id);
    reply.num_command = 1;
    mgc_copy_text(reply.termination_id1, p->termination_id1);
    char megaco_msg[kMegacoMsgBufferSize] = {};
    compose_notify(&reply, megaco_msg, mgc_line_feed(mgc_sv()));
    send_to_MG(megaco_msg, p->mg_ip_address, g->ptr_megaco_reply_msg);

    // An event that is ignored also yields true; the result only decides whether the closing trace
    // line is printed.
    bool done = true;
    if (same_text(p->detection_event, "key/kd")) {
        done = off_hook(g, p);
    } else if (same_text(p->detection_event, "key/ku")) {
        done = on_hook(g, p);
    } else if (same_text(p->detection_event, "dd/ce")) {
        done = dial_complete(g, p);
    } else if (same_text(p->detection_event, "key/kf")) {
        done = switch_party_on_flash(g);
    } else {
        if (VERBOSE) {
            std::printf("MGC ERROR: Invalid event (%s).\n", p->detection_event);
        }
        done = mgc_fail("Failed to determine the event!");
    }
    if (done && VERBOSE) {
        std::printf("MGC: Out notify_process().\n");
    }
}
