// The gateway controller process model: start from its attributes, dispatch messages, transmit.
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "codec/megaco_packet.h"
#include "mgc/mgc_console.h"
#include "mgc/mgc_parser.h"
#include "frame/kernel_ops.h"
#include "frame/process_model.h"
#include "mgc/mgc_handlers.h"
#include "mgc/mgc_queue.h"
#include "mgc/mgc_registry.h"
#include "mgc/mgc_state.h"

// Runs the controller as a process model of four states: init prepares the state block, idle
// waits, and an interrupt leads through process or send and back to idle. In process, a packet is
// unwrapped to its message record, parsed into the one parameter block that the state block owns,
// and passed to the handler for its command verb. The send state only transmits outstanding
// messages. Nothing leads back to init, so the counters, lists and parameter block made there
// serve the whole run. The extern "C" functions at the end are the entry points and pass the state
// table and variable table to the shared fsm functions.
void mgc_trace(const char* place, const char* format, ...) {
    // Tested before any formatting, so a quiet run prints nothing; the caller's arguments are
    // evaluated all the same.
    if (!VERBOSE) {
        return;
    }
    std::printf("\n\n[Component] MGC\n%s\n", place);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}

namespace {

// The values equal the row positions in kMgcTable (init is row 0, send is row 3), and its
// transitions name their targets by them. A state that is added or moved has to change in both
// places.
enum MgcState { MGC_INIT = 0, MGC_IDLE = 1, MGC_PROCESS = 2, MGC_SEND = 3 };

// Tested when leaving idle. The process state then fetches the packet of this same interrupt
// through prim_intrpt_strm().
bool mgc_msg_arrival() {
    return prim_intrpt_type() == OPC_INTRPT_STRM;
}

// The two conditions test one interrupt type against different values, so they cannot both hold;
// any other type takes idle's default transition and does no work.
bool mgc_send_check() {
    return prim_intrpt_type() == OPC_INTRPT_REGULAR;
}

// Enter executives of init: attributes, counters, the queue, the registry and the parameter
// block. A failure ends the simulation and stops the initialization there.
void mgc_initialize() {
    MgcStateBlock* sv = mgc_sv();
    // This attribute is optional: without it VERBOSE keeps the value it had. The address and port
    // below are mandatory.
    if (prim_ima_sim_attr_exists(OPC_IMA_INTEGER, "MGC debug information")) {
        prim_ima_sim_attr_get(OPC_IMA_INTEGER, "MGC debug information", &VERBOSE);
    }
    const Objid self = prim_id_self();
    // The existence test runs first, so the value is fetched only from an attribute that is there.
    // Either failure returns before the counters and lists are set up.
    if (!prim_ima_obj_attr_exists(self, "MGC IP Address") ||
        prim_ima_obj_attr_get(self, "MGC IP Address", sv->mgc_ip_string) != OPC_COMPCODE_SUCCESS) {
        prim_sim_end("MGC ERROR: ", "Failed to obtain the MGC IP Address!");
        return;
    }
    if (VERBOSE) {
        std::printf("MGC: IP Address found - %s\n", sv->mgc_ip_string);
    }
    if (!prim_ima_obj_attr_exists(self, "MGC UDP Port") ||
        prim_ima_obj_attr_get(self, "MGC UDP Port", sv->mgc_udp_string) != OPC_COMPCODE_SUCCESS) {
        prim_sim_end("MGC ERROR: ", "Failed to obtain the MGC UDP Port!");
        return;
    }
    if (VERBOSE) {
        std::printf("MGC UDP Port found - %s\n", sv->mgc_udp_string);
    }
    mgc_trace(kPlaceInitEnter, "[Info] Initialization\n");
    sv->line_feed[0] = '\n';
    sv->line_feed[1] = '\0';
    // Message numbers start at 1 while the id counters start at 0. The parser gets the address of
    // msg_no, not a copy of its value.
    sv->msg_no = 1;
    sv->mgc_transaction_id = 0;
    sv->mgc_request_id = 0;
    sv->mgc_context_id = 0;
    sv->ptr_outstanding_message_list = prim_prg_list_create();
    if (sv->ptr_outstanding_message_list == nullptr) {
        prim_sim_end("MGC ERROR: ", "Failed to create message queue!");
        return;
    }
    sv->ptr_MG_list = prim_prg_list_create();
    if (sv->ptr_MG_list == nullptr) {
        prim_sim_end("MGC ERROR: ", "Failed to create MG list!");
        return;
    }
    // Allocated once and reused for every message. A handler that needs a value after it returns
    // has to copy it, because the next message is parsed into the same block.
    sv->ptr_megaco_msg_param =
        static_cast<STRUCT_MEGACO_MSG_PARAM*>(prim_prg_mem_alloc(sizeof(STRUCT_MEGACO_MSG_PARAM)));
    if (sv->ptr_megaco_msg_param == nullptr) {
        // No return is needed after the last step; dispatch_message tests the block for null
        // before it parses.
        prim_sim_end("MGC ERROR: ",
                     "Failed to allocate memory for the Megaco message parameters!");
    }
}

// The received record: taken out of field 0 of the payload packet, which is destroyed with the
// outer packet. The controller owns the record and releases it once the message is handled.
STRUCT_MEGACO_MSG* take_received_record() {
    mgc_trace(kPlaceProcessEnter, "[Info] Getting packet\n");
    Packet* outer = prim_pk_get(prim_intrpt_strm());
    Packet* payload = nullptr;
    if (outer != nullptr) {
        // Order matters here: the payload is taken out before the outer packet is destroyed, and
        // the record before the payload is. Both pointers start as null, so a missing packet ends
        // as a null record, which mgc_process_message reports.
        prim_pk_nfd_get(outer, "data", &payload);
        prim_pk_destroy(outer);
    }
    mgc_trace(kPlaceProcessEnter, "[Info] Found Packet\n");
    mgc_trace(kPlaceProcessEnter, "[Info] Obtaining Megaco message\n");
    void* record = nullptr;
    if (payload != nullptr) {
        prim_pk_fd_get(payload, 0, &record);
        prim_pk_destroy(payload);
    }
    return static_cast<STRUCT_MEGACO_MSG*>(record);
}

void dispatch_message(STRUCT_MEGACO_MSG* record) {
    STRUCT_MEGACO_MSG_PARAM* parameters = mgc_sv()->ptr_megaco_msg_param;
    struct Handler {
        void (*handle)(STRUCT_MEGACO_MSG_PARAM*);
        const char* before_line;
    };
    // Indexed directly by the command verb, so the rows must stand in the order of the COMMAND_
    // values: servicechange is row 1, notify row 2, and auditcapability row 8. Row 0 has no
    // handler to call.
    static const Handler handlers[] = {
        {nullptr, nullptr},
        {servicechange_process, "[Info] Before into servicechange_process().\n"},
        {notify_process, "[Info] Before into notify_process().\n"},
        {modify_process, "[Info] Before into modify_process().\n"},
        {add_process, "[Info] Before into add_process().\n"},
        {subtract_process, "[Info] Before into subtract_process().\n"},
        {move_process, "[Info] Before into move_process().\n"},
        {auditvalue_process, "[Info] Before into auditvalue_process().\n"},
        {auditcapability_process, "[Info] Before into auditcapability_process().\n"},
    };
    // Without a parameter block the parser is not called, and COMMAND_NONE stands in for the verb.
    const int command_verb = parameters != nullptr
                                 ? parse_megaco_msg(parameters, record, &mgc_sv()->msg_no)
                                 : COMMAND_NONE;
    // Both bounds are inclusive. A command added after the last one needs a new row and a new
    // upper bound, or it ends in the failure below.
    if (command_verb >= COMMAND_SERVICECHANGE && command_verb <= COMMAND_AUDITCAPABILITY) {
        mgc_trace(kPlaceProcessEnter, "%s", handlers[command_verb].before_line);
        handlers[command_verb].handle(parameters);
        return;
    }
    mgc_trace(kPlaceProcessEnter, "[Info] Failed to determine the command type!\n");
    prim_sim_end("Error in MGC Module process model: ", "Failed to determine the command type!");
}

// Enter executives of process: one received message, parsed and handed to its handler.
void mgc_process_message() {
    STRUCT_MEGACO_MSG* record = take_received_record();
    const char* text = record != nullptr ? record->msg : nullptr;
    if (VERBOSE) {
        if (text != nullptr) {
            mgc_trace(kPlaceProcessEnter, "[Info] Message got:\n");
            std::printf("%s\n***End***\n", text);
        } else {
            mgc_trace(kPlaceProcessEnter, "[Info] Message is NULL!\n");
        }
    }
    if (text == nullptr) {
        prim_sim_end("Error in MGC Module process model: ", "There is no message!");
    } else {
        dispatch_message(record);
    }
    // Reached on both paths, and only after the handler has returned, because text comes from this
    // record and must stay readable until then.
    megaco_msg_record_free(record);
}

// The controller's state table, as a constant: the runner is specialised on it at compile time.
constexpr FsmFixedState kMgcTable[] = {
    {"init", true, mgc_initialize, nullptr, {{{"default", nullptr, MGC_IDLE, "tr_1"}}}},
    {"idle", false, nullptr, nullptr,
     {{{"MSG_ARVL", mgc_msg_arrival, MGC_PROCESS, "tr_3"},
       {"SEND_CHECK", mgc_send_check, MGC_SEND, "tr_9"},
       {"default", nullptr, MGC_IDLE, "tr_2"}}}},
    {"process", true, mgc_process_message, nullptr, {{{"default", nullptr, MGC_IDLE, "tr_0"}}}},
    {"send", true, transmit_outstanding_message, nullptr,
     {{{"default", nullptr, MGC_IDLE, "tr_8"}}}},
};

// Built when the library is loaded (the table refers to nothing else that is built then), so
// that an invocation reads it without a guard.
const FsmModel kMgcModel("megaco_mgc_node", kMgcTable);
// Compared once at load and then passed to every step. It has to stay below kMgcModel, since
// objects in one source file are constructed in the order of their definitions.
const bool kMgcFixed = kMgcModel.same_table(kMgcTable);

const FsmModel& mgc_model() {
    return kMgcModel;
}

// Pairs a member's spelling with its byte offset, so renaming a member also changes the name it is
// looked up by.
#define MGC_SVAR(name) FsmStateVar{#name, offsetof(MgcStateBlock, name)}

// The lookup table for _op_megaco_mgc_node_svar; a state block member without a row here is not
// among the names passed to fsm_svar.
const FsmStateVar kMgcStateVars[] = {
    MGC_SVAR(mgc_ip_string),
    MGC_SVAR(mgc_udp_string),
    MGC_SVAR(mgc_transaction_id),
    MGC_SVAR(mgc_request_id),
    MGC_SVAR(mgc_context_id),
    MGC_SVAR(msg_no),
    MGC_SVAR(ptr_megaco_msg_param),
    MGC_SVAR(line_feed),
    MGC_SVAR(ptr_MG_list),
    MGC_SVAR(ptr_outstanding_message_list),
};

#undef MGC_SVAR

}  // namespace

extern "C" {

// One invocation of the model. The table is a template argument fixed at compile time, while the
// model and the comparison result are the objects built at load.
void megaco_mgc_node() {
    fsm_step_fixed<kMgcTable>(kMgcModel, kMgcFixed);
}

// The size is taken from the type, so members added to MgcStateBlock are covered without a change
// here.
VosT_Obtype _op_megaco_mgc_node_init(int* init_block_ptr) {
    return fsm_init(mgc_model(), sizeof(MgcStateBlock), init_block_ptr);
}

VosT_Address _op_megaco_mgc_node_alloc(VosT_Obtype obtype, int init_block) {
    return fsm_alloc(mgc_model(), obtype, init_block);
}

void _op_megaco_mgc_node_svar(void* gen_ptr, const char* var_name, void** var_p_ptr) {
    fsm_svar(kMgcStateVars, sizeof(kMgcStateVars) / sizeof(kMgcStateVars[0]), gen_ptr, var_name,
             var_p_ptr);
}

void _op_megaco_mgc_node_diag() {}

void _op_megaco_mgc_node_terminate() {
    fsm_terminate();
}

}  // extern "C"
