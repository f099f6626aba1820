// Call waiting: switching a two-line gateway between its parties, and releasing one of them.
#include <cstdio>
#include <cstring>

#include "mgc/mgc_console.h"
#include "mgc/mgc_commands.h"
#include "mgc/mgc_handlers.h"
#include "mgc/mgc_state.h"

namespace {

// Moves a gateway with two lines from one call to the other, either on a flash or because the
// party it was talking to hung up. Both paths update talking_party and waiting_party in the
// gateway records and queue the requests that bring the media into line. A party that is already
// talking is not interrupted: the switching gateway is set to receive only and marked as waiting.
// Otherwise both ends are opened, the far end through connect_party. Lines are matched to gateways
// by comparing address texts.
bool same_text(const char* a, const char* b) {
    return std::strcmp(a, b) == 0;
}

// The line of party that leads back to own_rtp (PARTY_LINE1 or PARTY_LINE2), or PARTY_NONE.
int line_towards(const STRUCT_MEGACO_MG* party, const char* own_rtp) {
    if (same_text(party->rtp1.ip_string, own_rtp)) {
        return PARTY_LINE1;
    }
    if (same_text(party->rtp2.ip_string, own_rtp)) {
        return PARTY_LINE2;
    }
    return PARTY_NONE;
}

// Connects a party that was not talking to a gateway that switches to it: hang-up and flash
// events, no tone, media open in both directions in the call's context.
bool connect_party(STRUCT_MEGACO_MG* party, const char* switching_rtp, const char* dest,
                   const char* context) {
    const int request_id = mgc_next_request_id();
    set_ui_events(party, "key/ku, key/kf", request_id);
    clear_at_signal(party);
    const int line = line_towards(party, switching_rtp);
    if (line == PARTY_NONE) {
        if (VERBOSE) {
            std::printf("MGC ERROR: Invalid switching operation.\n");
        }
        return mgc_fail("Invalid switching operation!\n");
    }
    party->talking_party = line;
    queue_event_request(party, dest, "key/ku, key/kf", request_id, context, "", "SendReceive");
    return true;
}

}  // namespace

bool switch_party_on_flash(STRUCT_MEGACO_MG* g) {
    if (g->rtp.status == RTP_STATUS_FREE || g->rtp1.status == RTP_STATUS_FREE ||
        g->rtp2.status == RTP_STATUS_FREE) {
        if (VERBOSE) {
            std::printf("MGC ERROR: The call-waiting MG (%s) does not have 2 lines.\n",
                        g->ip_string);
        }
        return mgc_fail("The call-waiting MG does not have 2 lines!");
    }
    // Both parties are located before any record changes, so an unknown address leaves the call as
    // it was.
    STRUCT_MEGACO_MG* p1 = locate_mg_or_fail(g->rtp1.ip_string, "Failed to locate the second MG",
                                             "Failed to locate the second MG!");
    if (p1 == nullptr) {
        return false;
    }
    STRUCT_MEGACO_MG* p2 = locate_mg_or_fail(g->rtp2.ip_string, "Failed to locate the third MG",
                                             "Failed to locate the third MG!");
    if (p2 == nullptr) {
        return false;
    }
    const int x = current_line_of(g);
    if (x == PARTY_NONE) {
        if (VERBOSE) {
            std::printf("MGC ERROR: Failed to determine which party (%s or %s) to switch to.\n",
                        g->rtp1.ip_string, g->rtp2.ip_string);
        }
        return mgc_fail("Failed to determine which party to switch to!");
    }
    const int y = x == PARTY_LINE1 ? PARTY_LINE2 : PARTY_LINE1;
    STRUCT_MEGACO_MG* px = x == PARTY_LINE1 ? p1 : p2;
    STRUCT_MEGACO_MG* py = x == PARTY_LINE1 ? p2 : p1;
    TerminationRTP* lx = line_of(g, x);
    TerminationRTP* ly = line_of(g, y);

    // If g was not talking on x, there is no conversation to put on hold and px is left untouched.
    if (g->talking_party == x) {
        // The party left behind goes on hold, receiving only.
        if (VERBOSE) {
            std::printf("MGC Info: Make MG (%s) to be silent.\n", lx->ip_string);
        }
        // Saved before talking_party is cleared, otherwise the line that px was talking on would
        // be lost.
        px->rtp.waiting_party = px->talking_party;
        px->talking_party = PARTY_NONE;
        queue_mode_request(px, px->ip_string, lx->context_id, "ReceiveOnly");
    }
    // Audit and signal reset apply to both outcomes below, and the audit is queued ahead of the
    // line move.
    queue_audit_request(g, g->ip_string);
    clear_at_signal(g);
    // Here g keeps no talking party: y is recorded as the line it waits for, and the media are
    // moved to receive only.
    if (py->talking_party != PARTY_NONE) {
        // The party switched to talks with someone else: this gateway waits for it.
        if (VERBOSE) {
            std::printf("MGC Info: The party (%s) I am switching to is talking, so silent.\n",
                        ly->ip_string);
        }
        g->rtp.waiting_party = y;
        g->talking_party = PARTY_NONE;
        queue_line_move(g, g->ip_string, ly->context_id, "ReceiveOnly", ly);
        return true;
    }
    if (VERBOSE) {
        std::printf("MGC Info: I am switching to party (%s).\n", ly->ip_string);
    }
    g->talking_party = y;
    queue_line_move(g, g->ip_string, ly->context_id, "SendReceive", ly);
    // The party is searched for g's own media address, hence g->rtp rather than g->ip_string. A
    // false result goes back to notify_process.
    return connect_party(py, g->rtp.ip_string, ly->ip_string, ly->context_id);
}

