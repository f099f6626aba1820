// The gateway's name tables, its initialisation from attributes, the database dump and the
// classification of a received text.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mg/megaco_mg_node.h"
#include "mg/mg_handlers.h"
#include "mg/mg_text.h"

// Holds the protocol names that the handlers match and print, fills the state block when the node
// starts, prints it, and finds out which command a received text carries. MG_InitState reads the
// attributes first, then has the termination database built from them, and finally prepares the
// RTP fields and statistics. The name tables are indexed by the same keys the database stores, so
// their order is part of the contract with the handlers.
const char* const ServiceChangeMethodString[MEGACO_NumMethodKey + 1] = {
    "Failover", "Forced", "Graceful", "Restart", "Disconnected", "Handoff", "MEGACO_END"};
// An entry's position is its key: mode_index returns 2 for "SendReceive", and the handlers compare
// that with MEGACO_SendRecvModeKey. The last entry is an end marker, which loops bounded by
// MEGACO_NumModeKey do not reach.
const char* const StreamModeString[MEGACO_NumModeKey + 1] = {
    "SendOnly", "ReceiveOnly", "SendReceive", "Inactive", "LoopBack", "MEGACO_END"};
// The order must match the slots of EventTypeRequestIdNum, since Modify and the dump use one index
// for both.
const char* const EventTypeString[MEGACO_NumEvent + 1] = {"key/kd", "key/ku", "key/kf", "dd/ce",
                                                          "MEGACO_END"};
// This table has no end marker, so a loop over it must stop at MEGACO_NumSignal.
const char* const SignalTypeString[MEGACO_NumSignal] = {"ERROR", "cg/dt", "cg/rt"};

namespace {

constexpr const char* kModelError = "Error in MG process model:";

// Sets the value to 0 first, so it is defined even when the attribute is missing. The existence
// test comes before the read, and a failure of either ends the simulation with the attribute's
// name.
void MG_ReadSimAttr(const char* name, int* value) {
    *value = 0;
    if (prim_ima_sim_attr_exists(OPC_IMA_INTEGER, name) == 1 &&
        prim_ima_sim_attr_get(OPC_IMA_INTEGER, name, value) == OPC_COMPCODE_SUCCESS) {
        return;
    }
    char line[96];
    std::snprintf(line, sizeof line, "Can't obtain simulation attribute - %s", name);
    prim_sim_end(kModelError, line);
}

// A node attribute that is absent, of another type, or a text too long for its field fails
// with that attribute's line; the field is then left empty (0).
void MG_ObjAttrFailed(const char* name) {
    char line[96];
    std::snprintf(line, sizeof line, "Can't obtain object attribute - %s", name);
    prim_sim_end(kModelError, line);
}

// N is deduced from the destination array, so the length passed to the read is the field's real
// size and callers cannot give a wrong one.
template <std::size_t N>
void MG_ReadObjAttr(const char* name, char (&text)[N]) {
    text[0] = '\0';
    const Objid self = prim_id_self();
    if (prim_ima_obj_attr_exists(self, name) != 1 ||
        prim_ima_obj_attr_get(self, name, text, N) != OPC_COMPCODE_SUCCESS) {
        // Emptied a second time because a failed read may have left part of a text in the field.
        text[0] = '\0';
        MG_ObjAttrFailed(name);
    }
}

// The numeric counterpart of MG_ReadObjAttr; T follows the field's type, so one body serves fields
// of different number types.
template <class T>
void MG_ReadObjValue(const char* name, T* value) {
    *value = 0;
    const Objid self = prim_id_self();
    if (prim_ima_obj_attr_exists(self, name) != 1 ||
        prim_ima_obj_attr_get(self, name, value) != OPC_COMPCODE_SUCCESS) {
        *value = 0;
        MG_ObjAttrFailed(name);
    }
}

// Needs MG_IPPort to be filled already, because the service change address is derived from it.
void MG_InitDatabase(MG_StateBlock* sv) {
    MG_InfoType& info = sv->MG_Info;
    // Clearing comes first, since it would wipe the defaults set below. It leaves the signal
    // flags, event request ids, descriptors and counters at zero.
    std::memset(&info, 0, sizeof info);
    mg::copy_field(info.RootTermination.ContextId, "-");
    info.RootTermination.ServiceChangeDescriptor.ServiceChangeMethodKey = MEGACO_RestartMethodKey;
    // The port attribute is text and is converted here: "2944" becomes 2944, while an empty text
    // gives 0.
    info.RootTermination.ServiceChangeDescriptor.ServiceChangeAddressNum = std::atoi(sv->MG_IPPort);
    mg::copy_field(info.RootTermination.ServiceChangeDescriptor.ServiceChangeProfile, "IPPhone/1");
    // "-" marks a termination that is in no call context; Subtract writes the same value back to
    // AT and TR.
    mg::copy_field(info.ATTermination.ContextId, "-");
    mg::copy_field(info.UITermination.ContextId, "-");
    mg::copy_field(info.TRTermination.ContextId, "-");
    info.TRTermination.MediaDescriptor.LocalControlDesc.StreamModeKey = MEGACO_InactiveModeKey;
}

}  // namespace

