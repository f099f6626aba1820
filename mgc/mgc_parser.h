// The controller's message parser: recognises the command of a received text and reads its values.
//
// Contract of every reader (get_..._parameters): it prints the received-message box (always),
// numbered from *msg_no, which it advances (the controller passes its state block's box counter,
// shared with the boxes of sent messages; nullptr numbers the box 0 and counts nothing), and
// its entry and exit lines (with VERBOSE), zero-fills the record, sets message_type to its own
// command number and then reads its values in a fixed order by anchors of the text. Each value
// found is copied, NUL-terminated, into its field and its flag set to 1. The reader returns 1 when
// it found every value it requires, and 0 at once, silently, when an anchor or an end delimiter is
// missing, when a delimiter stands before the value's start, or when a value is longer than its
// field; the values read before keep their flags. Nothing is ever read outside the text.
#pragma once

#include "mgc/mgc_message.h"
#include "frame/kernel_ops.h"

// The command number (1 to 8) of the first keyword found in the text, tested in the order
// ServiceChange, Notify, Modify, Add, Subtract, Move, AuditValue, AuditCapabilities; -1 when
// there is none (or no text).
int find_command_verb(STRUCT_MEGACO_MSG* ptr_megaco_msg);

Boolean get_servicechange_parameters(STRUCT_MEGACO_MSG_PARAM* parameters,
                                     STRUCT_MEGACO_MSG* ptr_megaco_msg, int* msg_no);
Boolean get_notify_parameters(STRUCT_MEGACO_MSG_PARAM* parameters,
                              STRUCT_MEGACO_MSG* ptr_megaco_msg, int* msg_no);
Boolean get_modify_parameters(STRUCT_MEGACO_MSG_PARAM* parameters,
                              STRUCT_MEGACO_MSG* ptr_megaco_msg, int* msg_no);
Boolean get_move_parameters(STRUCT_MEGACO_MSG_PARAM* parameters, STRUCT_MEGACO_MSG* ptr_megaco_msg, int* msg_no);
Boolean get_add_parameters(STRUCT_MEGACO_MSG_PARAM* parameters, STRUCT_MEGACO_MSG* ptr_megaco_msg, int* msg_no);
Boolean get_subtract_parameters(STRUCT_MEGACO_MSG_PARAM* parameters,
                                STRUCT_MEGACO_MSG* ptr_megaco_msg, int* msg_no);
Boolean get_auditvalue_parameters(STRUCT_MEGACO_MSG_PARAM* parameters,
                                  STRUCT_MEGACO_MSG* ptr_megaco_msg, int* msg_no);
Boolean get_auditcapability_parameters(STRUCT_MEGACO_MSG_PARAM* parameters,
                                       STRUCT_MEGACO_MSG* ptr_megaco_msg, int* msg_no);

// The command number when its reader succeeded, else -1. A text without any keyword ends the
// simulation with "MGC ERROR: " / "Failed to evaluate the command!".
int parse_megaco_msg(STRUCT_MEGACO_MSG_PARAM* parameters, STRUCT_MEGACO_MSG* ptr_megaco_msg,
                     int* msg_no);
