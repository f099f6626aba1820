// The kernel operations of frame/kernel_ops.h, acting on the current kernel and process.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "frame/kernel_ops.h"
#include "kernel/kernel_core.h"

using kv::detail::FieldSlot;
using kv::detail::FieldType;
using kv::detail::Kernel;
using kv::detail::PacketState;

namespace {

// Null when no kernel is current, so callers test the result. Without one, prim_pk_create returns
// null and refuse stays silent, while prim_wall_clock and prim_prg_mem_alloc fall back to the
// system time and the orphan tracker.
Kernel* K() {
    return Kernel::current();
}

// Null when cur_proc lies outside k->procs: with 3 processes, 0 to 2 are accepted, while -1 and 3
// give null.
kv::detail::Process* current_process() {
    Kernel* k = K();
    if (k == nullptr || k->cur_proc < 0 || k->cur_proc >= static_cast<int>(k->procs.size())) {
        return nullptr;
    }
    return &k->procs[k->cur_proc];
}

// Counts and reports a call that breaks an ownership rule. It neither throws nor stops the
// invocation, so the caller must still return by itself.
void refuse(const char* operation, const char* why) {
    Kernel* k = K();
    if (k == nullptr) {
        return;
    }
    ++k->refused_operations;
    k->report(std::string("kestrelvox: ") + k->where() + ": " + operation + ": " + why);
}

// Releases the record a structure field holds, then holds a copy of the new one.
void hold_record(Packet* pk, FieldSlot& f, const void* record, PrgCopyProc copy_proc,
                 PrgFreeProc free_proc, std::size_t record_size) {
    // The set bit decides whether f.rec is a held record; content left in an unset slot is not
    // released.
    if (kv::detail::field_is_set(pk, &f) && f.rec != nullptr && f.free_proc != nullptr) {
        f.free_proc(f.rec);
    }
    // The bit is cleared before copy_proc runs, so a copy that leaves by an exception finds the
    // field unset instead of pointing at the released record. The index is the slot's distance
    // from pk->fields, so f must be an element of that array.
    kv_inline::unmark(pk, static_cast<int>(&f - pk->fields));
    // Without a copy_proc the field keeps the caller's own pointer, and a non-null free_proc will
    // be called on that very record.
    f.rec = copy_proc != nullptr ? copy_proc(record, record_size) : const_cast<void*>(record);
    f.free_proc = free_proc;
    kv_inline::mark(pk, static_cast<int>(&f - pk->fields));
}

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
        // An integer outside the range of int fails instead of being cut down: with a 32-bit int,
        // 2147483647 is read, 2147483648 is not, and *value keeps its old content.
        if (*i < std::numeric_limits<int>::min() || *i > std::numeric_limits<int>::max()) {
            return OPC_COMPCODE_FAILURE;
        }
        *value = static_cast<int>(*i);
        return OPC_COMPCODE_SUCCESS;
    }
    // 2.0 gives 2, while 2.5 fails because trunc changes it. The range test precedes the cast
    // because casting a double beyond the range of int is undefined.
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

// Wider than the int read: integers are converted and a stored double is passed on as it is,
// fraction included. Integers beyond 2^53 may be rounded.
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

// Copies a string attribute, or the decimal digits of an integer one. A double fails, and so does
// text that does not fit; the buffer is then left unwritten.
int read_attr(const kv::AttrMap& attrs, const char* name, char* text, std::size_t capacity) {
    if (name == nullptr || text == nullptr || capacity == 0) {
        return OPC_COMPCODE_FAILURE;
    }
    const auto it = attrs.find(std::string_view(name));
    if (it == attrs.end()) {
        return OPC_COMPCODE_FAILURE;
    }
    // Declared outside the branches because value may point into it until the memcpy. The longest
    // std::int64_t, -9223372036854775808, takes 20 characters, so to_chars has room enough.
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
    // One byte is kept for the NUL: with capacity 4, "123" fits and "1234" fails. capacity is at
    // least 1 here, so the subtraction cannot wrap.
    if (value.size() > capacity - 1) {
        return OPC_COMPCODE_FAILURE;
    }
    std::memcpy(text, value.data(), value.size());
    text[value.size()] = '\0';
    return OPC_COMPCODE_SUCCESS;
}