// Runs before the handlers, which rely on the addresses, database and buffers set here. The debug
// flags are read first because the banners and the dump below depend on DEBUG_MG.
void MG_InitState() {
    MG_StateBlock* sv = MG_SvPtr();
    MG_ReadSimAttr("MG debug information", &sv->DEBUG_MG);
    MG_ReadSimAttr("Voice debug information", &sv->DEBUG_Voice);
    MG_ReadObjAttr("MGC IP Address", sv->MGC_IPAddress);
    MG_ReadObjAttr("MGC IP Port", sv->MGC_IPPort);
    MG_ReadObjAttr("MG IP Address", sv->MG_IPAddress);
    MG_ReadObjAttr("MG IP Port", sv->MG_IPPort);
    MG_ReadObjValue("MG Transaction ID", &sv->MG_TransactionId);
    MG_ReadObjAttr("User Dial-Up IP Address", sv->USER_DestIPAddress);
    MG_ReadObjValue("User Off-Hook Time (sec)", &sv->USER_OffHookTime);
    MG_ReadObjValue("User Flash-Hook 1 Time (sec)", &sv->USER_FlashHook1Time);
    MG_ReadObjValue("User Flash-Hook 2 Time (sec)", &sv->USER_FlashHook2Time);
    MG_ReadObjValue("User On-Hook Time (sec)", &sv->USER_OnHookTime);

    if (sv->DEBUG_MG == 1) {
        mg::print_banner(" MG (%s): Begin Execution - Enter Init State\n");
    }

    // The status is set before the dump further down, which prints it.
    sv->MG_Status = MG_RestartState;
    // The state block keeps the only pointers to these buffers that are visible here, so a second
    // run of this function would replace them with new allocations.
    sv->MG_TxReqMsg = static_cast<MG_MegacoMsgType*>(prim_prg_mem_alloc(sizeof(MG_MegacoMsgType)));
    sv->MG_TxRlyMsg = static_cast<MG_MegacoMsgType*>(prim_prg_mem_alloc(sizeof(MG_MegacoMsgType)));
    sv->MG_RxMsg = nullptr;
    sv->MG_SimTime = 0;
    sv->MG_DialDone = 0;
    sv->MG_RxPkt = MG_NoPkt;

    // Must follow the attribute reads, as it converts MG_IPPort.
    MG_InitDatabase(sv);
    if (sv->DEBUG_MG == 1) {
        MG_DumpDatabase();
    }

    sv->RTP_TxVersion = 1;
    sv->RTP_TxSequence = 0;
    sv->RTP_TxPayloadType = 8;
    sv->RTP_TxTimeStamp = prim_sim_time();
    sv->RTP_TxSrcId = std::atof("2222");
    sv->RTP_TxMsg = static_cast<RTP_MsgType*>(prim_prg_mem_alloc(sizeof(RTP_MsgType)));
    sv->RTP_RxMsg = nullptr;
    sv->RTP_RxPrevSequence = 0;

    sv->STAT_PktSentHandle = prim_stat_reg("RTP Traffic Packet Tx", OPC_STAT_INDEX_NONE,
                                           OPC_STAT_LOCAL);
    sv->STAT_PktRecvHandle = prim_stat_reg("RTP Traffic Packet Rx", OPC_STAT_INDEX_NONE,
                                           OPC_STAT_LOCAL);

    if (sv->DEBUG_MG == 1) {
        mg::print_banner(" MG (%s): Finish Execution - Enter Init State\n");
    }
}

