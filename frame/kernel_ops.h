// Kernel operations that process models call: the whole interface between a model and the kernel.
//
// The models (hub, gateway, controller) reach the simulation kernel only through these functions.
// The kernel library implements them; the plug-in links against it. Integers are 32-bit, times are
// simulated seconds as doubles. Every operation acts on the process the kernel is currently
// invoking (the "current process"), unless it takes a packet or a handle.
//
// Ownership, in one place:
// - A packet created with prim_pk_create / prim_pk_create_fmt belongs to its creator until
//   prim_pk_send (then the kernel's) or prim_pk_destroy. prim_pk_get hands an arrived packet to the
//   caller. A packet set into a packet field belongs to the outer packet; prim_pk_nfd_get of a
//   packet field hands it back to the caller (the outer packet no longer holds it).
// - A record set into a structure field is copied at set time with the given copy procedure; the
//   packet holds that copy and releases it with the free procedure when it is destroyed while still
//   holding it. prim_pk_fd_get / prim_pk_nfd_get of a structure field hand the held copy to the
//   caller, and the packet no longer holds it.
// - Memory from prim_prg_mem_alloc is zero-filled and given back with prim_prg_mem_free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>

// Opaque kernel objects.
struct Packet;
struct PrgList;
struct VosObtypeRec;

using VosT_Obtype = VosObtypeRec*;
using VosT_Address = void*;
using Objid = int;
using Boolean = bool;

// A statistic handle, kept by value in a state block.
struct Stathandle {
    int index = -1;
};

// Procedures a structure field is set with.
using PrgCopyProc = void* (*)(const void* record, std::size_t size);
using PrgFreeProc = void (*)(void* record);

// Interrupt types returned by prim_intrpt_type.
inline constexpr int OPC_INTRPT_BEGSIM = 13;  // the first interrupt every process gets, at time 0
inline constexpr int OPC_INTRPT_STRM = 4;     // a packet arrived on an input stream
inline constexpr int OPC_INTRPT_REGULAR = 5;  // the node's periodic regular interrupt

// Field type code for prim_pk_fd_set.
inline constexpr int OPC_FIELD_TYPE_STRUCT = 2;

// Statistic scope for prim_stat_reg.
inline constexpr int OPC_STAT_INDEX_NONE = -1;
inline constexpr int OPC_STAT_LOCAL = 0;

// Type code for the simulation-attribute operations.
inline constexpr int OPC_IMA_INTEGER = 0;

// List positions.
inline constexpr int PRGC_LISTPOS_TAIL = -1;
inline constexpr int PRGC_LISTPOS_HEAD = -2;

// Results of the operations that report success.
inline constexpr int OPC_COMPCODE_SUCCESS = 1;
inline constexpr int OPC_COMPCODE_FAILURE = 0;

// ---- State blocks -------------------------------------------------------------------------------
VosT_Obtype Vos_Define_Object_Prstate(const char* type_name, std::size_t block_size);
// A zero-filled block of the type's size, or null.
VosT_Address Vos_Alloc_Object(VosT_Obtype type);
void Vos_Poolmem_Dealloc(VosT_Address block);
// The current process's state block: op_sv_ptr(), inline at the end of this header.

// ---- Interrupts ---------------------------------------------------------------------------------
// prim_intrpt_type() and prim_intrpt_strm() (the input stream index of the current stream
// interrupt, -1 for other interrupts) are inline at the end of this header.

// ---- Packets ------------------------------------------------------------------------------------
// prim_pk_get(strm), inline at the end of this header: the packet that arrived on input stream
// strm in this event, now the caller's; null if none.
// A formatted packet ("megaco_pkt_v0" or "rtp_pkt_fmt"); null for an unknown format. Used as
// prim_pk_create_fmt(format_name): each use is a call site that remembers the format its literal
// names, and a packet off the kernel's free list is made without a call (end of this header).
Packet* prim_pk_create_fmt_call(const char* format_name);
// An unformatted packet of the given size in bits; null for a negative size.
Packet* prim_pk_create(std::int64_t size_bits);

