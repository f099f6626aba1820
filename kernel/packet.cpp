// Packet formats, field resolution and the packet pool.
#include "kernel/packet.h"

#include <link.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <type_traits>

#include "kernel/image_copy.h"

namespace kv::detail {

namespace {

// Defines the two packet formats as constant tables and derives their sizes, packet field and
// owning fields from them at compile time. Names are resolved against these tables, and the by-id
// arrays expose the same records to inline code. The pool hands out packets from chunks through a
// free list; destroying a packet releases what its set fields own and puts it back on that list. A
// checkpoint copies the chunks and the list head together, since the list runs through the packets
// themselves. A field's position in its table is its index everywhere, so reordering entries
// changes masks and cached indices.
constexpr std::array<FieldDef, 2> kMegacoFields{{
    {"dest_address", FieldType::Int, 32},
    {"data", FieldType::Packet, 0},
}};

constexpr std::array<FieldDef, 6> kRtpFields{{
    {"version", FieldType::Int, 2},
    {"sequence_number", FieldType::Int, 16},
    {"payload", FieldType::Int, 7},
    {"time_stamp", FieldType::Double, 32},
    {"source_identifier", FieldType::Double, 32},
    {"payload_data", FieldType::Struct, 1280},
}};

// A packet field is declared with 0 bits because its inner packet's size is added at run time. The
// RTP fields give 2 + 16 + 7 + 32 + 32 + 1280 = 1369.
constexpr std::int64_t declared(std::span<const FieldDef> fields) {
    std::int64_t bits = 0;
    for (const FieldDef& f : fields) {
        bits += f.bits;
    }
    return bits;
}

// The index of the format's packet field; a format has at most one.
constexpr int packet_field_of(std::span<const FieldDef> fields) {
    int index = -1;
    int count = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].type == FieldType::Packet) {
            index = static_cast<int>(i);
            ++count;
        }
    }
    // Two or more packet fields give -2, a value neither side of the assertion below accepts, so
    // such a table fails to compile.
    return count <= 1 ? index : -2;
}

static_assert(packet_field_of(kMegacoFields) == 1 && packet_field_of(kRtpFields) == -1);

constexpr unsigned owning_fields_of(std::span<const FieldDef> fields) {
    unsigned mask = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].type == FieldType::Packet || fields[i].type == FieldType::Struct) {
            // For Megaco only field 1 qualifies, giving mask 2; for RTP only field 5, giving 32.
            mask |= 1u << i;
        }
    }
    return mask;
}

const PacketFormat kMegaco{"megaco_pkt_v0", kMegacoFields, declared(kMegacoFields), kMegacoFormatId,
                           packet_field_of(kMegacoFields), owning_fields_of(kMegacoFields)};
const PacketFormat kRtp{"rtp_pkt_fmt", kRtpFields, declared(kRtpFields), 1,
                        packet_field_of(kRtpFields), owning_fields_of(kRtpFields)};

static_assert(kRtpFields.size() <= kMaxFields && kMegacoFields.size() <= kMaxFields);
static_assert(packet_field_of(kMegacoFields) == kMegacoDataField);

}  // namespace

const PacketFormat* find_format(std::string_view name) {
    if (name == kMegaco.name) {
        return &kMegaco;
    }
    if (name == kRtp.name) {
        return &kRtp;
    }
    return nullptr;
}

const PacketFormat& megaco_format() {
    return kMegaco;
}

const PacketFormat& rtp_format() {
    return kRtp;
}

// The position must equal the format's id, here and in the arrays that follow, as they are indexed
// by it without a check.
const PacketFormat* const formats_by_id[kFormatCount] = {&kMegaco, &kRtp};

const void* const format_records_by_id[kFormatCount] = {&kMegaco, &kRtp};
// Entry 0 serves unformatted packets, which have no field types to go by: all six bits are set
// (63), so every set field is considered.
const std::uint8_t owning_fields_by_slot[kFormatCount + 1] = {
    static_cast<std::uint8_t>((1u << kMaxFields) - 1), static_cast<std::uint8_t>(kMegaco.owning_fields),
    static_cast<std::uint8_t>(kRtp.owning_fields)};

// Each text is a string literal's, so a NUL follows its length characters (the inline
// prim_pk_format copies it with the text).
const kv_inline::FormatName format_names_by_id[kFormatCount + 1] = {
    {kMegaco.name.data(), kMegaco.name.size()},
    {kRtp.name.data(), kRtp.name.size()},
    {"NONE", 4},
};

int resolve_field(const PacketFormat& format, const char* name) {
    if (name == nullptr) {
        return -1;
    }
    // Character by character: stops at the first difference or at the caller's NUL, so a short
    // name is never read past its end.
    for (std::size_t i = 0; i < format.fields.size(); ++i) {
        const std::string_view f = format.fields[i].name;
        std::size_t k = 0;
        while (k < f.size() && name[k] == f[k]) {
            ++k;
        }
        // The name must end where the field's name does: "data" matches, but "data2" stops here
        // with k = 4 and no NUL.
        if (k == f.size() && name[k] == '\0') {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool in_read_only_segment(const void* address) {
    struct Query {
        std::uintptr_t address;
        bool read_only;
    } query{reinterpret_cast<std::uintptr_t>(address), false};
    // Walks the loaded objects' segments until one contains the address. An address in none of
    // them, such as one on the heap, leaves read_only false.
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
            auto* q = static_cast<Query*>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD) {
                    continue;
                }
                // Segment addresses are relative to where the object was loaded, so its load
                // offset is added.
                const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
                if (q->address >= start && q->address < start + ph.p_memsz) {
                    q->read_only = (ph.p_flags & PF_W) == 0;
                    return 1;
                }
            }
            return 0;
        },
        &query);
    return query.read_only;
}

