// The controller's Add and Subtract requests: the call's terminations into a context and out.
//
// Each handler first reads the whole request by its anchors and only then changes the database
// and sends the reply, so a refused request changes nothing.
#include <cstdio>

#include "mg/megaco_mg_node.h"
#include "mg/mg_handlers.h"
#include "mg/mg_text.h"

// Parses the text of an Add or Subtract into local buffers, then updates the AT and TR
// terminations in the state block and sends the matching reply. Add stores the context, stream
// mode, own address and far end; Subtract takes them out again and puts the call's counters back
// to zero. Both walk one reader forward, so each search depends on where the one before it left
// start and end. The reply is built alongside the database changes and sent last.
void MG_ReceiveAdd() {
    MG_StateBlock* sv = MG_SvPtr();
    MG_ATTermination& at = sv->MG_Info.ATTermination;
    MG_TRTermination& tr = sv->MG_Info.TRTermination;
    MEGACO_MediaDescType& media = tr.MediaDescriptor;

    mg::RequestReader reader(mg::received_text(), "MG_ReceiveAdd");
    char transaction_id[10];
    char context_id[10];
    char signal[20] = "";
    char mode[25];
    mg::FarEnd far{};
    if (!reader.first_value(transaction_id, "transaction_id") ||
        !reader.next_value(context_id, "context_id")) {
        return;
    }
    bool has_signal = false;
    if (!mg::MG_ReadSignalCommand(reader, signal, has_signal)) {
        return;
    }
    // Without a signal list, start still rests on the "=" of the at/hf command. Searching from
    // start + 1 steps over it, so the "=" found next is the one of the tr command.
    reader.start = reader.need(reader.start + 1, "=", "the tr command");
    reader.end = reader.need(reader.end, "{", "the tr command");
    reader.start = reader.need(reader.start + 1, "Mode=", "mode");
    reader.end = reader.need(reader.end, "}", "mode");
    // The copy keeps the "Mode=" prefix: "Mode=SendReceive" takes 16 characters and fits the
    // 25-character buffer. The prefix does no harm because mode_index looks for a mode name inside
    // the text.
    if (!reader.copy(reader.start, mg::RequestReader::span(reader.start, reader.end), mode,
                     "mode")) {
        return;
    }
    // The search starts at "Mode=", past the word "LocalControl" that precedes it; starting
    // earlier would match the "Local" in that word. Only the presence of a Local descriptor counts
    // here, as its content is not read.
    const std::size_t local = reader.find(reader.start, "Local");
    const bool include_local = local != mg::npos;
    if (include_local) {
        reader.start = local;
    }
    const std::size_t remote = reader.find(reader.start, "Remote");
    const bool include_remote = remote != mg::npos;
    if (include_remote && !mg::read_far_end(reader, remote, remote, far)) {
        return;
    }

    // The banner comes after the parsing, so a refused Add returns above without printing it.
    if (sv->DEBUG_MG == 1) {
        mg::print_banner(" MG (%s): Begin Execution - Receive Add command\n");
    }
    mg::Reply reply;
    mg::MG_AppendReplyStart(reply, transaction_id, context_id);
    mg::copy_field(at.ContextId, context_id);
    reply.append("Add = at/hf,\n");
    // An Add without a signal list leaves the signal flags and MG_DialDone as they were; one with
    // a list replaces all the flags.
    if (has_signal) {
        mg::apply_signal_list(signal);
    }
    if (sv->DEBUG_MG == 1) {
        mg::print_banner(" MG (%s) changes database:\n");
        mg::print_line(" AT Termination:");
        std::printf("  Context Id = %s\n", at.ContextId);
        if (has_signal) {
            mg::print_signal_lines(signal);
        }
        mg::print_sep();
    }

    mg::copy_field(tr.ContextId, context_id);
    reply.append("Add = tr {\n");
    reply.append("Media {\n");
    bool set_mg_status = false;
    const int mode_key = mg::mode_index(mode);
    // An unknown mode gives -1, which must not be stored because the key later indexes
    // StreamModeString. The previous mode then stays in force.
    if (mode_key >= 0) {
        media.LocalControlDesc.StreamModeKey = mode_key;
        // Only SendReceive moves the gateway to the connected state; another known mode changes
        // the stream mode and leaves MG_Status alone.
        if (mode_key == MEGACO_SendRecvModeKey) {
            sv->MG_Status = MG_ConnectState;
            set_mg_status = true;
        }
    }
    if (include_local) {
        MEGACO_LocalDescType& own = media.LocalDesc;
        std::snprintf(own.LocalC, sizeof own.LocalC, "IN IP4 %s", sv->MG_IPAddress);
        mg::copy_field(own.LocalIPAddress, sv->MG_IPAddress);
        // The port stands here as text and below as a number, so the two must change together. The
        // result is "audio 2222 RTP/AVP 0", the same layout read_far_end expects from a peer.
        std::snprintf(own.LocalM, sizeof own.LocalM, "audio %s RTP/AVP %s", "2222", "0");
        own.LocalIPPortNum = 2222;
        reply.appendf("Local {\nv=0\nc=%s\nm=%s\n}\n", own.LocalC, own.LocalM);
    }
    if (include_remote) {
        // A new far end means a new stream, so both sequence counters restart at 0.
        mg::store_far_end(far);
        sv->RTP_TxSequence = 0;
        sv->RTP_RxPrevSequence = 0;
    }
    if (sv->DEBUG_MG == 1) {
        mg::print_banner(" MG (%s) changes database:\n");
        if (set_mg_status) {
            mg::print_line(" Global Information:");
            std::printf("  MG Status = %d\n", static_cast<int>(sv->MG_Status));
        }
        mg::print_line(" TR Termination:");
        std::printf("  Context Id = %s\n", tr.ContextId);
        std::printf("  Stream Mode = %s\n",
                    StreamModeString[media.LocalControlDesc.StreamModeKey]);
        mg::print_local_lines();
        if (include_remote) {
            mg::print_remote_lines();
        }
        mg::print_sep();
    }
    // Closes, from the inside out, the Media, "Add = tr", Context and Reply braces; the Local
    // block has already closed its own.
    reply.append("}\n}\n}\n}\n");
    reply.send();
    if (sv->DEBUG_MG == 1) {
        mg::print_banner(" MG (%s): Finsih Execution - Receive Add command\n");
    }
}

