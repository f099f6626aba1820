// Far-end reading, signal lists, mode names and database lines shared by the command handlers.
#include "mg/mg_handlers.h"

#include <cstdio>
#include <cstdlib>

namespace mg {

// Turns pieces of request text into far-end values, signal flags and mode keys, and turns database
// content back into reply and debug lines. The reading functions only move the reader and fill the
// caller's buffers; store_far_end and apply_signal_list write to the state block. Handlers
// therefore read first and store once the whole request has been accepted. Positions rest on fixed
// text layouts, so a change in spacing changes the offsets.
bool read_far_end(RequestReader& reader, std::size_t c_from, std::size_t m_from, FarEnd& far) {
    reader.start = reader.need(c_from, "c=", "other_mg_ip");
    reader.end = reader.need(m_from, "m=", "other_mg_ip");
    reader.copy(reader.start + 9, RequestReader::span(reader.start, reader.end) - 10,
                far.other_mg_ip, "other_mg_ip");
    reader.start = reader.need(reader.start, "m=", "other_mg_port");
    reader.end = reader.need(reader.end, "RTP", "other_mg_port");
    // In "m=audio 2222 RTP", "RTP" lies 13 characters after "m="; 13 - 9 gives the 4 digits of the
    // port.
    reader.copy(reader.start + 8, RequestReader::span(reader.start, reader.end) - 9,
                far.other_mg_port, "other_mg_port");
    reader.start = reader.need(reader.start, "AVP", "codec");
    reader.end = reader.need(reader.end, "}", "codec");
    // In "AVP 0", a line feed and "}", the brace lies 6 characters after "AVP"; 6 - 5 gives the
    // single character "0".
    reader.copy(reader.start + 4, RequestReader::span(reader.start, reader.end) - 5, far.codec,
                "codec");
    // The copies above are not checked one by one; a refusal in any step shows up here.
    return !reader.refused();
}

bool MG_ReadSignalCommand(RequestReader& reader, char (&signal)[20], bool& has_signal) {
    reader.advance();
    reader.start = reader.need(reader.start, "=", "the at/hf command");
    // Checked at once because the next step does arithmetic on start, which means nothing if the
    // "=" was not found.
    if (reader.refused()) {
        return false;
    }
    reader.end = reader.start + 7;  // right after "= at/hf"
    has_signal = reader.at(reader.end) != ',';
    if (has_signal) {
        std::size_t brace = reader.need(reader.start, "{", "signal");
        // The first "{" opens the at/hf command and the second its signal list. Without the + 1
        // the same brace would be found twice.
        brace = reader.need(brace + 1, "{", "signal");
        reader.start = brace;
        reader.end = reader.need(brace, "}", "signal");
        // For "{cg/dt}" the braces are 6 apart, and 6 - 1 gives the 5 characters between them.
        return reader.copy(brace + 1, RequestReader::span(brace, reader.end) - 1, signal,
                           "signal");
    }
    return true;
}

// Leaves the Reply and Context braces open; the caller must close both before sending.
void MG_AppendReplyStart(Reply& reply, const char* transaction_id, const char* context_id) {
    append_header(reply);
    reply.appendf("Reply = %s {\n", transaction_id);
    reply.appendf("Context = %s {\n", context_id);
}

void store_far_end(const FarEnd& far) {
    MEGACO_RemoteDescType& remote = MG_SvPtr()->MG_Info.TRTermination.MediaDescriptor.RemoteDesc;
    std::snprintf(remote.RemoteC, sizeof remote.RemoteC, "IN IP4 %s", far.other_mg_ip);
    copy_field(remote.RemoteIPAddress, far.other_mg_ip);
    std::snprintf(remote.RemoteM, sizeof remote.RemoteM, "audio %s RTP/AVP %s", far.other_mg_port,
                  far.codec);
    // Text that does not start with a number gives port 0.
    remote.RemoteIPPortNum = std::atoi(far.other_mg_port);
}

// The list replaces the earlier state: "cg/rt" sets that flag and clears the other two, and an
// empty list clears all three. MG_DialDone changes only when dial tone "cg/dt" is named.
void apply_signal_list(const char* signal) {
    MG_StateBlock* sv = MG_SvPtr();
    int* flags = sv->MG_Info.ATTermination.SignalDescriptor.SignalTypeRequestIdNum;
    for (int i = 0; i < MEGACO_NumSignal; ++i) {
        if (contains(signal, SignalTypeString[i])) {
            flags[i] = 1;
            if (i == MEGACO_CgDt) {
                sv->MG_DialDone = 0;
            }
        } else {
            flags[i] = 0;
        }
    }
}

void print_signal_lines(const char* signal) {
    const char* ip = MG_SvPtr()->MG_IPAddress;
    for (int i = 0; i < MEGACO_NumSignal; ++i) {
        if (contains(signal, SignalTypeString[i])) {
            std::printf("  MG (%s) receives new signal - %s\n", ip, SignalTypeString[i]);
        } else {
            std::printf("  MG (%s) receives no signal - %s\n", ip, SignalTypeString[i]);
        }
    }
}

// No mode name is contained in another, so at most one entry matches a single mode:
// "Mode=SendReceive" gives 2.
int mode_index(const char* mode) {
    for (int i = 0; i < MEGACO_NumModeKey; ++i) {
        if (contains(mode, StreamModeString[i])) {
            return i;
        }
    }
    return -1;
}

void append_statistics(Reply& reply) {
    const MEGACO_StatisticsDescType& stats =
        MG_SvPtr()->MG_Info.TRTermination.StatisticsDescriptor;
    reply.appendf("rtp/ps=%d,\n", stats.PktSentNum);
    reply.appendf("rtp/pr=%d,\n", stats.PktRecvNum);
    reply.appendf("rtp/pl=%d,\n", stats.PktLossNum);
    reply.appendf("rtp/jit=%d,\n", stats.PktJitterNum);
    // The last line has no comma, as it ends the list. Byte counts appear only in the debug
    // output.
    reply.appendf("rtp/delay=%d\n", stats.PktDelayNum);
}

void print_local_lines() {
    const MEGACO_LocalDescType& local =
        MG_SvPtr()->MG_Info.TRTermination.MediaDescriptor.LocalDesc;
    std::printf("  Local c = %s\n", local.LocalC);
    std::printf("  Local m = %s\n", local.LocalM);
    std::printf("  Local IP Address  = %s\n", local.LocalIPAddress);
    std::printf("  Local Port Number = %d\n", local.LocalIPPortNum);
}

void print_remote_lines() {
    const MEGACO_RemoteDescType& remote =
        MG_SvPtr()->MG_Info.TRTermination.MediaDescriptor.RemoteDesc;
    std::printf("  Remote c = %s\n", remote.RemoteC);
    std::printf("  Remote m = %s\n", remote.RemoteM);
    std::printf("  Remote IP Address  = %s\n", remote.RemoteIPAddress);
    std::printf("  Remote Port Number = %d\n", remote.RemoteIPPortNum);
}

void print_statistics_lines() {
    const MEGACO_StatisticsDescType& stats =
        MG_SvPtr()->MG_Info.TRTermination.StatisticsDescriptor;
    std::printf("  Packet Tx = %d\n", stats.PktSentNum);
    std::printf("  Byte   Tx = %d\n", stats.ByteSentNum);
    std::printf("  Packet Rx = %d\n", stats.PktRecvNum);
    std::printf("  Byte   Rx = %d\n", stats.ByteRecvNum);
    std::printf("  Packet Loss   = %d\n", stats.PktLossNum);
    std::printf("  Packet Jitter = %d\n", stats.PktJitterNum);
    std::printf("  Packet Delay  = %d\n", stats.PktDelayNum);
}

}  // namespace mg
