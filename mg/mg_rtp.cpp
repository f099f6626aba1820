// The voice stream: one RTP packet per tick to the far end, and the accounting of received ones.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "codec/megaco_packet.h"
#include "mg/megaco_mg_node.h"
#include "mg/mg_text.h"

namespace {

constexpr std::size_t kVoicePayloadSize = 100;

int MG_TextLength(const MegacoMsgRecord* record) {
    if (record == nullptr) {
        return 0;
    }
    return mg::clamp_to_int(static_cast<long long>(megaco_msg_record_text_length(record)));
}

}  // namespace

namespace {

// remote_ip: the TR termination's 16-byte address field. Equal fields holding a NUL hold the
// same text, which converts to the same value.
Boolean voice_dest_address(MG_StateBlock* sv, char* remote_ip, int* value) {
    constexpr std::size_t kField = sizeof sv->RTP_DestIPText;
    if (sv->RTP_DestIPKnown && std::memcmp(sv->RTP_DestIPText, remote_ip, kField) == 0) {
        *value = sv->RTP_DestIPValue;
        return true;
    }
    if (!MG_IPString2IPInt(remote_ip, value)) {
        return false;
    }
    sv->RTP_DestIPKnown = std::memchr(remote_ip, '\0', kField) != nullptr;
    if (sv->RTP_DestIPKnown) {
        std::memcpy(sv->RTP_DestIPText, remote_ip, kField);
        sv->RTP_DestIPValue = *value;
    }
    return true;
}

}  // namespace

void RTP_SendPacket() {
    MG_StateBlock* sv = MG_SvPtr();
    MEGACO_StatisticsDescType& stats = sv->MG_Info.TRTermination.StatisticsDescriptor;
    char* remote_ip = sv->MG_Info.TRTermination.MediaDescriptor.RemoteDesc.RemoteIPAddress;

    sv->RTP_TxSequence += 1;
    sv->RTP_TxTimeStamp = prim_sim_time();
    // The payload text is the sender's address in a buffer of 100 characters. Every packet
    // carries its own copy of the record and text (the copy procedure), so the buffer is kept
    // from the second packet on instead of being freed and allocated again (and rewritten only
    // when the address differs from what it holds).
    std::size_t sent_length = 0;  // the text's length, as written
    if (sv->RTP_TxMsg != nullptr) {
        if (sv->RTP_TxMsg->msg == nullptr) {
            sv->RTP_TxMsg->msg = static_cast<char*>(prim_prg_mem_alloc(kVoicePayloadSize));
        }
        if (sv->RTP_TxMsg->msg != nullptr) {
            sent_length = mg::refresh_field(sv->RTP_TxMsg->msg, kVoicePayloadSize, sv->MG_IPAddress);
        }
    }

    Packet* voice = prim_pk_create_fmt("rtp_pkt_fmt");
    prim_pk_nfd_set(voice, "version", static_cast<int>(sv->RTP_TxVersion));
    prim_pk_nfd_set(voice, "sequence_number", sv->RTP_TxSequence);
    prim_pk_nfd_set(voice, "payload", static_cast<int>(sv->RTP_TxPayloadType));
    prim_pk_nfd_set(voice, "time_stamp", sv->RTP_TxTimeStamp);
    prim_pk_nfd_set(voice, "source_identifier", sv->RTP_TxSrcId);
    prim_pk_nfd_set(voice, "payload_data", sv->RTP_TxMsg, megaco_msg_record_copy_create,
                    megaco_msg_record_free, sizeof(RTP_MsgType));

    Packet* outer = prim_pk_create_fmt("megaco_pkt_v0");
    int dest_address = 0;
    if (!voice_dest_address(sv, remote_ip, &dest_address)) {
        prim_sim_end("Error in MG process model:",
                     "IP String to 32-bit IP Address Failed in MG_SendTransactionMsg");
    }
    megaco_outer_packet_send(outer, dest_address, voice);

    stats.PktSentNum += 1;
    stats.ByteSentNum = mg::clamp_to_int(static_cast<long long>(sent_length));
    prim_stat_write(sv->STAT_PktSentHandle, static_cast<double>(stats.PktSentNum));

    if (sv->DEBUG_Voice == 1) {
        mg::print_sep();
        std::printf(" MG (%s) - Send Packet\n", sv->MG_IPAddress);
        mg::print_sep();
        std::printf("  Seq:  %d\n", sv->RTP_TxSequence);
        std::printf("  Dest: %s\n", remote_ip);
        mg::print_sep();
    }
}

// The running means are rebuilt from mean x count each time, truncating at every step as the
// int arithmetic does; the products and sums are formed in 64 bits so that a long call cannot
// overflow them, and each result is stored back as int.
void RTP_ReceivePacket() {
    MG_StateBlock* sv = MG_SvPtr();
    MEGACO_StatisticsDescType& stats = sv->MG_Info.TRTermination.StatisticsDescriptor;
    if (stats.PktRecvNum == std::numeric_limits<int>::max()) {
        prim_sim_end("Error in MG process model:", "Simulation is too long!");
        return;
    }

    const long long previous_num_packet = stats.PktRecvNum;
    const long long current_num_packet = previous_num_packet + 1;
    const long long previous_avg_delay = stats.PktDelayNum;
    const long long previous_total_delay = previous_avg_delay * previous_num_packet;
    const long long current_delay =
        mg::truncate_to_int((prim_sim_time() - sv->RTP_RxTimeStamp) * 1000.0);
    const long long previous_total_jitter =
        static_cast<long long>(stats.PktJitterNum) * previous_num_packet;
    const long long current_jitter = std::llabs(current_delay - previous_avg_delay);

    stats.PktRecvNum = static_cast<int>(current_num_packet);
    stats.ByteRecvNum = MG_TextLength(sv->RTP_RxMsg);
    if (static_cast<long long>(sv->RTP_RxSequence) - 1 != sv->RTP_RxPrevSequence) {
        stats.PktLossNum = mg::clamp_to_int(static_cast<long long>(stats.PktLossNum) + 1);
    }
    stats.PktDelayNum = mg::clamp_to_int((previous_total_delay + current_delay) / current_num_packet);
    stats.PktJitterNum =
        mg::clamp_to_int((previous_total_jitter + current_jitter) / current_num_packet);
    prim_stat_write(sv->STAT_PktRecvHandle, static_cast<double>(stats.PktRecvNum));
    sv->RTP_RxPrevSequence = sv->RTP_RxSequence;

    if (sv->DEBUG_Voice == 1) {
        const char* source = sv->RTP_RxMsg != nullptr && sv->RTP_RxMsg->msg != nullptr
                                 ? sv->RTP_RxMsg->msg
                                 : "";
        mg::print_sep();
        std::printf(" MG (%s) - Receive Packet\n", sv->MG_IPAddress);
        mg::print_sep();
        std::printf("  Seq: %d\n", sv->RTP_RxSequence);
        std::printf("  Src: %s\n", source);
        mg::print_sep();
    }
}