void MG_ReceiveSubtract() {
    MG_StateBlock* sv = MG_SvPtr();
    MG_ATTermination& at = sv->MG_Info.ATTermination;
    MG_TRTermination& tr = sv->MG_Info.TRTermination;
    MEGACO_MediaDescType& media = tr.MediaDescriptor;

    mg::RequestReader reader(mg::received_text(), "MG_ReceiveSubtract");
    char transaction_id[10];
    char context_id[10];
    char termination_id[10];         // the first command's termination
    char second_termination_id[10];  // the second command's
    if (!reader.first_value(transaction_id, "transaction_id") ||
        !reader.next_value(context_id, "context_id")) {
        return;
    }
    reader.advance();
    reader.start = reader.need(reader.start, "=", "termination_id");
    reader.end = reader.need(reader.end, ",", "termination_id");
    // The copy starts on the "=" itself, so termination_id holds "= at/hf", 7 characters. That is
    // why the check below uses contains and not an exact comparison.
    if (!reader.copy(reader.start, mg::RequestReader::span(reader.start, reader.end),
                     termination_id, "termination_id")) {
        return;
    }
    reader.advance();
    reader.start = reader.need(reader.start, "=", "termination_id");
    // The second command is the last one, so its text ends at a closing brace where the first
    // ended at a comma.
    reader.end = reader.need(reader.end, "}", "termination_id");
    if (!reader.copy(reader.start, mg::RequestReader::span(reader.start, reader.end),
                     second_termination_id, "termination_id")) {
        return;
    }

    if (sv->DEBUG_MG == 1) {
        mg::print_banner(" MG (%s): Begin Execution - Receive Subtract command\n");
    }
    mg::Reply reply;
    mg::MG_AppendReplyStart(reply, transaction_id, context_id);
    if (!mg::contains(termination_id, "at/hf")) {
        prim_sim_end("Error in MG process model:",
                     "MG Termination ID Verification Failed in MG_ReceiveSubtract",
                     "Missing AT Termination!");
    }
    reply.append("Subtract = at/hf,\n");
    mg::copy_field(at.ContextId, "-");
    for (int& flag : at.SignalDescriptor.SignalTypeRequestIdNum) {
        flag = 0;
    }
    if (sv->DEBUG_MG == 1) {
        mg::print_banner(" MG (%s) changes database:\n");
        mg::print_line(" AT Termination:");
        std::printf("  Context Id = %s\n", at.ContextId);
        for (int i = 0; i < MEGACO_NumSignal; ++i) {
            std::printf("  Signal - %s = %d\n", SignalTypeString[i],
                        at.SignalDescriptor.SignalTypeRequestIdNum[i]);
        }
        mg::print_sep();
    }

    if (!mg::contains(second_termination_id, "tr")) {
        prim_sim_end("Error in MG process model:",
                     "MG Termination ID Verification Failed in MG_ReceiveSubtract",
                     "Missing TR Termination");
    }
    reply.append("Subtract = tr {\n");
    reply.append("Statistics {\n");
    // The counters must go into the reply before StatisticsDescriptor is cleared below; in the
    // other order the controller would receive zeros.
    mg::append_statistics(reply);

    // From here the TR termination returns to the values MG_InitDatabase gives it: context "-",
    // inactive mode and zeroed descriptors. The UI termination is not touched, so armed events
    // survive the Subtract.
    mg::copy_field(tr.ContextId, "-");
    media.LocalControlDesc.StreamModeKey = MEGACO_InactiveModeKey;
    media.LocalDesc = MEGACO_LocalDescType{};
    media.RemoteDesc = MEGACO_RemoteDescType{};
    tr.StatisticsDescriptor = MEGACO_StatisticsDescType{};
    // The gateway goes back to the registered state, not to the restart state that MG_InitState
    // sets.
    sv->MG_Status = MG_RegisterState;
    sv->MG_DialDone = 0;
    sv->RTP_TxSequence = 0;
    sv->RTP_RxPrevSequence = 0;
    if (sv->DEBUG_MG == 1) {
        mg::print_banner(" MG (%s) changes database:\n");
        mg::print_line(" Global Infomration:");
        std::printf("  MG Status = %d\n", static_cast<int>(sv->MG_Status));
        mg::print_line(" TR Termination:");
        std::printf("  Context Id = %s\n", tr.ContextId);
        std::printf("  Stream Mode = %s\n",
                    StreamModeString[media.LocalControlDesc.StreamModeKey]);
        mg::print_local_lines();
        mg::print_remote_lines();
        mg::print_statistics_lines();
        mg::print_sep();
    }
    reply.append("}\n}\n}\n}\n");
    reply.send();
    if (sv->DEBUG_MG == 1) {
        mg::print_banner(" MG (%s): Finish Execution - Receive Subtract command\n");
    }
}
