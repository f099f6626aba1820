// The attributes the controller reads when its process starts (mgc_initialize), in its order.
#include "frame/attribute_declaration.h"

namespace {

// Holds the controller's description as constant data: a table of attribute rows, wrapped in a
// model declaration and handed out by one exported function. Rows are filled by position, so a
// value left out shifts those after it into the wrong field.
constexpr AttrDecl MGC_Attributes[] = {
    {"MGC debug information", ATTR_SCOPE_SIMULATION, ATTR_TYPE_INTEGER, "",
     "non-zero: the controller prints its \"MGC:\", \"MGC Info:\", \"MGC ERROR:\" and \"[Info]\" "
     "lines; its message boxes are printed in any case",
     0, 0, 0, 0, 0, "", "read as 0: the controller prints only its message boxes", nullptr},
    {"MGC IP Address", ATTR_SCOPE_NODE, ATTR_TYPE_STRING, "",
     "the controller's own address, written into every message it sends; gateways name it in "
     "their \"MGC IP Address\"",
     31, 0, 0, 0, 1, "MGC ERROR: \nFailed to obtain the MGC IP Address!",
     "the run ends at t = 0; the controller reads no further attribute", nullptr},
    {"MGC UDP Port", ATTR_SCOPE_NODE, ATTR_TYPE_STRING, "UDP port",
     "the controller's own port, written into every message it sends", 15, 0, 0, 0, 1,
     "MGC ERROR: \nFailed to obtain the MGC UDP Port!", "the run ends at t = 0", nullptr},
};

// The row count comes from the size of the array, so adding or removing a row needs no change
// here.
constexpr ModelDecl MGC_Declaration = {
    "megaco_mgc_node",
    "media gateway controller: registers gateways and sets up, switches and releases their calls",
    "required: its queued commands leave one per regular interrupt",
    MGC_Attributes,
    static_cast<int>(sizeof MGC_Attributes / sizeof MGC_Attributes[0]),
};

}  // namespace

// C linkage keeps the symbol name unmangled. The pointer refers to static data, so the caller must
// not free it.
extern "C" const ModelDecl* _op_megaco_mgc_node_attributes() {
    return &MGC_Declaration;
}
