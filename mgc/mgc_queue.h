// The controller's outstanding transaction queue and its sender.
//
// Every command the controller originates waits in one first-in first-out queue for the whole
// controller. Stop-and-wait: only the head block is ever transmitted, once, on the first regular
// interrupt that finds it there, and it stays at the head until the reply carrying its
// transaction identifier removes it. The queue owns its blocks (allocated by add_msg_to_queue,
// released by remove_msg_from_queue); a block does not own the holder it is sent through.
#pragma once

#include "mgc/mgc_message.h"
#include "frame/kernel_ops.h"

struct STRUCT_MSG_QUEUE_BLK {
    int transaction_id;
    char megaco_msg[1024];
    char dest_ip_address[32];
    int sent;      // 1 once transmitted, waiting for its reply
    int num_wait;  // regular interrupts seen while waiting, 0 to 4 and round again
    STRUCT_MEGACO_MSG* ptr_msg_struct;  // the destination gateway's command holder
};

// Appends a command; TRUE. Without a queue, or without memory for the block, ends the
// simulation and returns FALSE.
Boolean add_msg_to_queue(int transaction_id, const char* msg, const char* ip_address,
                         STRUCT_MEGACO_MSG* ptr_msg_struct);

// TRUE when the head block carried transaction_id and was removed and released.
Boolean remove_msg_from_queue(int transaction_id);

// Sends a text to a gateway at once through a holder: the holder's text is replaced by a copy of
// megaco_msg, and the packet carries its own copy of that text. Nothing is sent or printed for an
// address that does not convert or a packet the kernel does not give.
void send_to_MG(const char* megaco_msg, const char* dest_ip_address,
                STRUCT_MEGACO_MSG* ptr_msg_struct);

// One transmission step (enter executives of the send state, once per regular interrupt).
void transmit_outstanding_message();