PacketPool::~PacketPool() {
    release_all();
}

void PacketPool::refill() {
    auto chunk = std::make_unique<Packet[]>(kChunk);
    // Pushed from the last to the first, so that packets are handed out in ascending address
    // order.
    for (std::size_t i = kChunk; i-- > 0;) {
        chunk[i].state = PacketState::Free;
        chunk[i].format_id = -1;
        chunk[i].next_free = list_.free;
        list_.free = &chunk[i];
    }
    // Only the owning pointer moves when chunks_ grows; the packets stay put, so pointers to them
    // remain valid.
    chunks_.push_back(std::move(chunk));
}

void PacketPool::checkpoint() {
    auto c = std::make_unique<Checkpoint>();
    for (const auto& chunk : chunks_) {
        auto copy = std::make_unique<Packet[]>(kChunk);
        std::copy(chunk.get(), chunk.get() + kChunk, copy.get());
        c->chunks.push_back(std::move(copy));
    }
    // The saved list points into the original chunks, not the copies, which is what rollback needs
    // because it writes the bytes back in place.
    c->list = list_;
    checkpoint_ = std::move(c);
}

void PacketPool::rollback() {
    if (checkpoint_ == nullptr) {
        return;
    }
    static_assert(std::is_trivially_copyable_v<Packet>, "a chunk is restored byte for byte");
    // Chunks made since hold only packets made since: none is referred to after the rollback.
    chunks_.resize(checkpoint_->chunks.size());
    for (std::size_t i = 0; i < chunks_.size(); ++i) {
        copy_image(chunks_[i].get(), checkpoint_->chunks[i].get(), sizeof(Packet) * kChunk);
    }
    // Restored along with the packets, whose next_free links lead on from this head. The
    // checkpoint is kept, so a later rollback can return to it again.
    list_ = checkpoint_->list;
}

// Only the fields that can hold something are visited.
void PacketPool::destroy(Packet* pk) {
    // Skipping free packets makes a repeated destroy harmless while the packet is still on the
    // free list; once it has been handed out again, the call would destroy the new one.
    if (pk == nullptr || pk->state == PacketState::Free) {
        return;
    }
    pk->state = PacketState::Free;
    pk->format_id = -1;  // the inline field access takes a free packet for an unformatted one
    // Must be read before the packet joins the free list: format shares its storage with
    // next_free.
    const PacketFormat* format = pk->format;
    const unsigned owning = format != nullptr ? format->owning_fields : (1u << kMaxFields) - 1;
    // Fields that were never set may hold leftovers from an earlier use, so only set ones count.
    // An RTP packet with all six fields set gives 63 & 32 = 32, and only field 5 is visited.
    unsigned mask = pk->set_mask & owning;
    pk->set_mask = 0;
    while (mask != 0) {
        const int i = std::countr_zero(mask);
        // Clears the lowest set bit, the one just taken as i.
        mask &= mask - 1;
        FieldSlot& f = pk->fields[i];
        // The slot holds either a packet or a record, and only the format tells which. In an
        // unformatted packet every set field is treated as a record.
        if (format != nullptr && i == format->packet_field) {
            destroy(f.pk);
        } else if (f.rec != nullptr && f.free_proc != nullptr) {
            f.free_proc(f.rec);
        }
    }
    pk->next_free = list_.free;
    list_.free = pk;
    --list_.live;
}

// The order of packets within a pass does not matter, as destroy ignores those already freed
// through their holder.
void PacketPool::release_all() {
    for (auto& chunk : chunks_) {
        for (std::size_t i = 0; i < kChunk; ++i) {
            // Only top-level packets: held ones go with their holder.
            if (chunk[i].state != PacketState::Free && chunk[i].state != PacketState::Held) {
                destroy(&chunk[i]);
            }
        }
    }
    // Held packets whose holder was destroyed above are free now; any left were orphaned.
    for (auto& chunk : chunks_) {
        for (std::size_t i = 0; i < kChunk; ++i) {
            if (chunk[i].state != PacketState::Free) {
                destroy(&chunk[i]);
            }
        }
    }
}

const void* packet_field_record(const Packet* pk, int index) {
    if (pk == nullptr || index < 0 || index >= static_cast<int>(kMaxFields)) {
        return nullptr;
    }
    // With a format, the index must name one of its structure fields. Without one there is no type
    // to check, and any slot below kMaxFields is accepted.
    if (pk->format != nullptr && (index >= static_cast<int>(pk->format->fields.size()) ||
                                  pk->format->fields[index].type != FieldType::Struct)) {
        return nullptr;
    }
    const FieldSlot& f = pk->fields[index];
    return field_is_set(pk, &f) ? f.rec : nullptr;
}

const char* packet_message_text(const Packet* inner) {
    if (inner == nullptr || inner->format != nullptr) {
        return nullptr;
    }
    const void* rec = packet_field_record(inner, 0);
    // Reads the start of the record as a char pointer, so the record must begin with its text
    // pointer. The text still belongs to the record and must not outlive the packet's hold on it.
    return rec != nullptr ? *static_cast<char* const*>(rec) : nullptr;
}

}  // namespace kv::detail
