// The kernel operations that are inline: those that only read the current invocation, the
// frame's hooks, and the common case of named field access and of packet create and destroy, so
// that a model's call into the kernel library is made only where the kernel has work to do. They
// read the records of frame/shared_layout.h; everything else goes to the operation behind a call
// (frame/kernel_ops.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "frame/kernel_ops.h"

namespace kv_inline {

// Copies n bytes in pieces of 8, 4, 2 and 1 from the start, the way a compare of the copy with a
// string of known length is split: each load of such a compare then lies inside one store of the
// copy and takes its value from it (a general copy's overlapping or byte stores would make the
// compare wait until they reach the cache).
inline void copy_forwardable(char* dst, const char* src, std::size_t n) {
    std::size_t i = 0;
    for (; n - i >= 8; i += 8) {
        std::memcpy(dst + i, src + i, 8);
    }
    if (n - i >= 4) {
        std::memcpy(dst + i, src + i, 4);
        i += 4;
    }
    if (n - i >= 2) {
        std::memcpy(dst + i, src + i, 2);
        i += 2;
    }
    if (n - i >= 1) {
        dst[i] = src[i];
    }
}

}  // namespace kv_inline

extern kv_inline::Invocation* kv_invocation;

inline void* op_sv_ptr() {
    return kv_invocation->cur_block;
}
inline int prim_intrpt_type() {
    return kv_invocation->cur_type;
}
inline int prim_intrpt_strm() {
    return kv_invocation->cur_strm;
}
inline double prim_sim_time() {
    return kv_invocation->now;
}
inline int sim_debug_mode() {
    return kv_invocation->tracing ? 1 : 0;
}
inline int sim_trace_active() {
    return kv_invocation->tracing ? 1 : 0;
}
inline int sim_obj_aapb_animation_on() {
    return kv_invocation->animation ? 1 : 0;
}
inline int sim_pro_budget_take() {
    kv_inline::Invocation* inv = kv_invocation;
    if (inv->budget <= 0) {
        return 0;
    }
    --inv->budget;
    return 1;
}

inline void prim_stat_write(Stathandle handle, double value) {
    kv_inline::Invocation* inv = kv_invocation;
    if (handle.index < 0 || static_cast<std::size_t>(handle.index) >= inv->stat_count ||
        inv->stat_writes_seen) {
        prim_stat_write_call(handle, value);
        return;
    }
    kv_inline::StatSlot& s = inv->stat_slots[handle.index];
    if (s.count == 0) {
        s.min = s.max = value;
    } else {
        s.min = value < s.min ? value : s.min;
        s.max = s.max < value ? value : s.max;
    }
    ++s.count;
    s.last = value;
    s.sum += value;
}

inline int prim_pk_format(Packet* pk, char* buf, std::size_t size) {
    const kv_inline::FormatName* names = kv_invocation->format_names;
    if (buf == nullptr || size == 0 || pk == nullptr || names == nullptr ||
        pk->state == kv::detail::PacketState::Free) {
        return prim_pk_format_call(pk, buf, size);
    }
    const std::int8_t id = pk->format_id;
    const kv_inline::FormatName& name = names[id < 0 ? kv_inline::kMaxFormats : id];
    if (name.length < size) {
        kv_inline::copy_forwardable(buf, name.text, name.length + 1);  // the text and its NUL
        return OPC_COMPCODE_SUCCESS;
    }
    std::memcpy(buf, name.text, size - 1);
    buf[size - 1] = '\0';
    return OPC_COMPCODE_SUCCESS;
}

inline Packet* prim_pk_get(int strm) {
    kv_inline::Invocation* inv = kv_invocation;
    Packet* pk = inv->arrived;
    if (pk == nullptr || strm != inv->cur_strm ||
        pk->state != kv::detail::PacketState::Kernel) {
        return nullptr;
    }
    inv->arrived = nullptr;
    pk->state = kv::detail::PacketState::Owned;
    return pk;
}