// Named field access; each returns OPC_COMPCODE_SUCCESS, or FAILURE for a null packet, an unknown
// field or a field of another type (the destination is then left unchanged). The functions of
// these names are inline (at the end of this header): a name the kernel's name cache knows on a
// live formatted packet is handled without a call; everything else goes to the *_call operation
// of the same signature, which does the whole operation.
int prim_pk_nfd_set_call(Packet* pk, const char* field, int value);
int prim_pk_nfd_set_call(Packet* pk, const char* field, double value);
int prim_pk_nfd_set_call(Packet* pk, const char* field, Packet* value);
int prim_pk_nfd_set_call(Packet* pk, const char* field, const void* record, PrgCopyProc copy_proc,
                         PrgFreeProc free_proc, std::size_t record_size);
int prim_pk_nfd_get_call(Packet* pk, const char* field, int* value);
int prim_pk_nfd_get_call(Packet* pk, const char* field, double* value);
int prim_pk_nfd_get_call(Packet* pk, const char* field, Packet** value);
int prim_pk_nfd_get_call(Packet* pk, const char* field, void** record);

// Indexed structure field of an unformatted packet (index 0, type OPC_FIELD_TYPE_STRUCT).
int prim_pk_fd_set(Packet* pk, int index, int type, const void* record, std::int64_t size_bits,
                   PrgCopyProc copy_proc, PrgFreeProc free_proc, std::size_t record_size);
// Hands the held record to the caller; FAILURE (and *record null) if the field holds none.
int prim_pk_fd_get(Packet* pk, int index, void** record);

// Writes the format name ("NONE" for an unformatted packet) into buf, truncated to size - 1
// characters and NUL-terminated: prim_pk_format(pk, buf, size), inline at the end of this header.
int prim_pk_format_call(Packet* pk, char* buf, std::size_t size);
inline int prim_pk_format(Packet* pk, char* buf, std::size_t size);
template <std::size_t N>
int prim_pk_format(Packet* pk, char (&buf)[N]) {
    return prim_pk_format(pk, buf, N);
}
// Size of a packet in bits: its own size plus the sizes of its fields, inner packet included.
std::int64_t prim_pk_total_size_get(Packet* pk);

// Sends on an output stream; the packet is the kernel's afterwards. A stream with no link is
// reported by the kernel and the packet released.
void prim_pk_send(Packet* pk, int out_strm);
// prim_pk_destroy(pk), inline at the end of this header: a packet that holds nothing to release
// goes back to the free list without a call; the call below does the whole operation.
void prim_pk_destroy_call(Packet* pk);

// ---- Attributes ---------------------------------------------------------------------------------
Objid prim_id_self();
// 1 if the node has the attribute, else 0.
int prim_ima_obj_attr_exists(Objid obj, const char* name);
// Typed reads, bounded by the destination: OPC_COMPCODE_SUCCESS when the value was stored;
// FAILURE when the attribute is absent, of another type, or (text) longer than capacity - 1
// characters. Integer attributes read as doubles and as their decimal text.
int prim_ima_obj_attr_get(Objid obj, const char* name, int* value);
int prim_ima_obj_attr_get(Objid obj, const char* name, double* value);
int prim_ima_obj_attr_get(Objid obj, const char* name, char* text, std::size_t capacity);
template <std::size_t N>
int prim_ima_obj_attr_get(Objid obj, const char* name, char (&text)[N]) {
    return prim_ima_obj_attr_get(obj, name, text, N);
}
int prim_ima_sim_attr_exists(int type, const char* name);
int prim_ima_sim_attr_get(int type, const char* name, int* value);
int prim_ima_sim_attr_get(int type, const char* name, double* value);
int prim_ima_sim_attr_get(int type, const char* name, char* text, std::size_t capacity);
template <std::size_t N>
int prim_ima_sim_attr_get(int type, const char* name, char (&text)[N]) {
    return prim_ima_sim_attr_get(type, name, text, N);
}

// ---- Statistics ---------------------------------------------------------------------------------
Stathandle prim_stat_reg(const char* name, int index, int scope);
// Records value at the current simulated time: prim_stat_write(handle, value), inline at the end
// of this header (a run that writes statistics nowhere keeps only the running summary); the call
// below does the whole operation.
void prim_stat_write_call(Stathandle handle, double value);

