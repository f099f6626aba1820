// The gateway's address conversion and the senders of its request and reply texts.
#include "codec/ip_address.h"
#include "codec/megaco_packet.h"
#include "mg/megaco_mg_node.h"

namespace {

// One megaco_pkt_v0 towards the controller carrying a copy of the record's text.
void MG_SendToController(const MG_MegacoMsgType* record) {
    MG_StateBlock* sv = MG_SvPtr();
    Packet* outer = prim_pk_create_fmt("megaco_pkt_v0");
    Packet* payload = megaco_payload_packet_create(record, sizeof(MG_MegacoMsgType));
    int dest_address = 0;
    if (!MG_IPString2IPInt(sv->MGC_IPAddress, &dest_address)) {
        prim_sim_end("Error in MG process model:",
                     "IP String to 32-bit IP Address Failed in MG_SendTransactionMsg");
    }
    megaco_outer_packet_send(outer, dest_address, payload);
}

}  // namespace

Boolean MG_IPString2IPInt(char* ip_string, int* ip_value) {
    return ip_string_to_int(ip_string, ip_value);
}

void MG_SendTransactionMsg() {
    MG_SendToController(MG_SvPtr()->MG_TxReqMsg);
}

void MG_SendReplyMsg() {
    MG_SendToController(MG_SvPtr()->MG_TxRlyMsg);
}