namespace kv_inline {

// What one call site of a named field access remembers: the name it was last called with and,
// for each format (slot 0: an unformatted or free packet), the index of that name's field when
// it has the type of this call site's operation (kNoField: the operation behind the call decides;
// kUnresolved: not looked up yet). The codes come from the kernel's name cache, which holds only
// string literals, whose fields never change. Constant-initialised, so that reading it needs no
// guard.
static_assert(kMaxFormats == 7, "FieldSite's initialiser lists every format's code");
struct FieldSite {
    const char* name = nullptr;
    std::int8_t codes[kMaxFormats + 1] = {kUnresolved, kUnresolved, kUnresolved, kUnresolved,
                                          kUnresolved, kUnresolved, kUnresolved, kUnresolved};
};

// The site's entry for the packet's format, looked up in the name cache.
[[gnu::noinline]] inline int fill_site(FieldSite& site, int slot_of_format, int type,
                                       const char* name) {
    if (site.name != name) {
        site.name = name;
        site.codes[0] = kNoField;
        for (int f = 1; f <= kMaxFormats; ++f) {
            site.codes[f] = kUnresolved;
        }
    }
    if (slot_of_format == 0) {
        return kNoField;
    }
    const NameTable& t = kv_invocation->name_table;
    const NameSlot& s = t.slots[name_slot(t, name)];
    if (s.name != name) {
        return kNoField;  // not cached yet: the call resolves it, a later use fills the site
    }
    const int c = s.fields[slot_of_format - 1];
    if (c == kUnresolved) {
        return kNoField;
    }
    const int index = c >= 0 && (c >> 3) == type ? c & 7 : kNoField;
    site.codes[slot_of_format] = static_cast<std::int8_t>(index);
    return index;
}

// Whether a macro argument, as written (stringized), is one string literal: a call site whose
// name is one can only ever see that text, so its codes need no check of the name's address.
consteval bool is_string_literal(const char* text) {
    if (text[0] != '"') {
        return false;
    }
    std::size_t i = 1;
    for (; text[i] != '\0' && text[i] != '"'; ++i) {
        if (text[i] == '\\') {
            if (text[i + 1] == '\0') {
                return false;
            }
            ++i;
        }
    }
    return text[i] == '"' && text[i + 1] == '\0';
}

// The index of the name's field in a live formatted packet when it has the given type, or a
// negative value (then the operation behind the call decides, a null packet included). Literal:
// the call site's name is a string literal (is_string_literal), so the site holds codes of its
// text only.
template <int Type, bool Literal>
inline int field_index(FieldSite& site, Packet* pk, const char* name) {
    if (pk == nullptr) {
        return kNoField;
    }
    const int f = pk->format_id + 1;
    if (Literal || site.name == name) {
        const int c = site.codes[f];
        if (c >= 0) {
            return c;
        }
        if (c == kNoField) {
            return kNoField;
        }
    }
    return fill_site(site, f, Type, name);
}


template <bool Literal = false>
inline int nfd_set(FieldSite& site, Packet* pk, const char* field, int value) {
    const int c = field_index<kTypeInt, Literal>(site, pk, field);
    if (c >= 0) {
        pk->fields[c].i = value;
        mark(pk, c);
        return OPC_COMPCODE_SUCCESS;
    }
    return prim_pk_nfd_set_call(pk, field, value);
}

template <bool Literal = false>
inline int nfd_set(FieldSite& site, Packet* pk, const char* field, double value) {
    const int c = field_index<kTypeDouble, Literal>(site, pk, field);
    if (c >= 0) {
        pk->fields[c].d = value;
        mark(pk, c);
        return OPC_COMPCODE_SUCCESS;
    }
    return prim_pk_nfd_set_call(pk, field, value);
}

// Nesting into an empty packet field is inline; replacing a held packet and every refusal are not.
template <bool Literal = false>
inline int nfd_set(FieldSite& site, Packet* pk, const char* field, Packet* value) {
    const int c = field_index<kTypePacket, Literal>(site, pk, field);
    if (c >= 0 && value != nullptr && value != pk && value->state == kv::detail::PacketState::Owned &&
        !is_set(pk, c)) {
        value->state = kv::detail::PacketState::Held;
        pk->fields[c].pk = value;
        mark(pk, c);
        return OPC_COMPCODE_SUCCESS;
    }
    return prim_pk_nfd_set_call(pk, field, value);
}

// Setting a record into an empty structure field is inline (the copy procedure is the model's);
// replacing a held record is not.
template <bool Literal = false>
inline int nfd_set(FieldSite& site, Packet* pk, const char* field, const void* record,
                   PrgCopyProc copy_proc, PrgFreeProc free_proc, std::size_t record_size) {
    const int c = field_index<kTypeStruct, Literal>(site, pk, field);
    if (c >= 0 && !is_set(pk, c)) {
        FieldSlot* f = &pk->fields[c];
        f->rec = copy_proc != nullptr ? copy_proc(record, record_size) : const_cast<void*>(record);
        f->free_proc = free_proc;
        mark(pk, c);
        return OPC_COMPCODE_SUCCESS;
    }
    return prim_pk_nfd_set_call(pk, field, record, copy_proc, free_proc, record_size);
}

template <bool Literal = false>
inline int nfd_get(FieldSite& site, Packet* pk, const char* field, int* value) {
    const int c = field_index<kTypeInt, Literal>(site, pk, field);
    if (c >= 0 && value != nullptr && is_set(pk, c)) {
        *value = static_cast<int>(pk->fields[c].i);
        return OPC_COMPCODE_SUCCESS;
    }
    return prim_pk_nfd_get_call(pk, field, value);
}

template <bool Literal = false>
inline int nfd_get(FieldSite& site, Packet* pk, const char* field, double* value) {
    const int c = field_index<kTypeDouble, Literal>(site, pk, field);
    if (c >= 0 && value != nullptr && is_set(pk, c)) {
        *value = pk->fields[c].d;
        return OPC_COMPCODE_SUCCESS;
    }
    return prim_pk_nfd_get_call(pk, field, value);
}

template <bool Literal = false>
inline int nfd_get(FieldSite& site, Packet* pk, const char* field, Packet** value) {
    const int c = field_index<kTypePacket, Literal>(site, pk, field);
    if (c >= 0 && value != nullptr && is_set(pk, c)) {
        FieldSlot* f = &pk->fields[c];
        if (f->pk != nullptr) {
            *value = f->pk;
            f->pk->state = kv::detail::PacketState::Owned;
            f->pk = nullptr;
            unmark(pk, c);
            return OPC_COMPCODE_SUCCESS;
        }
    }
    return prim_pk_nfd_get_call(pk, field, value);
}

template <bool Literal = false>
inline int nfd_get(FieldSite& site, Packet* pk, const char* field, void** record) {
    const int c = field_index<kTypeStruct, Literal>(site, pk, field);
    if (c >= 0 && record != nullptr && is_set(pk, c)) {
        FieldSlot* f = &pk->fields[c];
        *record = f->rec;
        f->rec = nullptr;
        f->free_proc = nullptr;
        unmark(pk, c);
        return OPC_COMPCODE_SUCCESS;
    }
    return prim_pk_nfd_get_call(pk, field, record);
}

// What one call site of prim_pk_create_fmt remembers: the name it was last called with and its
// format id (-1: no format), once the kernel's name cache knows the name.
struct FormatSite {
    const char* name = nullptr;
    std::int8_t id = kUnresolved;
};

[[gnu::noinline]] inline void fill_format_site(FormatSite& site, const char* name) {
    const NameTable& t = kv_invocation->name_table;
    const NameSlot& s = t.slots[name_slot(t, name)];
    if (name != nullptr && s.name == name && s.format != kUnresolved) {
        site.name = name;
        site.id = s.format;
    }
}

// The next free packet, fetched for writing while the one just taken is filled: in a large
// network the free packets were last touched long ago, and the next create would wait for it.
// Prefetching never faults, so an empty list (null) needs no test.
inline void prefetch_packet(const Packet* pk) {
    __builtin_prefetch(pk, 1);
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(pk) + 64), 1);
}

