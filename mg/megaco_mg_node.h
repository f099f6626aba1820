// The media gateway model's records, enumerations, state block and the functions its files share.
#pragma once

#include <cstddef>

#include "codec/megaco_packet.h"
#include "frame/kernel_ops.h"
#include "frame/process_model.h"

// ---- Enumerations -------------------------------------------------------------------------------

enum MG_StatusType {
    MG_RestartState,
    MG_RegisteringState,
    MG_RegisterState,
    MG_ConnectState,
    MG_HoldState,
    MG_EndState
};

enum MG_CommandType {
    MG_ServiceChangeCommand,
    MG_ModifyCommand,
    MG_NotifyCommand,
    MG_AddCommand,
    MG_SubtractCommand,
    MG_MoveCommand,
    MG_AuditValueCommand,
    MG_AuditCapabilitiesCommand,
    MG_InvalidCommand
};

enum MG_RxPktType { MG_NoPkt, MG_MegacoPkt, MG_RtpPkt };

enum MEGACO_EventType {
    MEGACO_KeyKdEvent,
    MEGACO_KeyKuEvent,
    MEGACO_KeyFlashEvent,
    MEGACO_KeyDigitEvent,
    MEGACO_NumEvent
};

enum MEGACO_ServiceChangeMethodType {
    MEGACO_FailoverMethodKey,
    MEGACO_ForcedMethodKey,
    MEGACO_GracefulMethodKey,
    MEGACO_RestartMethodKey,
    MEGACO_DisconnectedMethodKey,
    MEGACO_HandoffMethodKey,
    MEGACO_NumMethodKey
};

enum MEGACO_StreamModeType {
    MEGACO_SendOnlyModeKey,
    MEGACO_RecvOnlyModeKey,
    MEGACO_SendRecvModeKey,
    MEGACO_InactiveModeKey,
    MEGACO_LoopBackModeKey,
    MEGACO_NumModeKey
};

// Signal 0 has no enumerator; its table entry is "ERROR".
enum MEGACO_SignalType { MEGACO_CgDt = 1, MEGACO_CgRt = 2, MEGACO_NumSignal = 3 };

// Names on the wire and in the dumps, indexed by the enumerations above.
extern const char* const ServiceChangeMethodString[MEGACO_NumMethodKey + 1];
extern const char* const StreamModeString[MEGACO_NumModeKey + 1];
extern const char* const EventTypeString[MEGACO_NumEvent + 1];
extern const char* const SignalTypeString[MEGACO_NumSignal];

// ---- Termination database -----------------------------------------------------------------------

struct MEGACO_ServiceChangeDescType {
    int ServiceChangeMethodKey;
    int ServiceChangeAddressNum;
    char ServiceChangeProfile[64];
};

struct MEGACO_SignalDescType {
    int SignalTypeRequestIdNum[MEGACO_NumSignal];  // 1 while that signal is applied
};

struct MEGACO_EventDescType {
    int EventTypeRequestIdNum[MEGACO_NumEvent];  // request id that armed the event, 0 = not armed
};

struct MEGACO_LocalControlDescType {
    int StreamModeKey;
};

struct MEGACO_LocalDescType {
    char LocalC[64];
    char LocalM[64];
    char LocalIPAddress[16];
    int LocalIPPortNum;
};

struct MEGACO_RemoteDescType {
    char RemoteC[64];
    char RemoteM[64];
    char RemoteIPAddress[16];
    int RemoteIPPortNum;
};

struct MEGACO_MediaDescType {
    MEGACO_LocalControlDescType LocalControlDesc;
    MEGACO_LocalDescType LocalDesc;
    MEGACO_RemoteDescType RemoteDesc;
};

struct MEGACO_StatisticsDescType {
    int PktSentNum;
    int ByteSentNum;
    int PktRecvNum;
    int ByteRecvNum;
    int PktLossNum;
    int PktJitterNum;
    int PktDelayNum;
};

struct MG_RootTermination {
    char ContextId[64];
    MEGACO_ServiceChangeDescType ServiceChangeDescriptor;
};

struct MG_ATTermination {
    char ContextId[64];
    MEGACO_SignalDescType SignalDescriptor;
};

