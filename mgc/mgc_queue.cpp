// Queueing, stop-and-wait transmission and sending of the controller's messages.
#include "mgc/mgc_queue.h"

#include <cstdio>
#include <cstring>

#include "codec/megaco_packet.h"
#include "mgc/mgc_console.h"
#include "mgc/mgc_ip_address.h"
#include "mgc/mgc_registry.h"
#include "mgc/mgc_state.h"

namespace {

// Keeps commands awaiting a reply in a list held by the state block of the invoked process, and
// turns message texts into packets. add_msg_to_queue appends at the tail,
// transmit_outstanding_message passes the head to send_to_MG the first time it finds it, and
// remove_msg_from_queue drops the head on a matching reply, which lets the next block go out.
// send_to_MG can also be called directly, bypassing the queue. Callers test for a null queue even
// after prim_sim_end, because control comes back to them.
PrgList* outstanding_queue() {
    PrgList* queue = mgc_sv()->ptr_outstanding_message_list;
    if (queue == nullptr) {
        prim_sim_end("MGC ERROR: ", "Memory queue is invalid!");
    }
    return queue;
}

}  // namespace

Boolean add_msg_to_queue(int transaction_id, const char* msg, const char* ip_address,
                         STRUCT_MEGACO_MSG* ptr_msg_struct) {
    if (VERBOSE) {
        std::printf("MGC: Into add_msg_to_queue().\n");
    }
    PrgList* queue = outstanding_queue();
    if (queue == nullptr) {
        return false;
    }
    auto* block =
        static_cast<STRUCT_MSG_QUEUE_BLK*>(prim_prg_mem_alloc(sizeof(STRUCT_MSG_QUEUE_BLK)));
    if (block == nullptr) {
        prim_sim_end("MGC ERROR: ", "Failed to allocate memory for the message queue block!");
        return false;
    }
    // Zeroing leaves sent and num_wait at 0, which is how transmit_outstanding_message recognises
    // a block not yet transmitted.
    std::memset(block, 0, sizeof(*block));
    block->transaction_id = transaction_id;
    // Both texts are copied, so the caller's buffers may go once this returns. Longer texts are
    // cut to 1023 and 31 characters.
    mgc_copy_text(block->megaco_msg, msg);
    mgc_copy_text(block->dest_ip_address, ip_address);
    block->ptr_msg_struct = ptr_msg_struct;
    prim_prg_list_insert(queue, block, PRGC_LISTPOS_TAIL);
    if (VERBOSE) {
        std::printf("MGC: Out add_msg_to_queue().\n");
    }
    return true;
}

Boolean remove_msg_from_queue(int transaction_id) {
    if (VERBOSE) {
        std::printf("MGC: Into remove_msg_from_queue().\n");
    }
    PrgList* queue = outstanding_queue();
    if (queue == nullptr) {
        return false;
    }
    if (prim_prg_list_size(queue) == 0) {
        return false;
    }
    auto* head = static_cast<STRUCT_MSG_QUEUE_BLK*>(prim_prg_list_access(queue, PRGC_LISTPOS_HEAD));
    if (head == nullptr) {
        if (VERBOSE) {
            std::printf("MGC ERROR: No message block is in the queue.\n");
            std::printf("MGC: Out remove_msg_from_queue().\n");
        }
        return false;
    }
    // Replies are matched against the head alone: with 7 and 8 queued, a reply to 8 is refused and
    // leaves both, while a reply to 7 makes 8 the head. A repeated reply to 7 then fails here.
    if (head->transaction_id != transaction_id) {
        if (VERBOSE) {
            std::printf("MGC ERROR: The message block in the queue does not match with the reply "
                        "transaction uid.\n");
            std::printf("MGC: Out remove_msg_from_queue().\n");
        }
        return false;
    }
    prim_prg_list_remove(queue, PRGC_LISTPOS_HEAD);
    // Freed after unlinking, so the list does not hold a pointer to released memory.
    prim_prg_mem_free(head);
    if (VERBOSE) {
        std::printf("MGC: Out remove_msg_from_queue().\n");
    }
    return true;
}

