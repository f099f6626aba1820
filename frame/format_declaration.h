// The packet formats a plug-in declares beside its models: each format's name and its fields
// (name, value type, size in bits), in field order.
//
// The plug-in exports `kestrelvox_formats`, a list of format declarations ending with a null
// pointer; the kernel reads it when it loads the plug-in and knows no other formats. A format's
// id is its place in that list. A formatted packet's size is the sum of its fields' declared
// sizes plus the total sizes of the packets its packet field holds; a packet field declares no
// size of its own. At most kv_inline::kMaxFormats formats of at most kv_inline::kMaxFields
// fields each, at most one packet field per format, names unique; the kernel refuses a plug-in
// whose list breaks one of these.
//
// The records are plain and hold only pointers to static data, so the kernel can read them
// through dlsym; everything stays valid while the plug-in is loaded.
#pragma once

#include <cstdint>

enum PkFieldDeclType {
    PK_FIELD_INTEGER = 0,  // written and read as an int
    PK_FIELD_DOUBLE = 1,   // written and read as a double
    PK_FIELD_PACKET = 2,   // holds another packet, which the holder owns
    PK_FIELD_STRUCT = 3,   // holds a record set with its copy and free procedures
};

struct PkFieldDecl {
    const char* name;
    PkFieldDeclType type;
    std::int64_t bits;  // declared size; 0 for a packet field
};

struct PkFormatDecl {
    const char* name;  // as prim_pk_create_fmt and prim_pk_format give it
    const PkFieldDecl* fields;
    int field_count;
};

// The signature the kernel looks up: `kestrelvox_formats`.
using PacketFormatsEntry = const PkFormatDecl* const* (*)();
