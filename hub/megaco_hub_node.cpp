// The hub process model: forwards every arriving packet by the last octet of its destination.
#include "frame/kernel_ops.h"
#include "frame/process_model.h"

namespace {

struct HubStateBlock {
    FsmFrameFields frame;
};

enum HubState { HUB_IDLE = 0, HUB_ROUTE_PK = 1 };

bool hub_pkt_arrival() {
    return prim_intrpt_type() == OPC_INTRPT_STRM;
}

// Output stream = last octet of the destination address - 1; an address ending in .0 gives -1,
// which the kernel reports as a send on an unconnected stream.
void hub_route_pk() {
    Packet* pkptr = prim_pk_get(prim_intrpt_strm());
    int dest_address = 0;
    prim_pk_nfd_get(pkptr, "dest_address", &dest_address);
    prim_pk_send(pkptr, (dest_address & 255) - 1);
}

// The hub's state table, as a constant: the runner is specialised on it at compile time.
constexpr FsmFixedState kHubTable[] = {
    {"idle", false, nullptr, nullptr,
     {{{"PKT_ARRIVAL", hub_pkt_arrival, HUB_ROUTE_PK, "tr_0"},
       {"default", nullptr, HUB_IDLE, "tr_5"}}}},
    {"route_pk", true, hub_route_pk, nullptr, {{{"default", nullptr, HUB_IDLE, "tr_3"}}}},
};

// Built when the library is loaded (the table refers to nothing else that is built then), so
// that an invocation reads it without a guard.
const FsmModel kHubModel("megaco_hub_node", kHubTable);
const bool kHubFixed = kHubModel.same_table(kHubTable);

const FsmModel& hub_model() {
    return kHubModel;
}

}  // namespace

extern "C" {

void megaco_hub_node() {
    fsm_step_fixed<kHubTable>(kHubModel, kHubFixed);
}

VosT_Obtype _op_megaco_hub_node_init(int* init_block_ptr) {
    return fsm_init(hub_model(), sizeof(HubStateBlock), init_block_ptr);
}

VosT_Address _op_megaco_hub_node_alloc(VosT_Obtype obtype, int init_block) {
    return fsm_alloc(hub_model(), obtype, init_block);
}

void _op_megaco_hub_node_svar(void* gen_ptr, const char* var_name, void** var_p_ptr) {
    fsm_svar(nullptr, 0, gen_ptr, var_name, var_p_ptr);
}

void _op_megaco_hub_node_diag() {}

void _op_megaco_hub_node_terminate() {
    fsm_terminate();
}

}  // extern "C"
