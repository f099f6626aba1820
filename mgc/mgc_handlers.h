// The controller's message handlers, one per parse result, and the call-control steps they share.
#pragma once

#include "mgc/mgc_message.h"
#include "mgc/mgc_registry.h"

// Handlers called from the process state with the parameter block of the message read.
void notify_process(STRUCT_MEGACO_MSG_PARAM* parameters);
void modify_process(STRUCT_MEGACO_MSG_PARAM* parameters);
void add_process(STRUCT_MEGACO_MSG_PARAM* parameters);
void subtract_process(STRUCT_MEGACO_MSG_PARAM* parameters);
void move_process(STRUCT_MEGACO_MSG_PARAM* parameters);
void auditvalue_process(STRUCT_MEGACO_MSG_PARAM* parameters);
void auditcapability_process(STRUCT_MEGACO_MSG_PARAM* parameters);

// Steps of notify_process. Each returns false when it ended the simulation, which stops the
// handler.
bool switch_party_on_flash(STRUCT_MEGACO_MG* mg);
bool release_from_two_line_party(STRUCT_MEGACO_MG* mg, STRUCT_MEGACO_MG* party);

// Record updates shared by the call-control steps.
void set_ui_events(STRUCT_MEGACO_MG* mg, const char* events, int request_id);
void clear_at_signal(STRUCT_MEGACO_MG* mg);
void empty_line(TerminationRTP* line);
// The record of ip_string (locate_mg). Without one: with VERBOSE the line "MGC ERROR: " + error +
// " (" + ip_string + ").", then the end of the simulation with "MGC ERROR: " and failure; null.
STRUCT_MEGACO_MG* locate_mg_or_fail(const char* ip_string, const char* error, const char* failure);
// Ends the simulation with "MGC ERROR: " and the given second line; false, for the caller to
// return.
bool mgc_fail(const char* second_line);
