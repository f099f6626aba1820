// The hub reads no attribute; its declaration says so.
#include "frame/attribute_declaration.h"

namespace {

constexpr ModelDecl kHubDeclaration = {
    "megaco_hub_node",
    "hub: forwards every packet on output stream (last octet of its destination address) - 1",
    "none: it acts on arriving packets only",
    nullptr,
    0,
};

}  // namespace

extern "C" const ModelDecl* _op_megaco_hub_node_attributes() {
    return &kHubDeclaration;
}
