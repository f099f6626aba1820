// The packet operations of frame/kernel_ops.h: create, fields, size, send and destroy.
#include <algorithm>
#include <cstring>

#include "kernel/kernel_ops_support.h"

using kv::detail::FieldSlot;
using kv::detail::FieldType;
using kv::detail::Kernel;
using kv::detail::PacketState;
using kv::detail::K;
using kv::detail::refuse;

namespace {

// Releases the record a structure field holds, then holds a copy of the new one.
void hold_record(Packet* pk, FieldSlot& f, const void* record, PrgCopyProc copy_proc,
                 PrgFreeProc free_proc, std::size_t record_size) {
    if (kv::detail::field_is_set(pk, &f) && f.rec != nullptr && f.free_proc != nullptr) {
        f.free_proc(f.rec);
    }
    kv_inline::unmark(pk, static_cast<int>(&f - pk->fields));
    f.rec = copy_proc != nullptr ? copy_proc(record, record_size) : const_cast<void*>(record);
    f.free_proc = free_proc;
    kv_inline::mark(pk, static_cast<int>(&f - pk->fields));
}

}  // namespace

// ---- Packets ------------------------------------------------------------------------------------

namespace {

// prim_pk_create_fmt for a name the cache does not know yet, or when the pool needs a chunk.
[[gnu::noinline]] Packet* create_fmt_slow(Kernel* k, const char* format_name) {
    const kv::detail::PacketFormat* f = k->names.format(format_name);
    return f != nullptr ? k->pool.create(f, 0) : nullptr;
}

}  // namespace

Packet* prim_pk_create_fmt_call(const char* format_name) {
    Kernel* k = K();
    if (k == nullptr || format_name == nullptr) {
        return nullptr;
    }
    const int id = k->names.cached_format(format_name);
    if (id == kv::detail::NameCache::kMiss || !k->pool.has_free()) {
        return create_fmt_slow(k, format_name);
    }
    return id >= 0 ? k->pool.create(&k->packet_formats.by_id(id), 0) : nullptr;
}

Packet* prim_pk_create(std::int64_t size_bits) {
    Kernel* k = K();
    if (k == nullptr || size_bits < 0) {
        return nullptr;
    }
    return k->pool.create(nullptr, size_bits);
}

