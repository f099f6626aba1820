// The controller's Modify (events, signals, media of a call) and Move (terminations into another
// context with a new far end) requests.
//
// Each handler reads the whole request by its anchors first (building the reply as it goes),
// then changes the database in the request's order and sends the reply; a refused request
// changes nothing.
#include <cstdio>
#include <cstdlib>

#include "mg/megaco_mg_node.h"
#include "mg/mg_handlers.h"
#include "mg/mg_text.h"

namespace {

// After a block: the next command's termination between the next "= " and " {", or "None"
// when no further command follows. Appends the block's terminator to the reply.
bool MG_NextModifyBlock(mg::RequestReader& reader, mg::Reply& reply, bool same_context,
                        char (&termination_id)[10]) {
    // Moves past the block just read, so that the searches find the next command and not the
    // current one.
    reader.advance();
    const std::size_t next_eq = reader.find(reader.start, "=");
    const std::size_t next_brace = reader.find(reader.end, "{");
    // Both anchors must exist for another command to follow; a lone "=" or "{" counts as the end
    // of the request.
    if (next_eq == mg::npos || next_brace == mg::npos) {
        reply.append("\n");
        // "None" contains none of "ui", "at/hf" and "tr", so the caller's remaining blocks are
        // skipped without a separate flag.
        mg::copy_field(termination_id, "None");
        return true;
    }
    // The comma separates commands within one context. When a new context was opened, the caller
    // has already written the separator, and a comma here would follow its opening brace.
    if (same_context) {
        reply.append(",\n");
    }
    reader.start = next_eq;
    reader.end = next_brace;
    return reader.value_between(termination_id, "termination_id");
}

// Sets the stream mode named in the mode text; SendReceive connects, any other mode holds.
// Returns whether the mode became SendReceive.
bool MG_ApplyMode(const char* mode) {
    MG_StateBlock* sv = MG_SvPtr();
    const int mode_key = mg::mode_index(mode);
    // An unknown mode changes neither the stream mode nor the status.
    if (mode_key < 0) {
        return false;
    }
    sv->MG_Info.TRTermination.MediaDescriptor.LocalControlDesc.StreamModeKey = mode_key;
    // The returned true lets Modify restart the RTP counters; Move ignores the result because it
    // restarts them in any case.
    if (mode_key == MEGACO_SendRecvModeKey) {
        sv->MG_Status = MG_ConnectState;
        return true;
    }
    sv->MG_Status = MG_HoldState;
    return false;
}

// The mode lines of a media change: the status and the mode when "Mode=" was read.
void MG_PrintModeLines(bool include_localcontrol) {
    const MG_StateBlock* sv = MG_SvPtr();
    if (include_localcontrol) {
        mg::print_line(" Global Information:");
        std::printf("  MG Status = %d\n", static_cast<int>(sv->MG_Status));
    }
    // The termination heading is printed even without a mode, so callers can add further TR lines
    // straight after this call.
    mg::print_line(" TR Termination:");
    if (include_localcontrol) {
        std::printf("  Stream Mode = %s\n",
                    StreamModeString[sv->MG_Info.TRTermination.MediaDescriptor.LocalControlDesc
                                         .StreamModeKey]);
    }
}

}  // namespace