// Handles g leaving while p holds two calls. If p's current line leads to g, p is moved to its
// other party first; if not, p's conversation goes on undisturbed and only the line to g is
// emptied.
bool release_from_two_line_party(STRUCT_MEGACO_MG* g, STRUCT_MEGACO_MG* p) {
    const int current = current_line_of(p);
    // The address must match on the current line itself; finding g on p's other line does not
    // count.
    const bool g_is_current =
        (current == PARTY_LINE1 && same_text(g->ip_string, p->rtp1.ip_string)) ||
        (current == PARTY_LINE2 && same_text(g->ip_string, p->rtp2.ip_string));
    if (g_is_current) {
        const bool on_line1 = same_text(g->ip_string, p->rtp1.ip_string);
        const int move_to = on_line1 ? PARTY_LINE2 : PARTY_LINE1;
        const char* other = on_line1 ? p->rtp2.ip_string : p->rtp1.ip_string;
        STRUCT_MEGACO_MG* q =
            locate_mg_or_fail(other, "Failed to locate MG", "Failed to locate the MG!");
        if (q == nullptr) {
            return false;
        }
        // Points to the line that p keeps, so its context id stays valid when the line to g is
        // emptied at the end.
        TerminationRTP* l = line_of(p, move_to);
        clear_at_signal(p);
        // The same choice as on a flash: p waits for q if q is talking to someone, otherwise both
        // are opened in the context of the kept line.
        if (q->talking_party != PARTY_NONE) {
            if (VERBOSE) {
                std::printf("MGC Info: The party (%s) I am switching to is talking, so silent.\n",
                            q->rtp.ip_string);
            }
            p->rtp.waiting_party = move_to;
            p->talking_party = PARTY_NONE;
            queue_line_move(p, p->ip_string, l->context_id, "ReceiveOnly", l);
        } else {
            if (VERBOSE) {
                std::printf("MGC Info: I am switching to party (%s).\n", q->rtp.ip_string);
            }
            p->talking_party = move_to;
            queue_line_move(p, p->ip_string, l->context_id, "SendReceive", l);
            if (!connect_party(q, p->rtp.ip_string, q->rtp.ip_string, l->context_id)) {
                return false;
            }
        }
    }
    // P keeps its other call; only its line to the gateway that hung up is emptied.
    if (same_text(g->ip_string, p->rtp1.ip_string)) {
        // Emptied last, because the tests above recognise g by the address stored in this line.
        empty_line(&p->rtp1);
    } else if (same_text(g->ip_string, p->rtp2.ip_string)) {
        empty_line(&p->rtp2);
    }
    return true;
}