// Each named field operation: a fast path for a name the cache knows (no call, so no frame),
// and the same operation behind a call for the first use of a name or any other name.
// X_at(pk, i, ...) does the operation on field index i (-1: no such field) of a packet that
// field_index found live and formatted.
namespace {

// The field index of the name when the cache knows it; -1 (no field) for a packet that is null,
// unformatted or free; kMiss otherwise.
[[gnu::always_inline]] inline int field_index(const Packet* pk, const char* field) {
    if (pk == nullptr || pk->format == nullptr || pk->state == PacketState::Free) {
        return -1;
    }
    Kernel* k = K();
    return k != nullptr ? k->names.cached_field(*pk->format, field) : kv::detail::NameCache::kMiss;
}

// The index of a name field_index did not know (the packet is live and formatted).
[[gnu::noinline]] int field_index_slow(const Packet* pk, const char* field) {
    Kernel* k = K();
    return k != nullptr ? k->names.field(*pk->format, field)
                        : kv::detail::resolve_field(*pk->format, field);
}

using kv_inline::is_set;
// Sets or clears the bit of field i.
[[gnu::always_inline]] inline void mark(Packet* pk, int i, bool set) {
    set ? kv_inline::mark(pk, i) : kv_inline::unmark(pk, i);
}
[[gnu::always_inline]] inline FieldType type_at(const Packet* pk, int i) {
    return pk->format->fields[i].type;
}

[[gnu::always_inline]] inline int set_int_at(Packet* pk, int i, int value) {
    if (i < 0) {
        return OPC_COMPCODE_FAILURE;
    }
    const FieldType type = type_at(pk, i);
    if (type == FieldType::Int) {
        pk->fields[i].i = value;
    } else if (type == FieldType::Double) {
        pk->fields[i].d = value;
    } else {
        return OPC_COMPCODE_FAILURE;
    }
    mark(pk, i, true);
    return OPC_COMPCODE_SUCCESS;
}

[[gnu::always_inline]] inline int set_double_at(Packet* pk, int i, double value) {
    if (i < 0 || type_at(pk, i) != FieldType::Double) {
        return OPC_COMPCODE_FAILURE;
    }
    pk->fields[i].d = value;
    mark(pk, i, true);
    return OPC_COMPCODE_SUCCESS;
}

[[gnu::always_inline]] inline int set_packet_at(Packet* pk, int i, Packet* value) {
    if (i < 0 || type_at(pk, i) != FieldType::Packet || value == nullptr || value == pk) {
        return OPC_COMPCODE_FAILURE;
    }
    if (value->state != PacketState::Owned) {
        refuse("prim_pk_nfd_set", "the packet to nest is not the caller's (sent, nested or freed)");
        return OPC_COMPCODE_FAILURE;
    }
    FieldSlot& f = pk->fields[i];
    if (is_set(pk, i) && f.pk != nullptr) {
        K()->pool.destroy(f.pk);
    }
    value->state = PacketState::Held;
    f.pk = value;
    mark(pk, i, true);
    return OPC_COMPCODE_SUCCESS;
}

[[gnu::always_inline]] inline int set_record_at(Packet* pk, int i, const void* record,
                                                PrgCopyProc copy_proc, PrgFreeProc free_proc,
                                                std::size_t record_size) {
    if (i < 0 || type_at(pk, i) != FieldType::Struct) {
        return OPC_COMPCODE_FAILURE;
    }
    hold_record(pk, pk->fields[i], record, copy_proc, free_proc, record_size);
    return OPC_COMPCODE_SUCCESS;
}

[[gnu::always_inline]] inline int get_int_at(Packet* pk, int i, int* value) {
    if (i < 0 || type_at(pk, i) != FieldType::Int || value == nullptr || !is_set(pk, i)) {
        return OPC_COMPCODE_FAILURE;
    }
    *value = static_cast<int>(pk->fields[i].i);
    return OPC_COMPCODE_SUCCESS;
}

[[gnu::always_inline]] inline int get_double_at(Packet* pk, int i, double* value) {
    if (i < 0 || value == nullptr || !is_set(pk, i)) {
        return OPC_COMPCODE_FAILURE;
    }
    const FieldType type = type_at(pk, i);
    if (type == FieldType::Double) {
        *value = pk->fields[i].d;
    } else if (type == FieldType::Int) {
        *value = static_cast<double>(pk->fields[i].i);
    } else {
        return OPC_COMPCODE_FAILURE;
    }
    return OPC_COMPCODE_SUCCESS;
}

[[gnu::always_inline]] inline int get_packet_at(Packet* pk, int i, Packet** value) {
    if (i < 0 || type_at(pk, i) != FieldType::Packet || value == nullptr || !is_set(pk, i) ||
        pk->fields[i].pk == nullptr) {
        return OPC_COMPCODE_FAILURE;
    }
    FieldSlot& f = pk->fields[i];
    *value = f.pk;
    f.pk->state = PacketState::Owned;
    f.pk = nullptr;
    mark(pk, i, false);
    return OPC_COMPCODE_SUCCESS;
}

[[gnu::always_inline]] inline int get_record_at(Packet* pk, int i, void** record) {
    if (i < 0 || type_at(pk, i) != FieldType::Struct || record == nullptr || !is_set(pk, i)) {
        return OPC_COMPCODE_FAILURE;
    }
    FieldSlot& f = pk->fields[i];
    *record = f.rec;
    f.rec = nullptr;
    f.free_proc = nullptr;
    mark(pk, i, false);
    return OPC_COMPCODE_SUCCESS;
}

[[gnu::noinline]] int set_int_slow(Packet* pk, const char* field, int value) {
    return set_int_at(pk, field_index_slow(pk, field), value);
}
[[gnu::noinline]] int set_double_slow(Packet* pk, const char* field, double value) {
    return set_double_at(pk, field_index_slow(pk, field), value);
}
[[gnu::noinline]] int set_packet_slow(Packet* pk, const char* field, Packet* value) {
    return set_packet_at(pk, field_index_slow(pk, field), value);
}
[[gnu::noinline]] int set_record_slow(Packet* pk, const char* field, const void* record,
                                      PrgCopyProc copy_proc, PrgFreeProc free_proc,
                                      std::size_t record_size) {
    return set_record_at(pk, field_index_slow(pk, field), record, copy_proc, free_proc,
                         record_size);
}
[[gnu::noinline]] int get_int_slow(Packet* pk, const char* field, int* value) {
    return get_int_at(pk, field_index_slow(pk, field), value);
}
[[gnu::noinline]] int get_double_slow(Packet* pk, const char* field, double* value) {
    return get_double_at(pk, field_index_slow(pk, field), value);
}
[[gnu::noinline]] int get_packet_slow(Packet* pk, const char* field, Packet** value) {
    return get_packet_at(pk, field_index_slow(pk, field), value);
}
[[gnu::noinline]] int get_record_slow(Packet* pk, const char* field, void** record) {
    return get_record_at(pk, field_index_slow(pk, field), record);
}

}  // namespace

int prim_pk_nfd_set_call(Packet* pk, const char* field, int value) {
    const int i = field_index(pk, field);
    return i != kv::detail::NameCache::kMiss ? set_int_at(pk, i, value)
                                             : set_int_slow(pk, field, value);
}

int prim_pk_nfd_set_call(Packet* pk, const char* field, double value) {
    const int i = field_index(pk, field);
    return i != kv::detail::NameCache::kMiss ? set_double_at(pk, i, value)
                                             : set_double_slow(pk, field, value);
}

