// The controller's state block and the access to it that every controller-side function uses.
#pragma once

#include <cstring>
#include <string_view>

#include "mgc/mgc_message.h"
#include "frame/kernel_ops.h"
#include "frame/process_model.h"

// State variables of megaco_mgc_node, in this order after the frame's fields (the svar entry
// point compares names in the same order).
struct MgcStateBlock {
    FsmFrameFields frame;
    char mgc_ip_string[32];          // own IP address, dotted text, for every composed message
    char mgc_udp_string[16];         // own UDP port, text
    int mgc_transaction_id;          // last transaction identifier used
    int mgc_request_id;              // last request identifier used in an events descriptor
    int mgc_context_id;              // last call context number handed out
    int msg_no;                      // number of the next message box, received or sent
    STRUCT_MEGACO_MSG_PARAM* ptr_megaco_msg_param;  // filled by the parser for every message
    char line_feed[2];               // the line end the composers write
    PrgList* ptr_MG_list;            // gateway registry: STRUCT_MEGACO_MG*, registration order
    PrgList* ptr_outstanding_message_list;  // outstanding transaction queue: STRUCT_MSG_QUEUE_BLK*
};

// The state block of the controller process being invoked.
inline MgcStateBlock* mgc_sv() {
    return static_cast<MgcStateBlock*>(op_sv_ptr());
}

// The line end the controller's composers write: its state block's line_feed.
inline std::string_view mgc_line_feed(const MgcStateBlock* sv) {
    return std::string_view(sv->line_feed, strnlen(sv->line_feed, sizeof(sv->line_feed)));
}

// Advances an identifier counter: 999999 becomes 1, any other value grows by one; returns the
// advanced value, the one to use.
inline int mgc_advance_counter(int* counter) {
    *counter = (*counter == 999999) ? 1 : *counter + 1;
    return *counter;
}

// Place lines of the process model's trace.
inline constexpr char kPlaceInitEnter[] = "[Place] FSM->init->Enter";
inline constexpr char kPlaceProcessEnter[] = "[Place] FSM->process->Enter";
inline constexpr char kPlaceSendExit[] = "[Place] FSM->send->Exit";

// With VERBOSE: two newlines, "[Component] MGC", the place line, then the formatted line, which
// carries its own newline.
void mgc_trace(const char* place, const char* format, ...) __attribute__((format(printf, 2, 3)));
