// The gateway's tick: registration, dialling, voice sending, the user's hook actions; and its own
// ServiceChange and Notify transactions with the verification of their replies.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "mg/megaco_mg_node.h"
#include "mg/mg_text.h"

namespace {

// Drives the gateway from a tick counter and carries out its own transactions with the controller.
// Each tick may register, dial, send a voice packet and perform the user actions due at that
// count. Requests are composed in a temporary buffer, moved into the shared MG_TxReqMsg record and
// sent with the current MG_TransactionId. The id stays unchanged on sending; the matching reply
// handler advances it after checking that the reply carries the same number. State lives in the
// block returned by MG_SvPtr.
constexpr const char* kModelError = "Error in MG process model:";

// The steps after composing a request: its debug lines, the text put into MG_TxReqMsg as a fresh
// 1024-character text, the composing buffer released, the request sent and the finish banner.
// A null composed (no memory) sends the record's text as it stands.
void MG_SendRequest(char* composed, const char* finish_banner) {
    MG_StateBlock* sv = MG_SvPtr();
    // The composed buffer belongs to this function from here on, and the caller must not use it
    // after the call.
    if (composed != nullptr) {
        if (sv->DEBUG_MG == 1) {
            mg::print_banner(" MG (%s) sends the following message: \n");
            std::printf("%s", composed);
            mg::print_sep();
        }
        if (sv->MG_TxReqMsg != nullptr) {
            // The previous request's text is released before its replacement is allocated. If that
            // allocation fails, the record is left with a null text, and the send below still
            // takes place.
            prim_prg_mem_free(sv->MG_TxReqMsg->msg);
            sv->MG_TxReqMsg->msg = static_cast<char*>(prim_prg_mem_alloc(kMegacoMsgBufferSize));
            if (sv->MG_TxReqMsg->msg != nullptr) {
                mg::copy_field(sv->MG_TxReqMsg->msg, kMegacoMsgBufferSize, composed);
            }
        }
    }
    prim_prg_mem_free(composed);
    MG_SendTransactionMsg();
    if (sv->DEBUG_MG == 1) {
        mg::print_banner(finish_banner);
    }
}

// A user action at its tick: the Notify when its event is armed, otherwise the action's failure.
void MG_UserAction(double action_time, MEGACO_EventType event, const char* failure) {
    MG_StateBlock* sv = MG_SvPtr();
    // The match is on equality, so an action belongs to one tick; a time that has already gone by
    // is not caught up later.
    if (sv->MG_SimTime != action_time) {
        return;
    }
    // A nonzero request id marks the event as armed, and MG_SendNotify puts the same id into its
    // ObservedEvents row.
    if (sv->MG_Info.UITermination.EventDescriptor.EventTypeRequestIdNum[event] != 0) {
        MG_SendNotify(event);
    } else {
        prim_sim_end(kModelError, failure);
    }
}

// Reads the transaction id of a reply (between the first "= " and the blank before the first
// '{') and compares it with MG_TransactionId. A reply without those anchors, or whose id does
// not fit its 10-character field, fails the verification with an empty id text.
bool MG_VerifyReplyId(const char* handler_failure) {
    MG_StateBlock* sv = MG_SvPtr();
    mg::RequestReader reader(mg::received_text(), "MG_VerifyReplyId");
    char transaction_id[10] = "";
    // find is used here and not need, because a missing anchor would otherwise end the simulation
    // with the reader's message and not with handler_failure.
    const std::size_t eq = reader.find(0, "=");
    const std::size_t brace = reader.find(0, "{");
    bool readable = false;
    if (eq != mg::npos && brace != mg::npos) {
        // For "Reply = 12 {" the '=' is at 6 and the '{' at 11, which gives 11 - 6 - 3 = 2
        // characters.
        const long long length = mg::RequestReader::span(eq, brace) - 3;
        // Lengths from 0 to 9 pass, leaving room for the NUL. Testing this first keeps
        // value_between from refusing the request itself.
        if (length >= 0 && length < static_cast<long long>(sizeof transaction_id)) {
            reader.start = eq;
            reader.end = brace;
            readable = reader.value_between(transaction_id, "transaction_id");
        }
    }
    if (readable && std::atoi(transaction_id) == sv->MG_TransactionId) {
        return true;
    }
    // The longest result is 19 + 11 + 21 + 9 = 60 characters, counting a negative ten-digit id and
    // a nine-character received one, so it fits with its NUL.
    char line[64];
    std::snprintf(line, sizeof line, "Tx Transaction Id: %d, Rx Transaction Id: %s",
                  sv->MG_TransactionId, readable ? transaction_id : "");
    prim_sim_end(kModelError, handler_failure, line);
    return false;
}

// The id advances by one; past the int range it wraps instead of overflowing.
void MG_AdvanceTransactionId(MG_StateBlock* sv) {
    // The sum is formed as unsigned because signed overflow is undefined: 2147483647 is followed
    // by -2147483648.
    sv->MG_TransactionId = static_cast<int>(static_cast<unsigned>(sv->MG_TransactionId) + 1u);
}

}  // namespace

