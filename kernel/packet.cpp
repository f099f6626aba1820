// Packet formats as the plug-in declares them, field resolution and the packet pool.
#include "kernel/packet.h"

#include <link.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "kernel/image_copy.h"

namespace kv::detail {

namespace {

// Turns the plug-in's format declarations into checked tables, resolves field names to indices and
// manages the storage of packets. FormatTable::load passes each declaration through format_of, and
// publish then fills the arrays that inline operations read by format id. PacketPool threads fixed
// chunks onto a free list; destroy uses a format's owning mask to release what a packet holds
// before putting it back. Checkpoint and rollback copy whole chunks together with the list head,
// since the links inside the packets and the head must agree.
constexpr std::uint8_t kEveryField = static_cast<std::uint8_t>((1u << kMaxFields) - 1);

std::string quoted(std::string_view s) {
    return "\"" + std::string(s) + "\"";
}

FieldType type_of(PkFieldDeclType type) {
    switch (type) {
        case PK_FIELD_DOUBLE:
            return FieldType::Double;
        case PK_FIELD_PACKET:
            return FieldType::Packet;
        case PK_FIELD_STRUCT:
            return FieldType::Struct;
        // format_of checks the type's range before calling this, so an out-of-range type is
        // reported there and not silently read as an integer here.
        default:
            return FieldType::Int;
    }
}

// One declared format, checked; std::runtime_error says what is wrong with it.
PacketFormat format_of(const PkFormatDecl& decl, int id) {
    if (decl.name == nullptr || *decl.name == '\0') {
        throw std::runtime_error("format " + std::to_string(id) + " has no name");
    }
    PacketFormat f;
    f.name = decl.name;
    f.id = id;
    const std::string what = "format " + quoted(f.name) + ": ";
    // A null field array is accepted with a count of 0, because the loop below then reads nothing.
    if (decl.field_count < 0 || static_cast<std::size_t>(decl.field_count) > kMaxFields ||
        (decl.field_count > 0 && decl.fields == nullptr)) {
        throw std::runtime_error(what + "a format has 0 to " + std::to_string(kMaxFields) +
                                 " fields, not " + std::to_string(decl.field_count));
    }
    for (int i = 0; i < decl.field_count; ++i) {
        const PkFieldDecl& d = decl.fields[i];
        if (d.name == nullptr || *d.name == '\0') {
            throw std::runtime_error(what + "field " + std::to_string(i) + " has no name");
        }
        if (d.type < PK_FIELD_INTEGER || d.type > PK_FIELD_STRUCT) {
            throw std::runtime_error(what + "field " + quoted(d.name) + " has an unknown type " +
                                     std::to_string(static_cast<int>(d.type)));
        }
        if (d.bits < 0) {
            throw std::runtime_error(what + "field " + quoted(d.name) + " has a negative size");
        }
        // Names must be unique within a format because resolve_field returns the first match, so a
        // second field of the same name could never be reached.
        for (const FieldDef& earlier : f.fields) {
            if (earlier.name == d.name) {
                throw std::runtime_error(what + "field " + quoted(d.name) + " is declared twice");
            }
        }
        const FieldType type = type_of(d.type);
        // A packet field's declared size is left out of declared_bits, because packet_total_bits
        // adds the inner packet's real size instead. Fields of 8 and 16 bits plus a packet field
        // give 24. One index is all the format keeps for its packet field, hence the limit of one.
        if (type == FieldType::Packet) {
            if (f.packet_field >= 0) {
                throw std::runtime_error(what + "a format has at most one packet field");
            }
            f.packet_field = i;
        } else {
            f.declared_bits += d.bits;
        }
        // For the fields integer, structure, packet, bits 1 and 2 are set and the mask is 6.
        if (type == FieldType::Packet || type == FieldType::Struct) {
            f.owning_fields |= 1u << i;
        }
        f.fields.push_back(FieldDef{d.name, type, d.bits});
    }
    return f;
}

}  // namespace

FormatTable::FormatTable() {
    publish();
}

void FormatTable::load(const PkFormatDecl* const* list) {
    std::vector<PacketFormat> read;
    for (std::size_t i = 0; list != nullptr && list[i] != nullptr; ++i) {
        // Tested only when another entry follows, so a list of exactly kMaxFormats formats is
        // accepted.
        if (read.size() == kMaxFormats) {
            throw std::runtime_error("the plug-in declares more than " +
                                     std::to_string(kMaxFormats) + " packet formats");
        }
        PacketFormat f = format_of(*list[i], static_cast<int>(i));
        for (const PacketFormat& earlier : read) {
            if (earlier.name == f.name) {
                throw std::runtime_error("format " + quoted(f.name) + " is declared twice");
            }
        }
        read.push_back(std::move(f));
    }
    // The whole list has been checked by now, so a throw above leaves the old table in place.
    // publish must come after the move, because the name and record pointers it stores point into
    // formats_ itself.
    formats_ = {};
    count_ = read.size();
    std::move(read.begin(), read.end(), formats_.begin());
    publish();
}

void FormatTable::publish() {
    names_.fill(kv_inline::FormatName{"", 0});
    records_.fill(nullptr);
    owning_.fill(0);
    packet_fields_.fill(-1);
    owning_[0] = kEveryField;  // an unformatted packet may hold a record in any field
    // The owning and packet-field arrays are shifted by one so that an unformatted packet's
    // format_id of -1 lands on entry 0; format 0 uses entry 1. The name and record arrays are not
    // shifted.
    for (std::size_t i = 0; i < count_; ++i) {
        const PacketFormat& f = formats_[i];
        names_[i] = kv_inline::FormatName{f.name.c_str(), f.name.size()};
        records_[i] = &f;
        owning_[i + 1] = static_cast<std::uint8_t>(f.owning_fields);
        packet_fields_[i + 1] = static_cast<std::int8_t>(f.packet_field);
    }
    // A string literal: a NUL follows its length characters (the inline prim_pk_format copies
    // it with the text).
    names_[kMaxFormats] = kv_inline::FormatName{"NONE", 4};
}

const PacketFormat* FormatTable::find(std::string_view name) const {
    for (std::size_t i = 0; i < count_; ++i) {
        if (formats_[i].name == name) {
            return &formats_[i];
        }
    }
    return nullptr;
}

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
        // Both ends must be reached: against the field "size", the name "sizes" matches four
        // characters but has no NUL there, so it is refused.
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
    // A nonzero return from the callback ends the walk. An address in no loaded object, such as
    // heap or stack memory, leaves read_only false and so counts as changeable.
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
            auto* q = static_cast<Query*>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD) {
                    continue;
                }
                // p_vaddr is relative to the object's load address, so dlpi_addr is added to
                // compare it with a real pointer. The end of the range is exclusive.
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
    // Runs before the chunks are freed and may call free procedures, so the plug-in must still be
    // loaded unless the pool has already been emptied.
    release_all();
}

