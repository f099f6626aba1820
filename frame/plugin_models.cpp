// The plug-in's list of its models, found by the kernel by name (kestrelvox_models).
#include "frame/attribute_declaration.h"

extern "C" const char* const* kestrelvox_models() {
    static const char* const models[] = {"megaco_mg_node", "megaco_mgc_node", "megaco_hub_node",
                                         nullptr};
    return models;
}