void send_to_MG(const char* megaco_msg, const char* dest_ip_address,
                STRUCT_MEGACO_MSG* ptr_msg_struct) {
    if (VERBOSE) {
        std::printf("MGC: Into send_to_MG().\n");
    }
    int dest_address = 0;
    if (!ip_string_2_ip_int(dest_ip_address, &dest_address) || ptr_msg_struct == nullptr) {
        return;
    }
    // The holder owns its text, so the old buffer is released here; megaco_msg must therefore not
    // point into it. The null keeps a failed allocation below from leaving a dangling pointer.
    if (ptr_msg_struct->msg != nullptr) {
        prim_prg_mem_free(ptr_msg_struct->msg);
        ptr_msg_struct->msg = nullptr;
    }
    ptr_msg_struct->msg = static_cast<char*>(prim_prg_mem_alloc(kMegacoMsgBufferSize));
    if (ptr_msg_struct->msg == nullptr) {
        prim_sim_end("MGC ERROR: ", "Failed to allocate message buffer for data transmission!");
        return;
    }
    // One byte is kept for the terminator; a null text goes out as an empty message.
    const std::size_t length =
        megaco_msg != nullptr ? strnlen(megaco_msg, kMegacoMsgBufferSize - 1) : 0;
    if (length > 0) {
        std::memcpy(ptr_msg_struct->msg, megaco_msg, length);
    }
    ptr_msg_struct->msg[length] = '\0';
    // The payload packet holds its own copy of the record and its text, so a later send through
    // the same holder cannot change a packet still in flight.
    Packet* payload = megaco_payload_packet_create(ptr_msg_struct, sizeof(STRUCT_MEGACO_MSG));
    if (payload == nullptr) {
        return;
    }
    Packet* outer = prim_pk_create_fmt("megaco_pkt_v0");
    if (outer == nullptr) {
        prim_pk_destroy(payload);
        return;
    }
    MgcStateBlock* sv = mgc_sv();
    if (VERBOSE) {
        std::printf("\n|%s\n", kMgcRuleDashes);
        std::printf("| [%d] MGC is sending to MG (IP: %s).\n", sv->msg_no, dest_ip_address);
        std::printf("|%s\n", kMgcRuleDashes);
    }
    megaco_outer_packet_send(outer, dest_address, payload);
    std::printf("\n|%s\n", kMgcRuleDashes);
    // The number advances after the send, so the verbose box above shows the same one: with msg_no
    // at 5 both print [5] and 6 is left. The early returns use up no number.
    std::printf("| [%d] MGC just sent MG (IP: %s) the following message:\n", sv->msg_no++,
                dest_ip_address);
    std::printf("|%s\n", kMgcRuleDashes);
    std::fputs(ptr_msg_struct->msg, stdout);
    std::printf("|%s\n\n", kMgcRuleDashes);
    if (VERBOSE) {
        std::printf("MGC: Out send_to_MG().\n");
    }
}

void transmit_outstanding_message() {
    PrgList* queue = outstanding_queue();
    if (queue == nullptr) {
        return;
    }
    STRUCT_MSG_QUEUE_BLK* to_send = nullptr;
    if (prim_prg_list_size(queue) > 0) {
        auto* head =
            static_cast<STRUCT_MSG_QUEUE_BLK*>(prim_prg_list_access(queue, PRGC_LISTPOS_HEAD));
        if (head != nullptr && head->sent == 0) {
            head->sent = 1;
            head->num_wait = 0;
            to_send = head;
        } else if (head != nullptr) {
            // Further calls count 1, 2, 3, 4 and then 0 again; the wrap triggers no second
            // transmission.
            if (++head->num_wait > 4) {
                head->num_wait = 0;
            }
        }
    }
    if (to_send != nullptr) {
        send_to_MG(to_send->megaco_msg, to_send->dest_ip_address, to_send->ptr_msg_struct);
        mgc_trace(kPlaceSendExit, "[Info] Packet (TransactionID: %d) sent.\n",
                  to_send->transaction_id);
    }
}
