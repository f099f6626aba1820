// The records that the kernel and the plug-in's inline operations share: the current invocation,
// the name cache, the statistics' summaries, the free packets, and the packet record itself.
// Self-contained: frame/kernel_ops.h includes it before it declares the operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

struct Packet;

// Procedures a structure field is set with: the copy made at set time, and its release.
using PrgCopyProc = void* (*)(const void* record, std::size_t size);
using PrgFreeProc = void (*)(void* record);

// The kernel keeps the current invocation and its field-name cache in the records below, and
// kv_invocation points to the current kernel's (to an idle record when no kernel is current, so
// it is never null). The operations that only read the invocation, the frame's hooks and the
// common case of named field access are inline here, so that a model's call into the kernel
// library is made only where the kernel has work to do. The records are stated here once; the
// kernel uses them as they stand (its Kernel publishes an Invocation, its pool holds Packets).
namespace kv_inline {

// The most packet formats a plug-in may declare (frame/format_declaration.h); a format's id is
// its place in the plug-in's list, and the arrays by format id below have this many entries
// whatever the plug-in declares. Seven keeps a name-cache slot and a call site at 16 bytes.
inline constexpr int kMaxFormats = 7;
// Field codes of the name cache: index | type << 3 for a field of the format, kNoField for a name
// that is no field of it, kUnresolved when the cache has not resolved the name for that format.
inline constexpr std::int8_t kNoField = -1;
inline constexpr std::int8_t kUnresolved = -2;
// Field types as coded there.
inline constexpr int kTypeInt = 0;
inline constexpr int kTypeDouble = 1;
inline constexpr int kTypePacket = 2;
inline constexpr int kTypeStruct = 3;

// One slot of the name cache: a string literal's address and what it names in each format.
struct NameSlot {
    const char* name;  // null: an empty slot
    std::int8_t format;  // the format of that name (-1: none), or kUnresolved
    std::int8_t fields[kMaxFormats];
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
    const FormatName* format_names = nullptr;  // by format id; "NONE" at kMaxFormats
    PacketFreeList* packets = nullptr;
    const void* const* formats = nullptr;  // the kernel's format records by format id
    // By format id + 1 (0: unformatted): the fields that hold something to release when set.
    const std::uint8_t* owning_fields = nullptr;
};

// A field's value; whether it is set is a bit of its packet's set_mask.
struct FieldSlot {
    union {
        std::int64_t i;
        double d;
        Packet* pk;
        void* rec;
    };
    PrgFreeProc free_proc;
};
inline constexpr std::size_t kMaxFields = 6;

}  // namespace kv_inline

namespace kv::detail {
struct PacketFormat;  // the kernel's format record
// Who holds a packet (kernel/packet.h says what each state allows).
enum class PacketState : std::uint8_t { Free, Owned, Held, Kernel };
}  // namespace kv::detail

// A packet of the kernel's pool, two cache lines: the head and fields 0 and 1 (all a message
// packet uses) in the first. The models reach it only through the operations; the kernel and the
// inline operations below read this one record.
struct alignas(64) Packet {
    union {
        const kv::detail::PacketFormat* format;  // live: null for an unformatted packet
        Packet* next_free;                       // free: the next free packet
    };
    std::int64_t bulk_bits;  // size of an unformatted packet
    // When and where it was last sent from, for the message log. An RTP packet, carried inside
    // another and never sent itself, gets its first carrier's in an observed run (the node that
    // sent the voice and when), so that it still names them after a hub forwards it.
    double send_time;
    int from_node;
    kv::detail::PacketState state;
    std::uint8_t set_mask;  // bit i: field i holds a value
    std::int8_t format_id;  // the format's id; -1 for an unformatted or a free packet
    kv_inline::FieldSlot fields[kv_inline::kMaxFields];
};
static_assert(sizeof(Packet) == 128);

namespace kv_inline {

// The set bits of a packet's fields, for the kernel and the inline operations alike.
inline bool is_set(const Packet* pk, int index) {
    return (pk->set_mask >> index) & 1u;
}
inline void mark(Packet* pk, int index) {
    pk->set_mask = static_cast<std::uint8_t>(pk->set_mask | (1u << index));
}
inline void unmark(Packet* pk, int index) {
    pk->set_mask = static_cast<std::uint8_t>(pk->set_mask & ~(1u << index));
}

}  // namespace kv_inline
