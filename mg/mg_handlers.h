// Pieces the gateway's command handlers share: the far end of a Remote descriptor, signal lists,
// mode names, the statistics lines, and the database lines of their debug output.
#pragma once

#include <cstddef>

#include "mg/megaco_mg_node.h"
#include "mg/mg_text.h"

namespace mg {

// The far end read from a Remote descriptor's "c=", "m=" and "AVP" lines.
struct FarEnd {
    char other_mg_ip[16];
    char other_mg_port[6];
    char codec[10];
};

// Reads the far end: the address from 9 characters after "c=" (searched from c_from) up to the
// line feed before "m=" (searched from m_from); the port from 8 characters after that "m=" up to
// the blank before "RTP"; the payload type from 4 characters after "AVP" up to the line feed
// before "}". Leaves start and end on the "AVP" and the "}". Refuses the request on a missing
// anchor or a value too long for its field.
bool read_far_end(RequestReader& reader, std::size_t c_from, std::size_t m_from, FarEnd& far);

// The at/hf command of an Add or Move, read after the request's context: start moves to its "=";
// when the character right after "= at/hf" is not ",", the command has a signal list, which is
// copied from between the braces of "Signal {" into signal, leaving start on that "{" and end on
// the "}" after it; otherwise end stays on the ",". has_signal says which. False when refused.
bool MG_ReadSignalCommand(RequestReader& reader, char (&signal)[20], bool& has_signal);

// The first three rows of every reply: the header, "Reply = " and "Context = ".
void MG_AppendReplyStart(Reply& reply, const char* transaction_id, const char* context_id);

// RemoteC, RemoteIPAddress, RemoteM and RemoteIPPortNum of the TR termination from the far end.
void store_far_end(const FarEnd& far);

// Sets each signal flag to whether the list names it; naming "cg/dt" clears MG_DialDone.
void apply_signal_list(const char* signal);
// "  MG (ip) receives new signal - name" or "... no signal - name" for each of the three signals.
void print_signal_lines(const char* signal);

// Index of the first StreamModeString entry that the mode text contains, or -1.
int mode_index(const char* mode);

// The five "rtp/..." lines of the Subtract and AuditValue replies.
void append_statistics(Reply& reply);

// Database lines of the debug output.
void print_local_lines();
void print_remote_lines();
void print_statistics_lines();

}  // namespace mg