// Handles up to three blocks in the fixed order ui, at/hf, tr. Each test looks at termination_id,
// which the block before it has replaced with the next command's termination, so blocks may be
// left out but are recognised only in this order. The has_ flags carry the outcome to the second
// half, which changes the database.
void MG_ReceiveModify() {
    MG_StateBlock* sv = MG_SvPtr();

    mg::RequestReader reader(mg::received_text(), "MG_ReceiveModify");
    mg::Reply reply;
    char transaction_id[10];
    // Used only for the reply; Modify does not change the context stored in any termination.
    char context_id[10];
    char termination_id[10];
    char event_id[10] = "";
    char event[50] = "";
    char signal[50] = "";
    char mode[20] = "";
    mg::FarEnd far{};
    int num_of_context = 1;
    bool has_events = false;
    bool has_signal = false;
    bool has_media = false;
    bool include_localcontrol = false;
    bool include_remote = false;

    if (!reader.first_value(transaction_id, "transaction_id") ||
        !reader.next_value(context_id, "context_id")) {
        return;
    }
    mg::MG_AppendReplyStart(reply, transaction_id, context_id);
    if (!reader.next_value(termination_id, "termination_id")) {
        return;
    }

    if (mg::contains(termination_id, "ui")) {
        has_events = true;
        if (!reader.next_value(event_id, "event_id")) {
            return;
        }
        // end rests on the brace that opens the event list, so start is moved there. For "{dd/ce}"
        // the braces are 6 apart, and 6 - 1 gives the 5 characters of the event.
        reader.start = reader.end;
        reader.end = reader.need(reader.end, "}", "event");
        if (!reader.copy(reader.start + 1, mg::RequestReader::span(reader.start, reader.end) - 1,
                         event, "event")) {
            return;
        }
        reply.append("Modify = ui");
        // A second "Context" after the events means that the remaining commands belong to another
        // context. The reply then closes the first context and opens the second, and context_id
        // can be overwritten because its first value is already in the reply.
        if (reader.find(reader.start, "Context") != mg::npos) {
            num_of_context = 2;
            reply.append("\n},\n");
            if (!reader.next_value(context_id, "context_id")) {
                return;
            }
            reply.appendf("Context = %s {\n", context_id);
        }
        // The same-context argument is false after a switch of context, which suppresses the comma
        // between the two commands.
        if (!MG_NextModifyBlock(reader, reply, num_of_context == 1, termination_id)) {
            return;
        }
    }

    if (mg::contains(termination_id, "at/hf")) {
        has_signal = true;
        // end is on the brace that opens the at/hf command. Advancing past it makes the next "{"
        // the one that opens the signal list.
        reader.start = reader.end;
        reader.advance();
        reader.start = reader.need(reader.start, "{", "signal");
        reader.end = reader.need(reader.end, "}", "signal");
        if (!reader.copy(reader.start + 1, mg::RequestReader::span(reader.start, reader.end) - 1,
                         signal, "signal")) {
            return;
        }
        reply.append("Modify = at/hf");
        if (!MG_NextModifyBlock(reader, reply, true, termination_id)) {
            return;
        }
    }

    if (mg::contains(termination_id, "tr")) {
        has_media = true;
        reader.advance();
        // The mode and the Remote descriptor are both optional. Searching with find instead of
        // need keeps the absence of either from refusing the request.
        const std::size_t mode_at = reader.find(reader.start, "Mode=");
        if (mode_at != mg::npos) {
            include_localcontrol = true;
            reader.start = mode_at;
            reader.end = reader.need(mode_at, "}", "mode");
            if (!reader.copy(reader.start, mg::RequestReader::span(reader.start, reader.end),
                             mode, "mode")) {
                return;
            }
        }
        // Searched from "Mode=" when there was one, otherwise from within the tr command.
        const std::size_t remote = reader.find(reader.start, "Remote");
        if (remote != mg::npos) {
            include_remote = true;
            if (!mg::read_far_end(reader, remote, remote, far)) {
                return;
            }
        }
        reply.append("Modify = tr\n");
    }
    // Closes the open Context and the Reply. No database field has changed up to this point, so
    // each return above leaves the state as it was.
    reply.append("}\n}\n");

    if (sv->DEBUG_MG == 1) {
        mg::print_banner(" MG (%s): Begin Execution - Receive Modify command\n");
    }
    if (has_events) {
        const int request_id = std::atoi(event_id);
        int* armed = sv->MG_Info.UITermination.EventDescriptor.EventTypeRequestIdNum;
        for (int i = 0; i < MEGACO_NumEvent; ++i) {
            // The new list replaces the whole set. With request id "1111" and the list "dd/ce",
            // the slots become 0, 0, 0, 1111. Since 0 means not armed, a request id that converts
            // to 0 arms nothing.
            armed[i] = mg::contains(event, EventTypeString[i]) ? request_id : 0;
        }
        if (sv->DEBUG_MG == 1) {
            mg::print_banner(" MG (%s) changes database:\n");
            mg::print_line(" UI Termination:");
            for (int i = 0; i < MEGACO_NumEvent; ++i) {
                // Only the named events are printed; those just cleared get no line, unlike
                // signals, which are listed either way.
                if (mg::contains(event, EventTypeString[i])) {
                    std::printf("  MG (%s) receives new event - %s\n", sv->MG_IPAddress,
                                EventTypeString[i]);
                }
            }
            mg::print_sep();
        }
    }
    if (has_signal) {
        mg::apply_signal_list(signal);
        if (sv->DEBUG_MG == 1) {
            mg::print_banner(" MG (%s) changes database:\n");
            mg::print_line(" AT Termination:");
            mg::print_signal_lines(signal);
            mg::print_sep();
        }
    }
    if (has_media) {
        // The order of the two conditions matters: without "Mode=" the mode text is empty and
        // MG_ApplyMode is not called. The counters restart only when the mode is SendReceive, so
        // putting a call on hold keeps its numbering.
        if (include_localcontrol && MG_ApplyMode(mode)) {
            sv->RTP_TxSequence = 0;
            sv->RTP_RxPrevSequence = 0;
        }
        // A new far end restarts the counters whatever the mode, as the packets then belong to
        // another stream.
        if (include_remote) {
            mg::store_far_end(far);
            sv->RTP_TxSequence = 0;
            sv->RTP_RxPrevSequence = 0;
        }
        if (sv->DEBUG_MG == 1) {
            mg::print_banner(" MG (%s) changes database:\n");
            MG_PrintModeLines(include_localcontrol);
            if (include_remote) {
                mg::print_remote_lines();
            }
            mg::print_sep();
        }
    }
    reply.send();
    if (sv->DEBUG_MG == 1) {
        mg::print_banner(" MG (%s): Finish Execution - Receive Modify command\n");
    }
}