// An Objid is an index into k->procs, the same number prim_id_self returns. A negative id, as when
// no kernel is current, gives null and so makes the attribute calls fail.
const kv::AttrMap* node_attributes(Objid obj) {
    Kernel* k = K();
    if (k == nullptr || obj < 0 || obj >= static_cast<int>(k->procs.size())) {
        return nullptr;
    }
    return &k->procs[obj].attributes;
}

// Gate for the trace hooks at the end: nothing is written unless the kernel is tracing. The place
// is added here, so hooks pass the event text alone.
void trace_out(const std::string& body) {
    Kernel* k = K();
    if (k == nullptr || !k->tracing) {
        return;
    }
    k->trace(k->where() + ": " + body);
}

}  // namespace

// ---- State blocks -------------------------------------------------------------------------------

VosT_Obtype Vos_Define_Object_Prstate(const char* type_name, std::size_t block_size) {
    Kernel* k = K();
    if (k == nullptr) {
        return nullptr;
    }
    // Each record has its own heap allocation, so the pointer handed out stays valid when obtypes
    // grows. A repeated type name is not looked up; it gets another record.
    k->obtypes.push_back(std::make_unique<VosObtypeRec>(
        VosObtypeRec{type_name != nullptr ? type_name : "", block_size}));
    return k->obtypes.back().get();
}

// The type contributes just its block size. The memory is ordinary tracked memory, to be given
// back through Vos_Poolmem_Dealloc or prim_prg_mem_free.
VosT_Address Vos_Alloc_Object(VosT_Obtype type) {
    if (type == nullptr) {
        return nullptr;
    }
    return prim_prg_mem_alloc(type->size);
}

void Vos_Poolmem_Dealloc(VosT_Address block) {
    prim_prg_mem_free(block);
}

// ---- Packets ------------------------------------------------------------------------------------