void MG_Tick() {
    MG_StateBlock* sv = MG_SvPtr();
    // info, signals and events refer to the live state block and are not copies, so each test
    // below sees the values as they stand at that moment.
    const MG_InfoType& info = sv->MG_Info;
    const int* signals = info.ATTermination.SignalDescriptor.SignalTypeRequestIdNum;
    const int* events = info.UITermination.EventDescriptor.EventTypeRequestIdNum;

    // The count goes up before anything else, so the user action times are compared with the
    // number of the tick now running.
    sv->MG_SimTime += 1;
    // A count of zero after the increment is treated like one beyond the limit, and the rest of
    // the tick is skipped.
    if (sv->MG_SimTime == 0 || sv->MG_SimTime > MG_MaxTickCount) {
        prim_sim_end(kModelError, "Simulation is too long!");
        return;
    }
    if (sv->MG_Status == MG_RestartState) {
        // Leaving the restart state before sending makes the registration go out once;
        // MG_ReceiveServiceChange sets the next state when the reply is verified.
        sv->MG_Status = MG_RegisteringState;
        MG_SendServiceChange();
    }
    // Dialling needs the signal and the digit event active together. MG_DialDone holds it to one
    // Notify, since the condition can stay true over many ticks.
    if (signals[MEGACO_CgDt] != 0 && events[MEGACO_KeyDigitEvent] != 0 && sv->MG_DialDone == 0) {
        sv->MG_DialDone = 1;
        MG_SendNotify(MEGACO_KeyDigitEvent);
    }
    // Voice flows only in send-receive mode with both signals off. The test is repeated each tick,
    // so a change of mode or signal starts or stops the stream without further bookkeeping.
    if (info.TRTermination.MediaDescriptor.LocalControlDesc.StreamModeKey ==
            MEGACO_SendRecvModeKey &&
        signals[MEGACO_CgDt] == 0 && signals[MEGACO_CgRt] == 0) {
        RTP_SendPacket();
    }
    // The four actions are tested independently, so those with the same time run in this order
    // within one tick. Both flash-hooks report the same event.
    MG_UserAction(sv->USER_OffHookTime, MEGACO_KeyKdEvent,
                  "Invalid user-initiated operation - Off-Hook");
    MG_UserAction(sv->USER_FlashHook1Time, MEGACO_KeyFlashEvent,
                  "Invalid user-initiated operation - Flash-Hook 1");
    MG_UserAction(sv->USER_FlashHook2Time, MEGACO_KeyFlashEvent,
                  "Invalid user-initiated operation - Flash-Hook 2");
    MG_UserAction(sv->USER_OnHookTime, MEGACO_KeyKuEvent,
                  "Invalid user-initiated operation - On-Hook");
}

void MG_SendServiceChange() {
    MG_StateBlock* sv = MG_SvPtr();
    const MG_RootTermination& root = sv->MG_Info.RootTermination;
    const MEGACO_ServiceChangeDescType& svc = root.ServiceChangeDescriptor;
    if (sv->DEBUG_MG == 1) {
        mg::print_banner(" MG (%s): Begin Execution - Send SvcChg command\n");
    }
    char* composed = static_cast<char*>(prim_prg_mem_alloc(kMegacoMsgBufferSize));
    if (composed != nullptr) {
        // snprintf cuts the text at the buffer's size and terminates it. The method key indexes
        // the string table directly, so it must lie within that table.
        std::snprintf(composed, kMegacoMsgBufferSize,
                      "MEGACO/1 [%s]:%s\n"
                      "Transaction = %d {\n"
                      "Context = %s {\n"
                      "ServiceChange = ROOT {\n"
                      "Service {\n"
                      "Method=%s,\n"
                      "ServiceChangeAddress=%d,\n"
                      "Profile=%s\n"
                      "}\n}\n}\n}\n",
                      sv->MG_IPAddress, sv->MG_IPPort, sv->MG_TransactionId, root.ContextId,
                      ServiceChangeMethodString[svc.ServiceChangeMethodKey],
                      svc.ServiceChangeAddressNum, svc.ServiceChangeProfile);
    }
    MG_SendRequest(composed, " MG (%s): Finsih Execution - Send SvcChg command\n");
}

