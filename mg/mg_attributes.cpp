// The attributes the gateway reads when its process starts (MG_InitState), in its reading order.
#include "codec/ip_address.h"
#include "frame/attribute_declaration.h"

namespace {

// The gateway converts addresses with ip_string_to_int before it sends to them.
Boolean MG_AcceptsAddress(const char* text) {
    // The converted number is discarded; only the verdict of ip_string_to_int counts. Checking
    // with the converter the gateway itself uses means a declared address passes here exactly when
    // that conversion accepts it.
    int value = 0;
    return ip_string_to_int(text, &value);
}

// Shared by the node-scope rows below, while kSimMissing serves the two simulation-scope rows.
// Both are plain text describing what MG_InitState does, and nothing here ties them to it, so a
// change to its error handling needs a matching edit.
constexpr const char* kNodeMissing =
    "the gateway reads on, reports every attribute it cannot read, and the run ends at t = 0";
constexpr const char* kSimMissing = "the run ends at t = 0, after the gateway has read the rest";

// Each row repeats its attribute name inside its error text, so a rename must touch both places.
// Address rows carry MG_AcceptsAddress and the others have nullptr there. The longest dotted
// address has 15 characters and the largest port number 5, which with the NUL just fill the
// 16-byte and 6-byte text fields of MG_StateBlock. The transaction id's 2147483647.0 is the
// largest value the int MG_TransactionId can hold. By the tick rows' rule, a time of 12 acts at
// tick 12, while 12.5, 0 or -3 never acts.
constexpr AttrDecl MG_Attributes[] = {
    {"MG debug information", ATTR_SCOPE_SIMULATION, ATTR_TYPE_INTEGER, "",
     "1: the gateway prints its debug blocks (messages, database changes); 0: it does not", 0, 1, 0,
     1, 1, "Error in MG process model:\nCan't obtain simulation attribute - MG debug information",
     kSimMissing, nullptr},
    {"Voice debug information", ATTR_SCOPE_SIMULATION, ATTR_TYPE_INTEGER, "",
     "1: the gateway prints a block per voice packet sent and received; 0: it does not", 0, 1, 0,
     1, 1, "Error in MG process model:\nCan't obtain simulation attribute - Voice debug information",
     kSimMissing, nullptr},
    {"MGC IP Address", ATTR_SCOPE_NODE, ATTR_TYPE_ADDRESS, "",
     "the controller's address: where every request and reply goes", 15, 0, 0, 0, 1,
     "Error in MG process model:\nCan't obtain object attribute - MGC IP Address", kNodeMissing,
     MG_AcceptsAddress},
    {"MGC IP Port", ATTR_SCOPE_NODE, ATTR_TYPE_STRING, "UDP port",
     "the controller's port, written into the gateway's messages", 5, 0, 0, 0, 1,
     "Error in MG process model:\nCan't obtain object attribute - MGC IP Port", kNodeMissing,
     nullptr},
    {"MG IP Address", ATTR_SCOPE_NODE, ATTR_TYPE_ADDRESS, "",
     "this gateway's address; behind a hub its last octet is its hub stream + 1", 15, 0, 0, 0, 1,
     "Error in MG process model:\nCan't obtain object attribute - MG IP Address", kNodeMissing,
     MG_AcceptsAddress},
    {"MG IP Port", ATTR_SCOPE_NODE, ATTR_TYPE_STRING, "UDP port",
     "this gateway's port, also its ServiceChange address", 5, 0, 0, 0, 1,
     "Error in MG process model:\nCan't obtain object attribute - MG IP Port", kNodeMissing,
     nullptr},
    {"MG Transaction ID", ATTR_SCOPE_NODE, ATTR_TYPE_INTEGER, "",
     "the transaction id of its first request (the ServiceChange); each confirmed request "
     "advances it",
     0, 1, 0, 2147483647.0, 1,
     "Error in MG process model:\nCan't obtain object attribute - MG Transaction ID", kNodeMissing,
     nullptr},
    {"User Dial-Up IP Address", ATTR_SCOPE_NODE, ATTR_TYPE_ADDRESS, "",
     "the address the user dials after going off-hook (a gateway's \"MG IP Address\")", 15, 0, 0, 0,
     1, "Error in MG process model:\nCan't obtain object attribute - User Dial-Up IP Address",
     kNodeMissing, MG_AcceptsAddress},
    {"User Off-Hook Time (sec)", ATTR_SCOPE_NODE, ATTR_TYPE_TICKS, "ticks",
     "the tick at which the user lifts the handset; 0 or less, or a fraction: never", 0, 0, 0, 0, 1,
     "Error in MG process model:\nCan't obtain object attribute - User Off-Hook Time (sec)",
     kNodeMissing, nullptr},
    {"User Flash-Hook 1 Time (sec)", ATTR_SCOPE_NODE, ATTR_TYPE_TICKS, "ticks",
     "the tick of the user's first hook flash; 0 or less, or a fraction: never", 0, 0, 0, 0, 1,
     "Error in MG process model:\nCan't obtain object attribute - User Flash-Hook 1 Time (sec)",
     kNodeMissing, nullptr},
    {"User Flash-Hook 2 Time (sec)", ATTR_SCOPE_NODE, ATTR_TYPE_TICKS, "ticks",
     "the tick of the user's second hook flash; 0 or less, or a fraction: never", 0, 0, 0, 0, 1,
     "Error in MG process model:\nCan't obtain object attribute - User Flash-Hook 2 Time (sec)",
     kNodeMissing, nullptr},
    {"User On-Hook Time (sec)", ATTR_SCOPE_NODE, ATTR_TYPE_TICKS, "ticks",
     "the tick at which the user hangs up; 0 or less, or a fraction: never", 0, 0, 0, 0, 1,
     "Error in MG process model:\nCan't obtain object attribute - User On-Hook Time (sec)",
     kNodeMissing, nullptr},
};

// The row count comes from the array's size, 12 at present, so adding or removing a row needs no
// second edit. The model name is the one kMgModel is built with and the one inside the entry point
// names; keep them the same.
constexpr ModelDecl MG_Declaration = {
    "megaco_mg_node",
    "media gateway: registers with its controller, plays its user's hook actions, streams voice",
    "required: one tick per regular interrupt (registration, dial report, voice, hook actions)",
    MG_Attributes,
    static_cast<int>(sizeof MG_Attributes / sizeof MG_Attributes[0]),
};

}  // namespace

// C linkage keeps the symbol name unmangled, in the same _op_megaco_mg_node_ pattern as the
// model's other entry points. The pointer refers to a constant with static storage, so the caller
// must not release it.
extern "C" const ModelDecl* _op_megaco_mg_node_attributes() {
    return &MG_Declaration;
}
