// What an observer reads of the packets and formats of a run.
#include "kernel/run_observer.h"

#include <cstring>

#include "kernel/packet.h"

namespace kv {

std::string_view PacketView::text(int field, std::size_t max) const {
    const void* rec = detail::packet_field_record(pk_, field);
    if (rec == nullptr) {
        return {};
    }
    const char* t = *static_cast<const char* const*>(rec);
    // The scan stops after max bytes, so a 10-character text with max 4 gives its first 4. The
    // view copies nothing: it points at the record's own text.
    return t != nullptr ? std::string_view(t, ::strnlen(t, max)) : std::string_view();
}

int PacketFormats::id(std::string_view format) const {
    const detail::PacketFormat* f = table_->find(format);
    return f != nullptr ? f->id : -1;
}

int PacketFormats::field(int format, std::string_view name) const {
    // Turns away the -1 that id() gives for an unknown name, so the two calls can be chained
    // without a test between them.
    if (format < 0 || static_cast<std::size_t>(format) >= table_->size()) {
        return -1;
    }
    const auto& fields = table_->by_id(format).fields;
    // A linear search comparing names; the first match wins, and its position is the index.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::int64_t PacketFormats::structure_bits(int format) const {
    if (format < 0 || static_cast<std::size_t>(format) >= table_->size()) {
        return 0;
    }
    // Struct fields of 64 and 32 bits beside a 16-bit field of another type give 96.
    std::int64_t bits = 0;
    for (const detail::FieldDef& f : table_->by_id(format).fields) {
        if (f.type == detail::FieldType::Struct) {
            bits += f.bits;
        }
    }
    return bits;
}

std::string_view PacketFormats::name(int format) const {
    // Ids at or past the table's size get this name too, not just -1.
    if (format < 0 || static_cast<std::size_t>(format) >= table_->size()) {
        return "NONE";
    }
    return table_->by_id(format).name;
}

}  // namespace kv