// The call when the site's format is not known yet or the free list is empty; a literal's site
// is filled here, once the kernel's name cache knows its name.
[[gnu::noinline]] inline Packet* create_fmt_slow(FormatSite& site, const char* name) {
    if (site.id == kUnresolved) {
        fill_format_site(site, name);
    }
    return prim_pk_create_fmt_call(name);
}

template <bool Literal = false>
inline Packet* create_fmt(FormatSite& site, const char* name) {
    if (!Literal && site.name != name) {
        fill_format_site(site, name);
    }
    Invocation* inv = kv_invocation;
    PacketFreeList* list = inv->packets;
    if ((!Literal && site.name != name) || site.id < 0 || list == nullptr ||
        list->free == nullptr) {
        return Literal ? create_fmt_slow(site, name) : prim_pk_create_fmt_call(name);
    }
    Packet* pk = list->free;
    list->free = *reinterpret_cast<Packet**>(pk);
    prefetch_packet(list->free);
    Packet* h = pk;
    h->format = static_cast<const kv::detail::PacketFormat*>(inv->formats[site.id]);
    h->format_id = site.id;
    h->bulk_bits = 0;
    h->state = kv::detail::PacketState::Owned;
    h->set_mask = 0;
    h->send_time = 0.0;
    h->from_node = -1;
    ++list->live;
    return pk;
}

}  // namespace kv_inline

