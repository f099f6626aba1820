// The attribute operations of frame/kernel_ops.h: the process's id and name, node and simulation
// attributes.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "kernel/kernel_ops_support.h"

using kv::detail::Kernel;
using kv::detail::K;

namespace {

// Typed attribute reads shared by node and simulation attributes.
int read_attr(const kv::AttrMap& attrs, const char* name, int* value) {
    if (name == nullptr || value == nullptr) {
        return OPC_COMPCODE_FAILURE;
    }
    const auto it = attrs.find(std::string_view(name));
    if (it == attrs.end()) {
        return OPC_COMPCODE_FAILURE;
    }
    if (const auto* i = std::get_if<std::int64_t>(&it->second)) {
        // The stored integer has 64 bits, so its range is checked before narrowing. A value that
        // does not fit fails and leaves *value unchanged.
        if (*i < std::numeric_limits<int>::min() || *i > std::numeric_limits<int>::max()) {
            return OPC_COMPCODE_FAILURE;
        }
        *value = static_cast<int>(*i);
        return OPC_COMPCODE_SUCCESS;
    }
    // 7.0 reads as 7 and 7.5 fails. The finite and range tests must precede the cast, which is
    // undefined for values int cannot hold.
    if (const auto* d = std::get_if<double>(&it->second)) {
        // A whole number written as a float reads as that integer.
        if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= std::numeric_limits<int>::min() &&
            *d <= std::numeric_limits<int>::max()) {
            *value = static_cast<int>(*d);
            return OPC_COMPCODE_SUCCESS;
        }
    }
    return OPC_COMPCODE_FAILURE;
}

// Takes either numeric type, so 7 reads as 7.0 and 7.5 stays 7.5. Text fails, even if it spells a
// number.
int read_attr(const kv::AttrMap& attrs, const char* name, double* value) {
    if (name == nullptr || value == nullptr) {
        return OPC_COMPCODE_FAILURE;
    }
    const auto it = attrs.find(std::string_view(name));
    if (it == attrs.end()) {
        return OPC_COMPCODE_FAILURE;
    }
    if (const auto* i = std::get_if<std::int64_t>(&it->second)) {
        *value = static_cast<double>(*i);
        return OPC_COMPCODE_SUCCESS;
    }
    if (const auto* d = std::get_if<double>(&it->second)) {
        *value = *d;
        return OPC_COMPCODE_SUCCESS;
    }
    return OPC_COMPCODE_FAILURE;
}

// An integer is written out as digits, so 42 reads as "42", but a double has no text form here and
// fails.
int read_attr(const kv::AttrMap& attrs, const char* name, char* text, std::size_t capacity) {
    if (name == nullptr || text == nullptr || capacity == 0) {
        return OPC_COMPCODE_FAILURE;
    }
    const auto it = attrs.find(std::string_view(name));
    if (it == attrs.end()) {
        return OPC_COMPCODE_FAILURE;
    }
    // Must outlive the branch that fills it, because value is a view into it. An std::int64_t
    // needs at most 20 characters, sign included.
    char digits[32];
    std::string_view value;
    if (const auto* s = std::get_if<std::string>(&it->second)) {
        value = *s;
    } else if (const auto* i = std::get_if<std::int64_t>(&it->second)) {
        const auto r = std::to_chars(digits, digits + sizeof digits, *i);
        value = std::string_view(digits, static_cast<std::size_t>(r.ptr - digits));
    } else {
        return OPC_COMPCODE_FAILURE;
    }
    // Text is not cut short: "abcd" needs capacity 5, and with 4 the call fails and leaves the
    // buffer as it was.
    if (value.size() > capacity - 1) {
        return OPC_COMPCODE_FAILURE;
    }
    std::memcpy(text, value.data(), value.size());
    text[value.size()] = '\0';
    return OPC_COMPCODE_SUCCESS;
}

// Both a missing kernel and an id outside k->procs give null, which the callers turn into failure
// or, for the exists call, 0.
const kv::AttrMap* node_attributes(Objid obj) {
    Kernel* k = K();
    if (k == nullptr || obj < 0 || obj >= static_cast<int>(k->procs.size())) {
        return nullptr;
    }
    return &k->procs[obj].attributes;
}

}  // namespace

// ---- Attributes ---------------------------------------------------------------------------------

Objid prim_id_self() {
    Kernel* k = K();
    // The result indexes k->procs, so it can be passed as obj to the calls below, which reject a
    // negative id.
    return k != nullptr ? k->cur_proc : -1;
}

int prim_id_name(Objid obj, char* text, std::size_t capacity) {
    Kernel* k = K();
    if (text == nullptr || capacity == 0) {
        return OPC_COMPCODE_FAILURE;
    }
    // Written before the id is checked, so a failed lookup leaves an empty string instead of old
    // content.
    text[0] = '\0';
    if (k == nullptr || obj < 0 || obj >= static_cast<int>(k->procs.size())) {
        return OPC_COMPCODE_FAILURE;
    }
    const std::string& name = k->procs[static_cast<std::size_t>(obj)].name;
    // A name too long is cut and the call succeeds, unlike a text attribute: "router" with
    // capacity 4 gives "rou".
    const std::size_t n = std::min(name.size(), capacity - 1);
    std::memcpy(text, name.data(), n);
    text[n] = '\0';
    return OPC_COMPCODE_SUCCESS;
}

// Asks for presence alone, so 1 does not promise that a typed get will succeed: a text attribute
// exists but fails as an int.
int prim_ima_obj_attr_exists(Objid obj, const char* name) {
    const kv::AttrMap* a = node_attributes(obj);
    return a != nullptr && name != nullptr && a->find(std::string_view(name)) != a->end() ? 1 : 0;
}

// The type of the target selects the read_attr overload and with it the conversions allowed.
int prim_ima_obj_attr_get(Objid obj, const char* name, int* value) {
    const kv::AttrMap* a = node_attributes(obj);
    return a != nullptr ? read_attr(*a, name, value) : OPC_COMPCODE_FAILURE;
}

int prim_ima_obj_attr_get(Objid obj, const char* name, double* value) {
    const kv::AttrMap* a = node_attributes(obj);
    return a != nullptr ? read_attr(*a, name, value) : OPC_COMPCODE_FAILURE;
}

int prim_ima_obj_attr_get(Objid obj, const char* name, char* text, std::size_t capacity) {
    const kv::AttrMap* a = node_attributes(obj);
    return a != nullptr ? read_attr(*a, name, text, capacity) : OPC_COMPCODE_FAILURE;
}

// The int argument is unnamed and unused: any value searches the same kernel-wide map.
int prim_ima_sim_attr_exists(int, const char* name) {
    Kernel* k = K();
    return k != nullptr && name != nullptr &&
                   k->sim_attributes.find(std::string_view(name)) != k->sim_attributes.end()
               ? 1
               : 0;
}

// Follows the same conversion rules as the node version; with no current kernel it fails without
// touching *value.
int prim_ima_sim_attr_get(int, const char* name, int* value) {
    Kernel* k = K();
    return k != nullptr ? read_attr(k->sim_attributes, name, value) : OPC_COMPCODE_FAILURE;
}

int prim_ima_sim_attr_get(int, const char* name, double* value) {
    Kernel* k = K();
    return k != nullptr ? read_attr(k->sim_attributes, name, value) : OPC_COMPCODE_FAILURE;
}

int prim_ima_sim_attr_get(int, const char* name, char* text, std::size_t capacity) {
    Kernel* k = K();
    return k != nullptr ? read_attr(k->sim_attributes, name, text, capacity) : OPC_COMPCODE_FAILURE;
}

