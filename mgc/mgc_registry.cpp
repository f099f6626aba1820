// The gateway registry: lookup by registration address, lines of a record, registration.
#include "mgc/mgc_registry.h"

#include <cstdio>
#include <cstring>

#include "codec/megaco_packet.h"
#include "mgc/mgc_composer.h"
#include "mgc/mgc_console.h"
#include "mgc/mgc_commands.h"
#include "mgc/mgc_queue.h"
#include "mgc/mgc_state.h"

// Finds gateway records in the registry of the controller's state block, tells which line a
// gateway is on, and handles a gateway's registration. servicechange_process checks the request,
// then reuses the record for that address or builds one; the record must come first because it
// supplies the holder the reply is sent through. The reply goes out at once, and the capability
// audit and the off-hook Modify follow through compose_and_queue, in that order.
STRUCT_MEGACO_MG* locate_mg(const char* ip_string) {
    PrgList* registry = mgc_sv()->ptr_MG_list;
    if (registry == nullptr || ip_string == nullptr) {
        return nullptr;
    }
    const int count = prim_prg_list_size(registry);
    for (int i = 0; i < count; ++i) {
        auto* mg = static_cast<STRUCT_MEGACO_MG*>(prim_prg_list_access(registry, i));
        // The terminator takes part in the comparison, so an address that is merely the beginning
        // of another does not match it.
        if (mg != nullptr && std::strncmp(mg->ip_string, ip_string, sizeof(mg->ip_string)) == 0) {
            return mg;
        }
    }
    return nullptr;
}

int current_line_of(const STRUCT_MEGACO_MG* mg) {
    if (mg->talking_party == PARTY_LINE1 ||
        (mg->talking_party == PARTY_NONE && mg->rtp.waiting_party == PARTY_LINE1)) {
        return PARTY_LINE1;
    }
    if (mg->talking_party == PARTY_LINE2 ||
        (mg->talking_party == PARTY_NONE && mg->rtp.waiting_party == PARTY_LINE2)) {
        return PARTY_LINE2;
    }
    return PARTY_NONE;
}

TerminationRTP* line_of(STRUCT_MEGACO_MG* mg, int line) {
    return line == PARTY_LINE1 ? &mg->rtp1 : &mg->rtp2;
}

namespace {

// A new record for a registering gateway, appended to the registry; null (the simulation ended)
// when memory is short.
STRUCT_MEGACO_MG* register_mg(const STRUCT_MEGACO_MSG_PARAM* parameters) {
    auto* mg = static_cast<STRUCT_MEGACO_MG*>(prim_prg_mem_alloc(sizeof(STRUCT_MEGACO_MG)));
    if (mg == nullptr) {
        if (VERBOSE) {
            std::printf("MGC ERROR: Failed to allocate memory for MG (%s).\n",
                        parameters->mg_ip_address);
        }
        prim_sim_end("MGC ERROR: ", "Failed to allocate memory for the MG structure!");
        return nullptr;
    }
    // Zero is a meaningful start: no party, free RTP terminations, idle line and empty texts.
    std::memset(mg, 0, sizeof(*mg));
    mgc_copy_text(mg->ip_string, parameters->mg_ip_address);
    mgc_copy_text(mg->udp_string, parameters->mg_udp_port);
    // Commands and replies get separate holders because send_to_MG frees the text a holder had
    // before.
    mg->ptr_megaco_req_msg =
        static_cast<STRUCT_MEGACO_MSG*>(prim_prg_mem_alloc(sizeof(STRUCT_MEGACO_MSG)));
    if (mg->ptr_megaco_req_msg == nullptr) {
        if (VERBOSE) {
            std::printf("MGC ERROR: Failed to allocate memory for MG request structure (%s).\n",
                        parameters->mg_ip_address);
        }
        prim_sim_end("MGC ERROR: ", "Failed to allocate memory for the MG request structure!");
        prim_prg_mem_free(mg);
        return nullptr;
    }
    mg->ptr_megaco_reply_msg =
        static_cast<STRUCT_MEGACO_MSG*>(prim_prg_mem_alloc(sizeof(STRUCT_MEGACO_MSG)));
    if (mg->ptr_megaco_reply_msg == nullptr) {
        if (VERBOSE) {
            std::printf("MGC ERROR: Failed to allocate memory for MG reply structure (%s).\n",
                        parameters->mg_ip_address);
        }
        prim_sim_end("MGC ERROR: ", "Failed to allocate memory for the MG reply structure!");
        prim_prg_mem_free(mg->ptr_megaco_req_msg);
        prim_prg_mem_free(mg);
        return nullptr;
    }
    // Inserted last, so locate_mg cannot return a record that lacks its holders, and a failed
    // allocation leaves the registry unchanged.
    prim_prg_list_insert(mgc_sv()->ptr_MG_list, mg, PRGC_LISTPOS_TAIL);
    return mg;
}

}  // namespace

void servicechange_process(STRUCT_MEGACO_MSG_PARAM* parameters) {
    if (VERBOSE) {
        std::printf("MGC: Into servicechange_process().\n");
    }
    STRUCT_MEGACO_SERVICECHANGE_PARAM reply{};
    if (!parameters->transaction_id_valid || !parameters->mg_ip_address_valid ||
        !parameters->mg_udp_port_valid) {
        prim_sim_end("MGC ERROR: ", "Failed to retrieve ServiceChange parameters!");
        return;
    }
    STRUCT_MEGACO_MG* mg = locate_mg(parameters->mg_ip_address);
    if (mg == nullptr) {
        mg = register_mg(parameters);
        if (mg == nullptr) {
            return;
        }
    }
    const MgcStateBlock* sv = mgc_sv();
    char megaco_msg[kMegacoMsgBufferSize] = {};

    mgc_copy_text(reply.mgc_ip_address, sv->mgc_ip_string);
    mgc_copy_text(reply.mgc_udp_port, sv->mgc_udp_string);
    mgc_copy_text(reply.transaction_id, parameters->transaction_id);
    mgc_copy_text(reply.mg_udp_port, parameters->mg_udp_port);
    compose_servicechange(&reply, megaco_msg, mgc_line_feed(mgc_sv()));
    send_to_MG(megaco_msg, parameters->mg_ip_address, mg->ptr_megaco_reply_msg);

    compose_and_queue(mg, parameters->mg_ip_address, compose_auditcapability,
                      [](STRUCT_MEGACO_AUDITCAPABILITY_PARAM& audit) {
                          mgc_copy_text(audit.context_id, "-");
                          mgc_copy_text(audit.termination_id1, "ui");
                      });

    // The Modify request that arms off-hook, recorded in the gateway's events.
    const int request_id = mgc_next_request_id();
    mgc_copy_text(mg->ui.event, "key/kd");
    mg->ui.status = request_id;
    compose_and_queue(mg, parameters->mg_ip_address, compose_modify,
                      [&](STRUCT_MEGACO_MODIFY_PARAM& modify) {
                          modify.event_exist = 1;
                          mgc_copy_text(modify.event_context_id, "-");
                          mgc_copy_text(modify.event_termination_id, "ui");
                          std::snprintf(modify.event_request_id, sizeof(modify.event_request_id),
                                        "%d", request_id);
                          mgc_copy_text(modify.event, "key/kd");
                      });

    if (VERBOSE) {
        std::printf("MGC: Out servicechange_process().\n");
    }
}