// Prints the whole database from the state block and changes nothing. The stored method and mode
// keys index the name tables directly, so they must be in range; MG_InitDatabase sets both to
// valid keys.
void MG_DumpDatabase() {
    const MG_StateBlock* sv = MG_SvPtr();
    const MG_InfoType& info = sv->MG_Info;
    const MEGACO_ServiceChangeDescType& svc = info.RootTermination.ServiceChangeDescriptor;
    const MEGACO_MediaDescType& media = info.TRTermination.MediaDescriptor;

    mg::print_banner(" MG (%s) initializes database:\n");
    mg::print_line(" Global Information:");
    std::printf("  Debug MG = %d\n", sv->DEBUG_MG);
    std::printf("  Debug Voice = %d\n", sv->DEBUG_Voice);
    std::printf("  MGC IP Address = %s\n", sv->MGC_IPAddress);
    std::printf("  MGC IP Port    = %s\n", sv->MGC_IPPort);
    std::printf("  MG  IP Address = %s\n", sv->MG_IPAddress);
    std::printf("  MG  IP Port    = %s\n", sv->MG_IPPort);
    std::printf("  MG  Transaction Id = %d\n", sv->MG_TransactionId);
    std::printf("  MG  Status = %d\n", static_cast<int>(sv->MG_Status));
    std::printf("  USER Destination IP Address  = %s\n", sv->USER_DestIPAddress);
    // The format takes an int, so the time is converted first and fractions of a second do not
    // show.
    std::printf("  USER Off-Hook Time (sec)     = %d\n", mg::truncate_to_int(sv->USER_OffHookTime));
    std::printf("  USER Flash-Hook 1 Time (sec) = %d\n",
                mg::truncate_to_int(sv->USER_FlashHook1Time));
    std::printf("  USER Flash-Hook 2 Time (sec) = %d\n",
                mg::truncate_to_int(sv->USER_FlashHook2Time));
    std::printf("  USER On-Hook Time (sec)      = %d\n", mg::truncate_to_int(sv->USER_OnHookTime));
    mg::print_line(" Root Termination:");
    std::printf("  Context Id = %s\n", info.RootTermination.ContextId);
    std::printf("  Method = %s\n", ServiceChangeMethodString[svc.ServiceChangeMethodKey]);
    std::printf("  Port Address = %d\n", svc.ServiceChangeAddressNum);
    std::printf("  Profile = %s\n", svc.ServiceChangeProfile);
    mg::print_line(" AT Termination:");
    std::printf("  Context Id = %s\n", info.ATTermination.ContextId);
    for (int i = 0; i < MEGACO_NumSignal; ++i) {
        std::printf("  Signal - %s = %d\n", SignalTypeString[i],
                    info.ATTermination.SignalDescriptor.SignalTypeRequestIdNum[i]);
    }
    mg::print_line(" UI Termination:");
    std::printf("  Context Id = %s\n", info.UITermination.ContextId);
    for (int i = 0; i < MEGACO_NumEvent; ++i) {
        std::printf("  Event - %s = %d\n", EventTypeString[i],
                    info.UITermination.EventDescriptor.EventTypeRequestIdNum[i]);
    }
    mg::print_line(" TR Termination:");
    std::printf("  Context Id = %s\n", info.TRTermination.ContextId);
    std::printf("  Stream Mode = %s\n", StreamModeString[media.LocalControlDesc.StreamModeKey]);
    mg::print_local_lines();
    mg::print_remote_lines();
    mg::print_statistics_lines();
    mg::print_sep();
}

// Tests the words in table order, not in the order they appear in the text: a message holding both
// "Add" and "Notify" counts as Notify. Matching is by substring and case-sensitive.
MG_CommandType MG_GetCommandType(char* msg) {
    // The index is cast straight to MG_CommandType, so the words must follow that enumeration's
    // order, with one word for each value below MG_InvalidCommand.
    static const char* const kWords[] = {"ServiceChange", "Modify",     "Notify",
                                         "Add",           "Subtract",   "Move",
                                         "AuditValue",    "AuditCapabilities"};
    if (msg != nullptr) {
        for (int i = 0; i < MG_InvalidCommand; ++i) {
            if (std::strstr(msg, kWords[i]) != nullptr) {
                return static_cast<MG_CommandType>(i);
            }
        }
    }
    // A null text and a text without a known word both end here.
    prim_sim_end(kModelError, "MG receives invalid message");
    return MG_InvalidCommand;
}