// ---- Time and the end of the simulation ---------------------------------------------------------
// prim_sim_time(): the current simulated time, inline at the end of this header.
// The host's wall clock, as time(nullptr) gives it, unless the runner pinned it to a fixed
// instant so that traces can be compared byte for byte. Models convert it with localtime.
std::time_t prim_wall_clock();
// Ends the simulation with up to four lines (a null ends the list). The call returns to the model;
// no event after the current invocation runs.
void prim_sim_end(const char* line1, const char* line2, const char* line3 = nullptr,
                  const char* line4 = nullptr);

// ---- Lists --------------------------------------------------------------------------------------
PrgList* prim_prg_list_create();
int prim_prg_list_size(PrgList* list);
// pos PRGC_LISTPOS_TAIL appends; PRGC_LISTPOS_HEAD prepends; 0..size inserts before that index.
void prim_prg_list_insert(PrgList* list, void* element, int pos);
// index 0.. or PRGC_LISTPOS_HEAD; null when out of range.
void* prim_prg_list_access(PrgList* list, int index);
void* prim_prg_list_remove(PrgList* list, int index);
void prim_prg_list_destroy(PrgList* list);

// ---- Memory -------------------------------------------------------------------------------------
void* prim_prg_mem_alloc(std::size_t bytes);
void prim_prg_mem_free(void* block);
// A new block holding a copy of size bytes of src (the plain record copy procedure).
void* prim_prg_mem_copy_create(const void* src, std::size_t size);

// ---- State-machine tracing, debugger and error hooks (used by the frame) -----------------------
// sim_debug_mode() (the kernel runs in debug mode), sim_trace_active() (tracing is on globally or
// for the current process), sim_obj_aapb_animation_on() and sim_pro_budget_take() (takes one
// unit of the budget of state entries of the current invocation; 0 if it was exhausted) are
// inline at the end of this header.
int sim_ev_trace_inhibited();
void sim_trace_fsm(const char* model_name, int open);
void sim_trace_section(const char* format, const char* arg);
void sim_trace_print(const char* format, const char* arg);
void sim_pro_err_livelock(const char* state_label);
void sim_pro_err_transit(const char* state_name, int true_count);
void sim_odb_gui_pr_state_change_notify(const char* state_name, int entering);
void sim_odb_gui_pr_transition_notify(const char* transition_name);
void sim_obj_aapb_pr_state_update(const char* state_name, int forced, int entering);

// ---- What the kernel publishes for the inline operations ----------------------------------------
// The kernel keeps the current invocation and its field-name cache in the records below, and
// kv_invocation points to the current kernel's (to an idle record when no kernel is current, so
// it is never null). The operations that only read the invocation, the frame's hooks and the
// common case of named field access are inline here, so that a model's call into the kernel
// library is made only where the kernel has work to do. The layouts are stated here and checked
// by static_asserts in the kernel (kernel/kernel_core.h, kernel/packet.h) and in the plug-in
// (frame/process_model.cpp).
namespace kv_inline {

// Number of packet formats (megaco_pkt_v0 is id 0, rtp_pkt_fmt id 1).
inline constexpr int kFormatCount = 2;
// Field codes of the name cache: index | type << 3 for a field of the format, kNoField for a name
// that is no field of it, kUnresolved when the cache has not resolved the name for that format.
inline constexpr std::int8_t kNoField = -1;
inline constexpr std::int8_t kUnresolved = -2;
// Field types as coded there.
inline constexpr int kTypeInt = 0;
inline constexpr int kTypeDouble = 1;
inline constexpr int kTypePacket = 2;
inline constexpr int kTypeStruct = 3;
// Packet states as the kernel's packet records hold them.
inline constexpr std::uint8_t kStateFree = 0;
inline constexpr std::uint8_t kStateOwned = 1;
inline constexpr std::uint8_t kStateHeld = 2;
inline constexpr std::uint8_t kStateKernel = 3;

// One slot of the name cache: a string literal's address and what it names in each format.
struct NameSlot {
    const char* name;  // null: an empty slot
    std::int8_t format;  // the format of that name (-1: none), or kUnresolved
    std::int8_t fields[kFormatCount];
};

// The name cache as the inline operations read it: every cached name is in its home slot
// (address * multiplier) >> shift, so that a lookup is one slot whatever the addresses are.
struct NameTable {
    const NameSlot* slots;
    std::uint64_t multiplier;
    unsigned shift;
};

inline std::size_t name_slot(const NameTable& t, const char* name) {
    return static_cast<std::size_t>(
        (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(name)) * t.multiplier) >>
        t.shift);
}