namespace {

// prim_pk_create_fmt for a name the cache does not know yet, or when the pool needs a chunk.
[[gnu::noinline]] Packet* create_fmt_slow(Kernel* k, const char* format_name) {
    // A name that resolves to no format gives null, and no packet is taken from the pool.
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
    // kMiss means the name must be looked up, 0 or more indexes packet_formats, and another
    // negative id is a name known to have no format, which gives null. An empty pool also takes
    // the slow path, whatever the id.
    if (id == kv::detail::NameCache::kMiss || !k->pool.has_free()) {
        return create_fmt_slow(k, format_name);
    }
    return id >= 0 ? k->pool.create(&k->packet_formats.by_id(id), 0) : nullptr;
}

// The null format marks the packet as unformatted: the named field calls fail on it, and
// prim_pk_fd_set and prim_pk_fd_get accept it. Zero bits is allowed.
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
    // -1 is a final answer, kMiss a request to look further. Answering -1 here keeps such packets
    // off the slow path, which dereferences pk->format without a test.
    if (pk == nullptr || pk->format == nullptr || pk->state == PacketState::Free) {
        return -1;
    }
    Kernel* k = K();
    // With no kernel there is no cache, so kMiss leads to field_index_slow, which then resolves
    // the name from the format itself.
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
// i must already be a field of the format, so the _at operations test for a negative i before
// calling this.
[[gnu::always_inline]] inline FieldType type_at(const Packet* pk, int i) {
    return pk->format->fields[i].type;
}

// An int may also go into a Double field, where 3 is stored as 3.0. The union-like choice of i or
// d must follow the declared type because the getters read by that type.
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

// Stricter than the int version: an Int field refuses a double, even 3.0, so no fraction is
// dropped silently.
[[gnu::always_inline]] inline int set_double_at(Packet* pk, int i, double value) {
    if (i < 0 || type_at(pk, i) != FieldType::Double) {
        return OPC_COMPCODE_FAILURE;
    }
    pk->fields[i].d = value;
    mark(pk, i, true);
    return OPC_COMPCODE_SUCCESS;
}

// On success the outer packet takes over value, which becomes Held; sending or destroying it is
// then refused until a get takes it out again. A packet cannot be nested directly in itself.
[[gnu::always_inline]] inline int set_packet_at(Packet* pk, int i, Packet* value) {
    if (i < 0 || type_at(pk, i) != FieldType::Packet || value == nullptr || value == pk) {
        return OPC_COMPCODE_FAILURE;
    }
    // Tested before the old content is destroyed. Setting the packet this field already holds is
    // thus refused, as it is Held, instead of destroying it and storing a dead pointer.
    if (value->state != PacketState::Owned) {
        refuse("prim_pk_nfd_set", "the packet to nest is not the caller's (sent, nested or freed)");
        return OPC_COMPCODE_FAILURE;
    }
    FieldSlot& f = pk->fields[i];
    // The packet being replaced belongs to this field, so it must go back to the pool here or it
    // would be lost.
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

// A Double field fails here even if set_int_at filled it: after setting 3 there, the value must be
// read as a double. An unset field fails and leaves *value alone.
[[gnu::always_inline]] inline int get_int_at(Packet* pk, int i, int* value) {
    if (i < 0 || type_at(pk, i) != FieldType::Int || value == nullptr || !is_set(pk, i)) {
        return OPC_COMPCODE_FAILURE;
    }
    *value = static_cast<int>(pk->fields[i].i);
    return OPC_COMPCODE_SUCCESS;
}

// Accepts both numeric types, so an Int field holding 3 reads as 3.0.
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

// Moves ownership to the caller: the packet is Owned again, so it may be sent, destroyed or nested
// elsewhere. The field is emptied, and a second get fails.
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

// Hands the record over and empties the field. A null record that was set comes back as null with
// success, whereas prim_pk_fd_get fails on one.
[[gnu::always_inline]] inline int get_record_at(Packet* pk, int i, void** record) {
    if (i < 0 || type_at(pk, i) != FieldType::Struct || record == nullptr || !is_set(pk, i)) {
        return OPC_COMPCODE_FAILURE;
    }
    FieldSlot& f = pk->fields[i];
    *record = f.rec;
    f.rec = nullptr;
    // free_proc goes with the record, so the caller must release it and the packet no longer can.
    f.free_proc = nullptr;
    mark(pk, i, false);
    return OPC_COMPCODE_SUCCESS;
}

// The slow versions differ from the fast path in the lookup alone, so a rule changed in an _at
// operation holds for both. Call them just after field_index returned kMiss for a packet that is
// live and formatted.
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

// -1 is not kMiss, so a null, free or unformatted packet goes straight to set_int_at, which fails
// at once.
int prim_pk_nfd_set_call(Packet* pk, const char* field, int value) {
    const int i = field_index(pk, field);
    return i != kv::detail::NameCache::kMiss ? set_int_at(pk, i, value)
                                             : set_int_slow(pk, field, value);
}

// The argument type picks the overload: 1.0 comes here and fails on an Int field, while 1 takes
// the int overload and works on both numeric types.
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

// With a copy_proc the field holds its result and the caller keeps record. Without one it holds
// record itself, which must then stay valid as long as the field refers to it.
int prim_pk_nfd_set_call(Packet* pk, const char* field, const void* record, PrgCopyProc copy_proc,
                    PrgFreeProc free_proc, std::size_t record_size) {
    const int i = field_index(pk, field);
    return i != kv::detail::NameCache::kMiss
               ? set_record_at(pk, i, record, copy_proc, free_proc, record_size)
               : set_record_slow(pk, field, record, copy_proc, free_proc, record_size);
}

// Reading a number leaves the field set, so it can be repeated, unlike the packet and record
// overloads, which empty the field.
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

// The free_proc is not handed back, so the caller has to know how the record is released.
int prim_pk_nfd_get_call(Packet* pk, const char* field, void** record) {
    const int i = field_index(pk, field);
    return i != kv::detail::NameCache::kMiss ? get_record_at(pk, i, record)
                                             : get_record_slow(pk, field, record);
}

int prim_pk_fd_set(Packet* pk, int index, int type, const void* record, std::int64_t size_bits,
                   PrgCopyProc copy_proc, PrgFreeProc free_proc, std::size_t record_size) {
    (void)size_bits;  // carried inside the unformatted packet's own size
    // Fields of an unformatted packet are numbered from 0 to kMaxFields - 1 and have no declared
    // type, so the type argument is checked instead. A formatted packet fails here and is reached
    // by name.
    if (pk == nullptr || pk->format != nullptr || pk->state == PacketState::Free || index < 0 ||
        index >= static_cast<int>(kv::detail::kMaxFields) || type != OPC_FIELD_TYPE_STRUCT) {
        return OPC_COMPCODE_FAILURE;
    }
    hold_record(pk, pk->fields[index], record, copy_proc, free_proc, record_size);
    return OPC_COMPCODE_SUCCESS;
}

// Given a usable pointer, a failure leaves *record null, whereas the named get leaves it
// unchanged. Success moves the record out, so a second get fails.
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
    // Emptied first, so buf is a valid string even when the packet turns out to be null or free.
    buf[0] = '\0';
    if (pk == nullptr || pk->state == PacketState::Free) {
        return OPC_COMPCODE_FAILURE;
    }
    const std::string_view name = pk->format != nullptr ? pk->format->name : "NONE";
    // A long name is cut to leave room for the NUL, and the call still succeeds: with size 3,
    // "NONE" becomes "NO".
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
    // Sending requires Owned and leaves the packet in state Kernel, so a second send is refused
    // and does not reach on_send.
    if (pk->state != PacketState::Owned) {
        refuse("prim_pk_send", "the packet is not the caller's (already sent, nested or freed)");
        return;
    }
    // State, time and sender are written before on_send, so they are in place when it receives the
    // packet.
    pk->state = PacketState::Kernel;
    pk->send_time = k->now;
    pk->from_node = k->cur_proc;
    k->on_send(pk, out_strm);
}

void prim_pk_destroy_call(Packet* pk) {
    Kernel* k = K();
    if (k == nullptr || pk == nullptr) {
        return;
    }
    // A Held packet belongs to its outer packet and a Kernel one to the kernel; destroying either
    // here would leave its holder with a dead pointer. A null packet is ignored without a report.
    if (pk->state != PacketState::Owned) {
        refuse("prim_pk_destroy", pk->state == PacketState::Free
                                      ? "the packet was already destroyed"
                                      : "the packet is not the caller's (sent or nested)");
        return;
    }
    k->pool.destroy(pk);
}

// ---- Attributes ---------------------------------------------------------------------------------

Objid prim_id_self() {
    Kernel* k = K();
    return k != nullptr ? k->cur_proc : -1;
}

int prim_id_name(Objid obj, char* text, std::size_t capacity) {
    Kernel* k = K();
    if (text == nullptr || capacity == 0) {
        return OPC_COMPCODE_FAILURE;
    }
    // Cleared before the id is checked, so an unknown id leaves an empty string.
    text[0] = '\0';
    if (k == nullptr || obj < 0 || obj >= static_cast<int>(k->procs.size())) {
        return OPC_COMPCODE_FAILURE;
    }
    const std::string& name = k->procs[static_cast<std::size_t>(obj)].name;
    // Unlike a text attribute, a long name is cut and still succeeds: "node_12" with capacity 5
    // gives "node".
    const std::size_t n = std::min(name.size(), capacity - 1);
    std::memcpy(text, name.data(), n);
    text[n] = '\0';
    return OPC_COMPCODE_SUCCESS;
}

// Tells an absent attribute from one of an unsuitable type; the typed gets return the same failure
// for both.
int prim_ima_obj_attr_exists(Objid obj, const char* name) {
    const kv::AttrMap* a = node_attributes(obj);
    return a != nullptr && name != nullptr && a->find(std::string_view(name)) != a->end() ? 1 : 0;
}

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

// The unnamed first argument is ignored, as simulation attributes live in one map of the kernel.
int prim_ima_sim_attr_exists(int, const char* name) {
    Kernel* k = K();
    return k != nullptr && name != nullptr &&
                   k->sim_attributes.find(std::string_view(name)) != k->sim_attributes.end()
               ? 1
               : 0;
}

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

// ---- Statistics ---------------------------------------------------------------------------------

Stathandle prim_stat_reg(const char* name, int, int) {
    Kernel* k = K();
    kv::detail::Process* p = current_process();
    if (k == nullptr || p == nullptr || name == nullptr) {
        return Stathandle{};
    }
    // Registering a name again in the same process returns the first handle. The search covers
    // this process's statistics alone, so two processes using one name get separate slots.
    for (int s : p->stats) {
        if (k->stat_names[s] == name) {
            return Stathandle{s};
        }
    }
    kv::detail::StatSlot slot;
    slot.node = k->cur_proc;
    k->stats.push_back(slot);
    // push_back may have moved the slots, so the pointer and count kept beside the container are
    // refreshed at once; an old pointer would refer to released memory.
    k->stat_slots = k->stats.data();
    k->stat_count = k->stats.size();
    // stat_names runs parallel to stats: both must grow together for an index to fit both.
    k->stat_names.emplace_back(name);
    const int index = static_cast<int>(k->stats.size()) - 1;
    p->stats.push_back(index);
    return Stathandle{index};
}

void prim_stat_write_call(Stathandle handle, double value) {
    Kernel* k = K();
    if (k == nullptr || handle.index < 0 || handle.index >= static_cast<int>(k->stats.size())) {
        return;
    }
    kv::detail::StatSlot& s = k->stats[handle.index];
    // The first value seeds min and max, so the slot's initial content does not count. Writing 4
    // and then 2 gives min 2, max 4 and last 2.
    if (s.count == 0) {
        s.min = s.max = value;
    } else {
        s.min = std::min(s.min, value);
        s.max = std::max(s.max, value);
    }
    ++s.count;
    s.last = value;
    s.sum += value;
    // Called after the slot is updated, so a handler that reads the statistic sees this value
    // included.
    if (k->stat_writes_seen) {
        k->on_stat_write(handle.index, value);
    }
}

// ---- Time and the end of the simulation ---------------------------------------------------------

std::time_t prim_wall_clock() {
    Kernel* k = K();
    // A clock value set in the kernel replaces the system time.
    if (k != nullptr && k->wall_clock) {
        return *k->wall_clock;
    }
    return std::time(nullptr);
}

void prim_sim_summary_line(const char* line) {
    Kernel* k = K();
    if (k != nullptr && line != nullptr) {
        k->summary_lines.emplace_back(line);
    }
}

int prim_intrpt_schedule_self(double time, int code) {
    Kernel* k = K();
    // Needs a running process and a finite time no earlier than now. A time equal to now is
    // accepted; NaN is caught by isfinite, as its comparison with now would be false.
    if (k == nullptr || k->cur_proc < 0 || !std::isfinite(time) || time < k->now) {
        return OPC_COMPCODE_FAILURE;
    }
    return k->on_schedule_self(time, code) ? OPC_COMPCODE_SUCCESS : OPC_COMPCODE_FAILURE;
}

int prim_intrpt_code() {
    Kernel* k = K();
    // 0 stands for any other kind of interrupt, so it cannot be told from a self interrupt
    // scheduled with code 0.
    return k != nullptr && k->cur_type == OPC_INTRPT_SELF ? k->cur_code : 0;
}

void prim_sim_end(const char* line1, const char* line2, const char* line3, const char* line4) {
    Kernel* k = K();
    if (k == nullptr) {
        return;
    }
    // The first null ends the list: ("a", null, "b", null) records "a" alone. With no lines at all
    // the simulation still ends.
    for (const char* line : {line1, line2, line3, line4}) {
        if (line == nullptr) {
            break;
        }
        k->end_lines.push_back(kv::detail::KernelEndLine{k->now, k->cur_proc, line});
    }
    // Just a flag: unlike sim_pro_err_livelock, this returns to the caller, whose code goes on
    // running.
    k->ended = true;
}

// ---- Lists --------------------------------------------------------------------------------------

PrgList* prim_prg_list_create() {
    Kernel* k = K();
    if (k == nullptr) {
        return nullptr;
    }
    // k->lists is the sentinel of a circular chain of the kernel's lists. The new list goes in
    // just before it, at the end of the chain, and prim_prg_list_destroy takes it out.
    auto* l = new PrgList{k->lists.prev, &k->lists, {}};
    k->lists.prev->next = l;
    k->lists.prev = l;
    return l;
}

int prim_prg_list_size(PrgList* list) {
    return list != nullptr ? static_cast<int>(list->items.size()) : 0;
}

void prim_prg_list_insert(PrgList* list, void* element, int pos) {
    if (list == nullptr) {
        return;
    }
    auto& items = list->items;
    // The named positions are tested before the numeric range. A pos equal to the size appends, so
    // a list of 3 takes 0 to 3; other positions are ignored without a report.
    if (pos == PRGC_LISTPOS_TAIL) {
        items.push_back(element);
    } else if (pos == PRGC_LISTPOS_HEAD) {
        items.push_front(element);
    } else if (pos >= 0 && pos <= static_cast<int>(items.size())) {
        items.insert(items.begin() + pos, element);
    }
}

namespace {
int list_index(PrgList* list, int index) {
    // Turns a position into a real index, or -1 for none. In a list of 3, PRGC_LISTPOS_TAIL gives
    // 2 and index 3 gives -1. An empty list has neither head nor tail.
    if (list == nullptr || list->items.empty()) {
        return -1;
    }
    const int n = static_cast<int>(list->items.size());
    if (index == PRGC_LISTPOS_HEAD) {
        return 0;
    }
    if (index == PRGC_LISTPOS_TAIL) {
        return n - 1;
    }
    return index >= 0 && index < n ? index : -1;
}
}  // namespace

// Null means no such position, but also a stored null element; prim_prg_list_size tells them
// apart.
void* prim_prg_list_access(PrgList* list, int index) {
    const int i = list_index(list, index);
    return i >= 0 ? list->items[i] : nullptr;
}

// Takes the element out without freeing it, and later elements move down by one index.
void* prim_prg_list_remove(PrgList* list, int index) {
    const int i = list_index(list, index);
    if (i < 0) {
        return nullptr;
    }
    void* element = list->items[i];
    list->items.erase(list->items.begin() + i);
    return element;
}

void prim_prg_list_destroy(PrgList* list) {
    if (list == nullptr) {
        return;
    }
    // Unlinked in both cases below, so the kernel's chain no longer reaches the list. The elements
    // are not freed; they remain the caller's.
    list->prev->next = list->next;
    list->next->prev = list->prev;
    if (Kernel* k = K(); k != nullptr && k->list_kept(list)) {
        return;  // the rollback to the kernel's checkpoint brings it back
    }
    delete list;
}

// ---- Memory -------------------------------------------------------------------------------------

void* prim_prg_mem_alloc(std::size_t bytes) {
    Kernel* k = K();
    return k != nullptr ? k->memory.alloc(bytes) : kv::detail::orphan_tracker().alloc(bytes);
}

void prim_prg_mem_free(void* block) {
    // free is static and needs no kernel, so blocks from the orphan tracker are released here too.
    // With no kernel a refusal goes unreported.
    if (!kv::detail::MemoryTracker::free(block)) {
        refuse("prim_prg_mem_free", "the block is not a live kernel block (freed twice?)");
    }
}

void* prim_prg_mem_copy_create(const void* src, std::size_t size) {
    if (src == nullptr) {
        return nullptr;
    }
    void* copy = prim_prg_mem_alloc(size);
    // The result is a separate block that the caller must free. Size 0 copies nothing and returns
    // whatever the allocator gives for 0 bytes.
    if (copy != nullptr && size > 0) {
        std::memcpy(copy, src, size);
    }
    return copy;
}

// ---- State-machine tracing, debugger and error hooks -------------------------------------------

int sim_ev_trace_inhibited() {
    // Tracing is never reported as inhibited; trace_out decides whether a line is written.
    return 0;
}

void sim_trace_fsm(const char* model_name, int open) {
    trace_out(std::string(open != 0 ? "fsm " : "end fsm ") +
              (model_name != nullptr ? model_name : ""));
}

void sim_trace_section(const char* format, const char* arg) {
    trace_out(kv::detail::substitute(format != nullptr ? format : "", arg));
}

void sim_trace_print(const char* format, const char* arg) {
    trace_out("    " + kv::detail::substitute(format != nullptr ? format : "", arg));
}

void sim_pro_err_livelock(const char* state_label) {
    Kernel* k = K();
    if (k == nullptr) {
        return;
    }
    k->report("kestrelvox: " + k->where() + ": livelock: more than " +
              std::to_string(kv::detail::kStateEntryBudget) +
              " state entries in one invocation, at \"" +
              (state_label != nullptr ? state_label : "") +
              "\"; the invocation is abandoned and the simulation ends (a cycle of forced states "
              "needs an unforced state to wait in)");
    // The end line and the flag are stored before the throw, since nothing after it runs. The
    // exception unwinds the process's code out of the cycle of states.
    k->end_lines.push_back(kv::detail::KernelEndLine{
        k->now, k->cur_proc,
        std::string("livelock in ") + (state_label != nullptr ? state_label : "")});
    k->ended = true;
    throw kv::detail::InvocationAbort{};
}

void sim_pro_err_transit(const char* state_name, int true_count) {
    Kernel* k = K();
    if (k == nullptr) {
        return;
    }
    const std::string state = state_name != nullptr ? state_name : "";
    // Reports and returns without ending the simulation. The recovery named in the message is left
    // to the caller: a count of 0 means a restart, 2 or more the last true transition.
    k->report("kestrelvox: " + k->where() + ": transition error in state \"" + state +
              "\": " + std::to_string(true_count) + " conditions true, exactly one must hold; " +
              (true_count == 0 ? "the process restarts at its initial block"
                               : "the last true one is taken"));
}

// Debugger notices go to the same trace as the other hooks, so they appear just when tracing is
// on.
void sim_odb_gui_pr_state_change_notify(const char* state_name, int entering) {
    trace_out(std::string("debugger: ") + (entering != 0 ? "enter " : "exit ") +
              (state_name != nullptr ? state_name : ""));
}

void sim_odb_gui_pr_transition_notify(const char* transition_name) {
    trace_out(std::string("debugger: transition ") +
              (transition_name != nullptr ? transition_name : ""));
}

// Accepts the notice and does nothing with it.
void sim_obj_aapb_pr_state_update(const char*, int, int) {}