// Always inline: a model destroys the packets it receives on every arrival, and the optimiser
// would otherwise weigh that against the plug-in's other uses of it.
[[gnu::always_inline]] inline void prim_pk_destroy(Packet* pk) {
    kv_inline::Invocation* inv = kv_invocation;
    kv_inline::PacketFreeList* list = inv->packets;
    if (pk == nullptr || list == nullptr) {
        prim_pk_destroy_call(pk);
        return;
    }
    Packet* h = pk;
    if (h->state != kv::detail::PacketState::Owned ||
        (h->set_mask & inv->owning_fields[h->format_id + 1]) != 0) {
        prim_pk_destroy_call(pk);
        return;
    }
    h->state = kv::detail::PacketState::Free;
    h->format_id = -1;
    h->set_mask = 0;
    *reinterpret_cast<Packet**>(pk) = list->free;
    list->free = pk;
    --list->live;
}

// Each use is its own call site; a name written as one string literal (kLit) can only ever be
// that text, so such a site trusts what it remembers without comparing the name's address.
#define prim_pk_create_fmt(format_name)                                                        \
    ([&]() -> Packet* {                                                                        \
        static constinit kv_inline::FormatSite kv_site;                                        \
        constexpr bool kLit = kv_inline::is_string_literal(#format_name);                      \
        return kv_inline::create_fmt<kLit>(kv_site, (format_name));                            \
    }())

// prim_pk_nfd_set(pk, field, value) and prim_pk_nfd_get(pk, field, &value), with the arguments
// and results of the *_call operations above: each use is its own call site, which remembers the
// field its literal name resolved to.
#define prim_pk_nfd_set(pk, field, ...)                                                        \
    ([&]() -> int {                                                                            \
        static constinit kv_inline::FieldSite kv_site;                                         \
        constexpr bool kLit = kv_inline::is_string_literal(#field);                            \
        return kv_inline::nfd_set<kLit>(kv_site, (pk), (field), __VA_ARGS__);                  \
    }())
#define prim_pk_nfd_get(pk, field, value)                                                      \
    ([&]() -> int {                                                                            \
        static constinit kv_inline::FieldSite kv_site;                                         \
        constexpr bool kLit = kv_inline::is_string_literal(#field);                            \
        return kv_inline::nfd_get<kLit>(kv_site, (pk), (field), (value));                      \
    }())