int prim_pk_nfd_set_call(Packet* pk, const char* field, Packet* value) {
    const int i = field_index(pk, field);
    return i != kv::detail::NameCache::kMiss ? set_packet_at(pk, i, value)
                                             : set_packet_slow(pk, field, value);
}

int prim_pk_nfd_set_call(Packet* pk, const char* field, const void* record, PrgCopyProc copy_proc,
                    PrgFreeProc free_proc, std::size_t record_size) {
    const int i = field_index(pk, field);
    return i != kv::detail::NameCache::kMiss
               ? set_record_at(pk, i, record, copy_proc, free_proc, record_size)
               : set_record_slow(pk, field, record, copy_proc, free_proc, record_size);
}

int prim_pk_nfd_get_call(Packet* pk, const char* field, int* value) {
    const int i = field_index(pk, field);
    return i != kv::detail::NameCache::kMiss ? get_int_at(pk, i, value)
                                             : get_int_slow(pk, field, value);
}

int prim_pk_nfd_get_call(Packet* pk, const char* field, double* value) {
    const int i = field_index(pk, field);
    return i != kv::detail::NameCache::kMiss ? get_double_at(pk, i, value)
                                             : get_double_slow(pk, field, value);
}

int prim_pk_nfd_get_call(Packet* pk, const char* field, Packet** value) {
    const int i = field_index(pk, field);
    return i != kv::detail::NameCache::kMiss ? get_packet_at(pk, i, value)
                                             : get_packet_slow(pk, field, value);
}

int prim_pk_nfd_get_call(Packet* pk, const char* field, void** record) {
    const int i = field_index(pk, field);
    return i != kv::detail::NameCache::kMiss ? get_record_at(pk, i, record)
                                             : get_record_slow(pk, field, record);
}

int prim_pk_fd_set(Packet* pk, int index, int type, const void* record, std::int64_t size_bits,
                   PrgCopyProc copy_proc, PrgFreeProc free_proc, std::size_t record_size) {
    (void)size_bits;  // carried inside the unformatted packet's own size
    if (pk == nullptr || pk->format != nullptr || pk->state == PacketState::Free || index < 0 ||
        index >= static_cast<int>(kv::detail::kMaxFields) || type != OPC_FIELD_TYPE_STRUCT) {
        return OPC_COMPCODE_FAILURE;
    }
    hold_record(pk, pk->fields[index], record, copy_proc, free_proc, record_size);
    return OPC_COMPCODE_SUCCESS;
}

int prim_pk_fd_get(Packet* pk, int index, void** record) {
    if (record == nullptr) {
        return OPC_COMPCODE_FAILURE;
    }
    *record = nullptr;
    if (pk == nullptr || pk->format != nullptr || pk->state == PacketState::Free || index < 0 ||
        index >= static_cast<int>(kv::detail::kMaxFields)) {
        return OPC_COMPCODE_FAILURE;
    }
    FieldSlot& f = pk->fields[index];
    if (!kv::detail::field_is_set(pk, &f) || f.rec == nullptr) {
        return OPC_COMPCODE_FAILURE;
    }
    *record = f.rec;
    f.rec = nullptr;
    f.free_proc = nullptr;
    kv_inline::unmark(pk, static_cast<int>(&f - pk->fields));
    return OPC_COMPCODE_SUCCESS;
}

int prim_pk_format_call(Packet* pk, char* buf, std::size_t size) {
    if (buf == nullptr || size == 0) {
        return OPC_COMPCODE_FAILURE;
    }
    buf[0] = '\0';
    if (pk == nullptr || pk->state == PacketState::Free) {
        return OPC_COMPCODE_FAILURE;
    }
    const std::string_view name = pk->format != nullptr ? pk->format->name : "NONE";
    const std::size_t n = std::min(name.size(), size - 1);
    std::memcpy(buf, name.data(), n);
    buf[n] = '\0';
    return OPC_COMPCODE_SUCCESS;
}

std::int64_t prim_pk_total_size_get(Packet* pk) {
    return kv::detail::packet_total_bits(pk);
}

void prim_pk_send(Packet* pk, int out_strm) {
    Kernel* k = K();
    if (k == nullptr || pk == nullptr) {
        return;
    }
    if (pk->state != PacketState::Owned) {
        refuse("prim_pk_send", "the packet is not the caller's (already sent, nested or freed)");
        return;
    }
    pk->state = PacketState::Kernel;
    pk->send_time = k->invocation.now;
    pk->from_node = k->cur_proc;
    k->on_send(pk, out_strm);
}

void prim_pk_destroy_call(Packet* pk) {
    Kernel* k = K();
    if (k == nullptr || pk == nullptr) {
        return;
    }
    if (pk->state != PacketState::Owned) {
        refuse("prim_pk_destroy", pk->state == PacketState::Free
                                      ? "the packet was already destroyed"
                                      : "the packet is not the caller's (sent or nested)");
        return;
    }
    k->pool.destroy(pk);
}
