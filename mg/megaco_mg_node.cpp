// The media gateway process model: its state table, arrival, dispatch and entry points.
#include <cstddef>
#include <cstring>

#include "frame/kernel_ops.h"
#include "frame/process_model.h"
#include "mg/megaco_mg_node.h"

namespace {

// States in block order: init 0/1, idle 2/3, MG_Pr 4/5, USR_Pr 6/7, MSG_Pr 8/9.
enum MG_State { MG_INIT = 0, MG_IDLE = 1, MG_PR = 2, MG_USR_PR = 3, MG_MSG_PR = 4 };

bool MG_PktArrival() {
    return prim_intrpt_type() == OPC_INTRPT_STRM;
}

bool MG_PeriodicIntrp() {
    return prim_intrpt_type() == OPC_INTRPT_REGULAR;
}

bool MG_MegacoPktArrival() {
    return MG_SvPtr()->MG_RxPkt == MG_MegacoPkt;
}

bool MG_RtpPktArrival() {
    return MG_SvPtr()->MG_RxPkt == MG_RtpPkt;
}

bool MG_ErrPktArrival() {
    return MG_SvPtr()->MG_RxPkt == MG_NoPkt;
}

void MG_IdleEnter() {
    MG_SvPtr()->MG_RxPkt = MG_NoPkt;
}

// Takes the arrived packet apart: a message record goes into MG_RxMsg, a voice packet's fields
// into the RTP_Rx variables; each record replaces (and releases) the previous one of its kind.
// A payload packet without a record and a packet of any other format are dropped.
void MG_ArrivalEnter() {
    MG_StateBlock* sv = MG_SvPtr();
    sv->MG_RxPkt = MG_NoPkt;
    Packet* outer = prim_pk_get(prim_intrpt_strm());
    Packet* inner = nullptr;
    if (outer != nullptr) {
        prim_pk_nfd_get(outer, "data", &inner);
    }
    char format[15] = "";
    if (inner != nullptr) {
        prim_pk_format(inner, format);
    }
    // format is a zeroed 15-byte buffer: comparing the name and its NUL reads inside it.
    if (std::memcmp(format, "NONE", sizeof "NONE") == 0) {
        void* record = nullptr;
        if (prim_pk_fd_get(inner, 0, &record) == OPC_COMPCODE_SUCCESS && record != nullptr) {
            megaco_msg_record_free(sv->MG_RxMsg);
            sv->MG_RxMsg = static_cast<MG_MegacoMsgType*>(record);
            sv->MG_RxPkt = MG_MegacoPkt;
        }
    } else if (std::memcmp(format, "rtp_pkt_fmt", sizeof "rtp_pkt_fmt") == 0) {
        int version = 0;
        int sequence_number = 0;
        int payload = 0;
        double time_stamp = 0.0;
        double source_identifier = 0.0;
        void* record = nullptr;
        prim_pk_nfd_get(inner, "version", &version);
        prim_pk_nfd_get(inner, "sequence_number", &sequence_number);
        prim_pk_nfd_get(inner, "payload", &payload);
        prim_pk_nfd_get(inner, "time_stamp", &time_stamp);
        prim_pk_nfd_get(inner, "source_identifier", &source_identifier);
        prim_pk_nfd_get(inner, "payload_data", &record);
        sv->RTP_RxVersion = static_cast<short>(version);
        sv->RTP_RxSequence = sequence_number;
        sv->RTP_RxPayloadType = static_cast<short>(payload);
        sv->RTP_RxTimeStamp = time_stamp;
        sv->RTP_RxSrcId = source_identifier;
        megaco_msg_record_free(sv->RTP_RxMsg);
        sv->RTP_RxMsg = static_cast<RTP_MsgType*>(record);
        sv->MG_RxPkt = MG_RtpPkt;
    }
    if (outer != nullptr) {
        prim_pk_destroy(outer);
    }
    if (inner != nullptr) {
        prim_pk_destroy(inner);
    }
}

void MG_DispatchEnter() {
    MG_StateBlock* sv = MG_SvPtr();
    char* text = sv->MG_RxMsg != nullptr ? sv->MG_RxMsg->msg : nullptr;
    switch (MG_GetCommandType(text)) {
    case MG_ServiceChangeCommand: MG_ReceiveServiceChange(); break;
    case MG_ModifyCommand: MG_ReceiveModify(); break;
    case MG_NotifyCommand: MG_ReceiveNotify(); break;
    case MG_AddCommand: MG_ReceiveAdd(); break;
    case MG_SubtractCommand: MG_ReceiveSubtract(); break;
    case MG_MoveCommand: MG_ReceiveMove(); break;
    case MG_AuditValueCommand: MG_ReceiveAuditValue(); break;
    case MG_AuditCapabilitiesCommand: MG_ReceiveAuditCapabilities(); break;
    default:
        prim_sim_end("Error in MG_Pr module:", "Receiving unknown Megaco command!");
        break;
    }
}

// Entered from MSG_Pr with a voice packet, or from idle on a regular interrupt (a tick).
void MG_UserEnter() {
    MG_StateBlock* sv = MG_SvPtr();
    if (sv->MG_RxPkt != MG_NoPkt) {
        const int mode = sv->MG_Info.TRTermination.MediaDescriptor.LocalControlDesc.StreamModeKey;
        if (mode == MEGACO_SendRecvModeKey || mode == MEGACO_RecvOnlyModeKey) {
            RTP_ReceivePacket();
        }
        return;
    }
    MG_Tick();
}

// The gateway's state table, as a constant: the runner is specialised on it at compile time.
constexpr FsmFixedState MG_Table[] = {
    {"init", true, MG_InitState, nullptr, {{{"default", nullptr, MG_IDLE, "tr_0"}}}},
    {"idle", false, MG_IdleEnter, nullptr,
     {{{"PKT_ARRIVAL", MG_PktArrival, MG_MSG_PR, "tr_1"},
       {"PERIODIC_INTRP", MG_PeriodicIntrp, MG_USR_PR, "tr_2"},
       {"default", nullptr, MG_IDLE, "tr_3"}}}},
    {"MG_Pr", true, MG_DispatchEnter, nullptr, {{{"default", nullptr, MG_IDLE, "tr_7"}}}},
    {"USR_Pr", true, MG_UserEnter, nullptr, {{{"default", nullptr, MG_IDLE, "tr_8"}}}},
    {"MSG_Pr", true, MG_ArrivalEnter, nullptr,
     {{{"MEGACO_PKT_ARRIVAL", MG_MegacoPktArrival, MG_PR, "tr_4"},
       {"RTP_PKT_ARRIVAL", MG_RtpPktArrival, MG_USR_PR, "tr_5"},
       {"ERR_PKT_ARRIVAL", MG_ErrPktArrival, MG_IDLE, "tr_6"}}}},
};

// Built when the library is loaded (the table refers to nothing else that is built then), so
// that an invocation reads it without a guard.
const FsmModel kMgModel("megaco_mg_node", MG_Table);
const bool kMgFixed = kMgModel.same_table(MG_Table);

const FsmModel& MG_Model() {
    return kMgModel;
}

#define MG_SVAR(name) {#name, offsetof(MG_StateBlock, name)}

// State variables in declaration order.
const FsmStateVar MG_StateVars[] = {
    MG_SVAR(DEBUG_MG),
    MG_SVAR(DEBUG_Voice),
    MG_SVAR(USER_DestIPAddress),
    MG_SVAR(USER_OffHookTime),
    MG_SVAR(USER_FlashHook1Time),
    MG_SVAR(USER_FlashHook2Time),
    MG_SVAR(USER_OnHookTime),
    MG_SVAR(MGC_IPAddress),
    MG_SVAR(MGC_IPPort),
    MG_SVAR(MG_IPAddress),
    MG_SVAR(MG_IPPort),
    MG_SVAR(MG_Status),
    MG_SVAR(MG_TransactionId),
    MG_SVAR(MG_Info),
    MG_SVAR(MG_TxReqMsg),
    MG_SVAR(MG_TxRlyMsg),
    MG_SVAR(MG_RxMsg),
    MG_SVAR(MG_SimTime),
    MG_SVAR(MG_DialDone),
    MG_SVAR(MG_RxPkt),
    MG_SVAR(RTP_TxVersion),
    MG_SVAR(RTP_TxSequence),
    MG_SVAR(RTP_TxPayloadType),
    MG_SVAR(RTP_TxTimeStamp),
    MG_SVAR(RTP_TxSrcId),
    MG_SVAR(RTP_TxMsg),
    MG_SVAR(RTP_RxVersion),
    MG_SVAR(RTP_RxSequence),
    MG_SVAR(RTP_RxPayloadType),
    MG_SVAR(RTP_RxTimeStamp),
    MG_SVAR(RTP_RxSrcId),
    MG_SVAR(RTP_RxMsg),
    MG_SVAR(RTP_RxPrevSequence),
    MG_SVAR(STAT_PktSentHandle),
    MG_SVAR(STAT_PktRecvHandle),
};

#undef MG_SVAR

}  // namespace

extern "C" {

void megaco_mg_node() {
    fsm_step_fixed<MG_Table>(kMgModel, kMgFixed);
}

VosT_Obtype _op_megaco_mg_node_init(int* init_block_ptr) {
    return fsm_init(MG_Model(), sizeof(MG_StateBlock), init_block_ptr);
}

VosT_Address _op_megaco_mg_node_alloc(VosT_Obtype obtype, int init_block) {
    return fsm_alloc(MG_Model(), obtype, init_block);
}

void _op_megaco_mg_node_svar(void* gen_ptr, const char* var_name, void** var_p_ptr) {
    fsm_svar(MG_StateVars, sizeof MG_StateVars / sizeof MG_StateVars[0], gen_ptr, var_name,
             var_p_ptr);
}

void _op_megaco_mg_node_diag() {}

void _op_megaco_mg_node_terminate() {
    fsm_terminate();
}

}  // extern "C"