void MG_SendNotify(MEGACO_EventType event) {
    MG_StateBlock* sv = MG_SvPtr();
    const MG_UITermination& ui = sv->MG_Info.UITermination;
    if (sv->DEBUG_MG == 1) {
        mg::print_banner(" MG (%s): Begin Execution - Send Notify command\n");
    }
    // The size must stay at 20 or more, because MG_GetTime writes with that bound and receives no
    // length.
    char detected_time[20];
    MG_GetTime(detected_time);
    // This stays empty for events other than the digit event, so the "%s" row adds nothing to
    // their message. The fixed characters take 8 places, which leaves 23 for the address.
    char dial_line[32] = "";
    if (event == MEGACO_KeyDigitEvent) {
        std::snprintf(dial_line, sizeof dial_line, "{ds=\"%s\"}\n", sv->USER_DestIPAddress);
    }
    char* composed = static_cast<char*>(prim_prg_mem_alloc(kMegacoMsgBufferSize));
    if (composed != nullptr) {
        // event selects both the request id and the event's name, so the two tables must keep the
        // same order.
        std::snprintf(composed, kMegacoMsgBufferSize,
                      "MEGACO/1 [%s]:%s\n"
                      "Transaction = %d {\n"
                      "Context = %s {\n"
                      "Notify = ui {\n"
                      "ObservedEvents = %d {\n"
                      "%s:%s\n"
                      "%s"
                      "}\n}\n}\n}\n",
                      sv->MG_IPAddress, sv->MG_IPPort, sv->MG_TransactionId, ui.ContextId,
                      ui.EventDescriptor.EventTypeRequestIdNum[event], detected_time,
                      EventTypeString[event], dial_line);
    }
    MG_SendRequest(composed, " MG (%s): Finish Execution - Send Notify command\n");
}

void MG_GetTime(char* detected_time) {
    const std::time_t now = prim_wall_clock();
    const std::tm* local = std::localtime(&now);
    if (local == nullptr) {
        detected_time[0] = '\0';
        return;
    }
    // Time of day is counted in tenths of a second since midnight: 01:02:03 is 3723 seconds and
    // gives 37230. The clock is read in whole seconds, so the last digit is 0.
    const unsigned tenths =
        static_cast<unsigned>(((local->tm_hour * 60 + local->tm_min) * 60 + local->tm_sec) * 10);
    char text[48];
    // tm_year counts from 1900 and tm_mon from 0. 5 March 2024 at 01:02:03 becomes
    // "20240305T37230"; late in the day there are six digits after the T, 15 characters in all.
    std::snprintf(text, sizeof text, "%d%.2d%.2uT%u", local->tm_year + 1900, local->tm_mon + 1,
                  static_cast<unsigned>(local->tm_mday), tenths);
    mg::copy_field(detected_time, 20, text);
}

void MG_ReceiveServiceChange() {
    MG_StateBlock* sv = MG_SvPtr();
    if (sv->DEBUG_MG == 1) {
        mg::print_banner(" MG (%s): Begin Execution - Receive SvcChg reply\n");
    }
    // Verification comes first because it compares the reply with the id the request was sent
    // under. On a mismatch neither the id nor the status changes.
    if (MG_VerifyReplyId("MG Transaction ID Verification Failed in MG_ReceiveServiceChange")) {
        MG_AdvanceTransactionId(sv);
        sv->MG_Status = MG_RegisterState;
        if (sv->DEBUG_MG == 1) {
            mg::print_banner(" MG (%s) changes database:\n");
            std::printf(" MG Status = %d\n", static_cast<int>(sv->MG_Status));
            mg::print_sep();
        }
    }
    if (sv->DEBUG_MG == 1) {
        mg::print_banner(" MG (%s): Finsih Execution - Receive SvcChg reply\n");
    }
}

void MG_ReceiveNotify() {
    MG_StateBlock* sv = MG_SvPtr();
    if (sv->DEBUG_MG == 1) {
        mg::print_banner(" MG (%s): Begin Execution - Receive Notify reply\n");
    }
    // A Notify reply changes nothing but the transaction id; MG_Status is left as it is.
    if (MG_VerifyReplyId("MG Transaction ID Verification Failed in MG_ReceiveNotify")) {
        MG_AdvanceTransactionId(sv);
    }
    if (sv->DEBUG_MG == 1) {
        mg::print_banner(" MG (%s): Finsih Execution - Receive Notify reply\n");
    }
}