void PacketPool::refill() {
    auto chunk = std::make_unique<Packet[]>(kChunk);
    // Counting down leaves chunk[0] at the head, so a new chunk is handed out in address order;
    // its last packet links to whatever the list held before.
    for (std::size_t i = kChunk; i-- > 0;) {
        chunk[i].state = PacketState::Free;
        chunk[i].format_id = -1;
        chunk[i].next_free = list_.free;
        list_.free = &chunk[i];
    }
    chunks_.push_back(std::move(chunk));
}

void PacketPool::checkpoint() {
    auto c = std::make_unique<Checkpoint>();
    for (const auto& chunk : chunks_) {
        auto copy = std::make_unique<Packet[]>(kChunk);
        // The copied next_free links still point into the original chunks, which is right because
        // rollback writes the bytes back to those same addresses.
        std::copy(chunk.get(), chunk.get() + kChunk, copy.get());
        c->chunks.push_back(std::move(copy));
    }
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
    // Restores the live count as well as the head, matching the links just copied back. The
    // checkpoint is kept, so a later rollback can return to it again.
    list_ = checkpoint_->list;
}

// Only the fields that can hold something are visited.
void PacketPool::destroy(Packet* pk) {
    // Destroying null or an already free packet does nothing; release_all and the recursion below
    // can therefore pass either.
    if (pk == nullptr || pk->state == PacketState::Free) {
        return;
    }
    pk->state = PacketState::Free;
    pk->format_id = -1;  // the inline field access takes a free packet for an unformatted one
    const PacketFormat* format = pk->format;
    const unsigned owning = format != nullptr ? format->owning_fields : (1u << kMaxFields) - 1;
    // A slot that is not set may hold a stale pointer from an earlier use, so ownership alone is
    // not enough. With set_mask 7 and owning 6, fields 1 and 2 are visited.
    unsigned mask = pk->set_mask & owning;
    pk->set_mask = 0;
    while (mask != 0) {
        const int i = std::countr_zero(mask);
        // Clears the lowest set bit: 6 becomes 4, then 0.
        mask &= mask - 1;
        FieldSlot& f = pk->fields[i];
        // The inner packet goes back to the pool by recursion, one level for each level of
        // nesting. A record without a free procedure is left as it is.
        if (format != nullptr && i == format->packet_field) {
            destroy(f.pk);
        } else if (f.rec != nullptr && f.free_proc != nullptr) {
            f.free_proc(f.rec);
        }
    }
    // Pushed at the head, so the next create reuses this packet first.
    pk->next_free = list_.free;
    list_.free = pk;
    --list_.live;
}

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
    // An unformatted packet has no field list to check against, so for it any index below
    // kMaxFields is allowed.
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
    // The record is read as starting with a char pointer. The text still belongs to the record, so
    // the result must not outlive it.
    return rec != nullptr ? *static_cast<char* const*>(rec) : nullptr;
}

}  // namespace kv::detail