// The running summary of one statistic, which a write updates.
struct StatSlot {
    std::uint64_t count = 0;
    double last = 0.0;
    double min = 0.0;
    double max = 0.0;
    double sum = 0.0;
    int node = -1;
};

// A format's name by format id, and the name of an unformatted packet: length characters and a NUL.
struct FormatName {
    const char* text;
    std::size_t length;
};

// The kernel's free packets and the count of live ones.
struct PacketFreeList {
    Packet* free = nullptr;  // linked through each free packet's first word
    std::size_t live = 0;
};

// The current invocation.
struct Invocation {
    void* cur_block = nullptr;  // the current process's state block
    double now = 0.0;           // simulated time
    Packet* arrived = nullptr;  // the packet of this stream interrupt, until taken
    int cur_type = 0;           // interrupt type
    int cur_strm = -1;          // input stream of a stream interrupt, else -1
    int budget = std::numeric_limits<int>::max();  // state entries left in this invocation
    bool tracing = false;       // debug mode and global tracing
    bool animation = false;     // animation notifications (never on in this kernel)
    // Whether a statistics write is handed on after its summary is kept (a statistics file or an
    // observer of writes takes it); the summaries of the registered statistics.
    bool stat_writes_seen = true;
    StatSlot* stat_slots = nullptr;
    std::size_t stat_count = 0;
    NameTable name_table{};
    const FormatName* format_names = nullptr;  // by format id, then "NONE"
    PacketFreeList* packets = nullptr;
    const void* const* formats = nullptr;  // the kernel's format records by format id
    // By format id + 1 (0: unformatted): the fields that hold something to release when set.
    const std::uint8_t* owning_fields = nullptr;
};

// The head of a packet record, then its fields.
struct FieldSlot {
    union {
        std::int64_t i;
        double d;
        Packet* pk;
        void* rec;
    };
    PrgFreeProc free_proc;
};
struct PacketLayout {
    const void* format;  // null for an unformatted packet
    std::int64_t bulk_bits;
    double send_time;
    int from_node;
    std::uint8_t state;
    std::uint8_t set_mask;  // bit i: field i holds a value
    std::int8_t format_id;  // -1 for an unformatted packet
};
// The fields follow the head at the next offset a field slot may start at.
inline constexpr std::size_t kFieldsOffset =
    (sizeof(PacketLayout) + alignof(FieldSlot) - 1) / alignof(FieldSlot) * alignof(FieldSlot);
inline constexpr std::size_t kMaxFields = 6;

inline PacketLayout* head(Packet* pk) {
    return reinterpret_cast<PacketLayout*>(pk);
}
inline FieldSlot* slot(Packet* pk, int index) {
    return reinterpret_cast<FieldSlot*>(reinterpret_cast<unsigned char*>(pk) + kFieldsOffset) +
           index;
}

}  // namespace kv_inline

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
        kv_inline::head(pk)->state == kv_inline::kStateFree) {
        return prim_pk_format_call(pk, buf, size);
    }
    const std::int8_t id = kv_inline::head(pk)->format_id;
    const kv_inline::FormatName& name = names[id < 0 ? kv_inline::kFormatCount : id];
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
        kv_inline::head(pk)->state != kv_inline::kStateKernel) {
        return nullptr;
    }
    inv->arrived = nullptr;
    kv_inline::head(pk)->state = kv_inline::kStateOwned;
    return pk;
}