struct MG_UITermination {
    char ContextId[64];
    MEGACO_EventDescType EventDescriptor;
};

struct MG_TRTermination {
    char ContextId[64];
    MEGACO_MediaDescType MediaDescriptor;
    MEGACO_StatisticsDescType StatisticsDescriptor;
};

struct MG_InfoType {
    MG_RootTermination RootTermination;
    MG_ATTermination ATTermination;
    MG_UITermination UITermination;
    MG_TRTermination TRTermination;
};

// The message record and the voice payload record: one field msg, the layout the packet code
// copies and releases.
using MG_MegacoMsgType = MegacoMsgRecord;
using RTP_MsgType = MegacoMsgRecord;

// ---- State block --------------------------------------------------------------------------------

struct MG_StateBlock {
    FsmFrameFields frame;
    int DEBUG_MG;
    int DEBUG_Voice;
    char USER_DestIPAddress[16];
    double USER_OffHookTime;
    double USER_FlashHook1Time;
    double USER_FlashHook2Time;
    double USER_OnHookTime;
    char MGC_IPAddress[16];
    char MGC_IPPort[6];
    char MG_IPAddress[16];
    char MG_IPPort[6];
    MG_StatusType MG_Status;
    int MG_TransactionId;
    MG_InfoType MG_Info;
    MG_MegacoMsgType* MG_TxReqMsg;
    MG_MegacoMsgType* MG_TxRlyMsg;
    MG_MegacoMsgType* MG_RxMsg;
    double MG_SimTime;
    int MG_DialDone;
    MG_RxPktType MG_RxPkt;
    short RTP_TxVersion;
    int RTP_TxSequence;
    short RTP_TxPayloadType;
    double RTP_TxTimeStamp;
    double RTP_TxSrcId;
    RTP_MsgType* RTP_TxMsg;
    short RTP_RxVersion;
    int RTP_RxSequence;
    short RTP_RxPayloadType;
    double RTP_RxTimeStamp;
    double RTP_RxSrcId;
    RTP_MsgType* RTP_RxMsg;
    int RTP_RxPrevSequence;
    Stathandle STAT_PktSentHandle;
    Stathandle STAT_PktRecvHandle;
    // The far end's address as last converted for a voice packet, with the text it came from
    // (the whole 16-byte field): the text stays the same for a call, so each packet compares
    // it instead of reading it again.
    char RTP_DestIPText[16];
    int RTP_DestIPValue;
    bool RTP_DestIPKnown;
};

// The current process's state block.
inline MG_StateBlock* MG_SvPtr() {
    return static_cast<MG_StateBlock*>(op_sv_ptr());
}

// The most ticks a gateway counts. The voice counters that grow once per tick (RTP_TxSequence,
// PktSentNum) are int, so the count stops where they could no longer grow; the tick past it ends
// the simulation with "Simulation is too long!".
inline constexpr double MG_MaxTickCount = 2147483647.0;

// ---- Operations (one file per role) -------------------------------------------------------------

// Transport (mg_transport.cpp).
Boolean MG_IPString2IPInt(char* ip_string, int* ip_value);
void MG_SendTransactionMsg();
void MG_SendReplyMsg();

// Initialisation, database dump, classification (mg_database.cpp).
void MG_InitState();
void MG_DumpDatabase();
MG_CommandType MG_GetCommandType(char* msg);

// Ticks, subscriber actions and the gateway's own transactions (mg_user.cpp).
void MG_Tick();
void MG_SendServiceChange();
void MG_SendNotify(MEGACO_EventType event);
void MG_GetTime(char* detected_time);
void MG_ReceiveServiceChange();
void MG_ReceiveNotify();

// Voice stream (mg_rtp.cpp).
void RTP_SendPacket();
void RTP_ReceivePacket();

// Controller commands (mg_context.cpp, mg_modify.cpp, mg_audit.cpp).
void MG_ReceiveAdd();
void MG_ReceiveSubtract();
void MG_ReceiveModify();
void MG_ReceiveMove();
void MG_ReceiveAuditValue();
void MG_ReceiveAuditCapabilities();