// Puts both terminations into the context named in the request and points the media at a new far
// end. Unlike Modify, it stores the context id and requires a far end; the signal list and the
// mode remain optional.
void MG_ReceiveMove() {
    MG_StateBlock* sv = MG_SvPtr();
    MG_ATTermination& at = sv->MG_Info.ATTermination;
    MG_TRTermination& tr = sv->MG_Info.TRTermination;

    mg::RequestReader reader(mg::received_text(), "MG_ReceiveMove");
    char transaction_id[10];
    char context_id[10];
    char signal[20] = "";
    char mode[20] = "";
    mg::FarEnd far{};
    if (!reader.first_value(transaction_id, "transaction_id") ||
        !reader.next_value(context_id, "context_id")) {
        return;
    }
    bool has_signal = false;
    if (!mg::MG_ReadSignalCommand(reader, signal, has_signal)) {
        return;
    }
    // Steps past the anchors of the at/hf command, whichever of the two forms it had.
    reader.advance();
    const std::size_t mode_at = reader.find(reader.start, "Mode=");
    const bool include_localcontrol = mode_at != mg::npos;
    if (include_localcontrol) {
        reader.start = mode_at;
        reader.end = reader.need(mode_at, "}", "mode");
        if (!reader.copy(reader.start, mg::RequestReader::span(reader.start, reader.end), mode,
                         "mode")) {
            return;
        }
    }
    // There is no search for "Remote" here: the first "c=" after start and the first "m=" after
    // end are taken. If either is missing, the Move is refused before anything is stored.
    if (!mg::read_far_end(reader, reader.start, reader.end, far)) {
        return;
    }

    if (sv->DEBUG_MG == 1) {
        mg::print_banner(" MG (%s): Begin Execution - Receive Move command\n");
    }
    mg::Reply reply;
    mg::MG_AppendReplyStart(reply, transaction_id, context_id);
    mg::copy_field(at.ContextId, context_id);
    if (sv->DEBUG_MG == 1) {
        mg::print_banner(" MG (%s) changes database:\n");
        mg::print_line(" AT Termination:");
        std::printf("  Context Id = %s\n", at.ContextId);
    }
    reply.append("Move = at/hf,\n");
    // Without a signal list the flags stay as they were, although the termination changes context.
    if (has_signal) {
        mg::apply_signal_list(signal);
        if (sv->DEBUG_MG == 1) {
            mg::print_signal_lines(signal);
        }
    }
    if (sv->DEBUG_MG == 1) {
        mg::print_sep();
    }

    mg::copy_field(tr.ContextId, context_id);
    // Without a mode, or with an unknown one, the stream mode and MG_Status carry over from the
    // earlier context.
    if (include_localcontrol) {
        MG_ApplyMode(mode);
    }
    // Only the remote side is replaced; LocalDesc is left alone, so the gateway keeps the address
    // and port it announced in the Add.
    mg::store_far_end(far);
    // The counts start again for the new context, so a later Subtract does not report the packets
    // counted before the Move.
    tr.StatisticsDescriptor = MEGACO_StatisticsDescType{};
    sv->RTP_TxSequence = 0;
    sv->RTP_RxPrevSequence = 0;
    if (sv->DEBUG_MG == 1) {
        mg::print_banner(" MG (%s) changes database:\n");
        // Comes before the context line because it prints the TR heading under which the lines
        // that follow belong.
        MG_PrintModeLines(include_localcontrol);
        std::printf("  Context Id = %s\n", tr.ContextId);
        mg::print_remote_lines();
        mg::print_statistics_lines();
        mg::print_sep();
    }
    reply.append("Move = tr\n");
    // Closes the Context and Reply braces opened by MG_AppendReplyStart; the two Move rows open
    // none.
    reply.append("}\n}\n");
    reply.send();
    if (sv->DEBUG_MG == 1) {
        mg::print_banner(" MG (%s): Finsih Execution - Receive Move command\n");
    }
}