namespace kv_inline {

// What one call site of a named field access remembers: the name it was last called with and,
// for each format (slot 0: an unformatted or free packet), the index of that name's field when
// it has the type of this call site's operation (kNoField: the operation behind the call decides;
// kUnresolved: not looked up yet). The codes come from the kernel's name cache, which holds only
// string literals, whose fields never change. Constant-initialised, so that reading it needs no
// guard.
struct FieldSite {
    const char* name = nullptr;
    std::int8_t codes[kFormatCount + 1] = {kUnresolved, kUnresolved, kUnresolved};
};

// The site's entry for the packet's format, looked up in the name cache.
[[gnu::noinline]] inline int fill_site(FieldSite& site, int slot_of_format, int type,
                                       const char* name) {
    if (site.name != name) {
        site.name = name;
        site.codes[0] = kNoField;
        for (int f = 1; f <= kFormatCount; ++f) {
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
    const int f = head(pk)->format_id + 1;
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

inline bool is_set(Packet* pk, int index) {
    return (head(pk)->set_mask >> index) & 1u;
}
inline void mark(Packet* pk, int index) {
    head(pk)->set_mask = static_cast<std::uint8_t>(head(pk)->set_mask | (1u << index));
}
inline void unmark(Packet* pk, int index) {
    head(pk)->set_mask = static_cast<std::uint8_t>(head(pk)->set_mask & ~(1u << index));
}

template <bool Literal = false>
inline int nfd_set(FieldSite& site, Packet* pk, const char* field, int value) {
    const int c = field_index<kTypeInt, Literal>(site, pk, field);
    if (c >= 0) {
        slot(pk, c)->i = value;
        mark(pk, c);
        return OPC_COMPCODE_SUCCESS;
    }
    return prim_pk_nfd_set_call(pk, field, value);
}

template <bool Literal = false>
inline int nfd_set(FieldSite& site, Packet* pk, const char* field, double value) {
    const int c = field_index<kTypeDouble, Literal>(site, pk, field);
    if (c >= 0) {
        slot(pk, c)->d = value;
        mark(pk, c);
        return OPC_COMPCODE_SUCCESS;
    }
    return prim_pk_nfd_set_call(pk, field, value);
}

// Nesting into an empty packet field is inline; replacing a held packet and every refusal are not.
template <bool Literal = false>
inline int nfd_set(FieldSite& site, Packet* pk, const char* field, Packet* value) {
    const int c = field_index<kTypePacket, Literal>(site, pk, field);
    if (c >= 0 && value != nullptr && value != pk && head(value)->state == kStateOwned &&
        !is_set(pk, c)) {
        head(value)->state = kStateHeld;
        slot(pk, c)->pk = value;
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
        FieldSlot* f = slot(pk, c);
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
        *value = static_cast<int>(slot(pk, c)->i);
        return OPC_COMPCODE_SUCCESS;
    }
    return prim_pk_nfd_get_call(pk, field, value);
}

template <bool Literal = false>
inline int nfd_get(FieldSite& site, Packet* pk, const char* field, double* value) {
    const int c = field_index<kTypeDouble, Literal>(site, pk, field);
    if (c >= 0 && value != nullptr && is_set(pk, c)) {
        *value = slot(pk, c)->d;
        return OPC_COMPCODE_SUCCESS;
    }
    return prim_pk_nfd_get_call(pk, field, value);
}

template <bool Literal = false>
inline int nfd_get(FieldSite& site, Packet* pk, const char* field, Packet** value) {
    const int c = field_index<kTypePacket, Literal>(site, pk, field);
    if (c >= 0 && value != nullptr && is_set(pk, c)) {
        FieldSlot* f = slot(pk, c);
        if (f->pk != nullptr) {
            *value = f->pk;
            head(f->pk)->state = kStateOwned;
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
        FieldSlot* f = slot(pk, c);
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
    PacketLayout* h = head(pk);
    h->format = inv->formats[site.id];
    h->format_id = site.id;
    h->bulk_bits = 0;
    h->state = kStateOwned;
    h->set_mask = 0;
    h->send_time = 0.0;
    h->from_node = -1;
    ++list->live;
    return pk;
}

}  // namespace kv_inline

inline void prim_pk_destroy(Packet* pk) {
    kv_inline::Invocation* inv = kv_invocation;
    kv_inline::PacketFreeList* list = inv->packets;
    if (pk == nullptr || list == nullptr) {
        prim_pk_destroy_call(pk);
        return;
    }
    kv_inline::PacketLayout* h = kv_inline::head(pk);
    if (h->state != kv_inline::kStateOwned ||
        (h->set_mask & inv->owning_fields[h->format_id + 1]) != 0) {
        prim_pk_destroy_call(pk);
        return;
    }
    h->state = kv_inline::kStateFree;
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
