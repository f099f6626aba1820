// A node's own address; the rest of the catalogue is in its header.
#include "scenario/model_catalogue.h"

#include "kernel/attr_value.h"

namespace kv::models {

std::optional<std::string> own_address(const NodeSpec& node) {
    return attr_text(node.attributes, own_address_attribute(node.model));
}

}  // namespace kv::models
