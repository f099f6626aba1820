// The attributes a process model reads, as the model publishes them beside its six entry points.
//
// A model `NAME` of the plug-in may export `_op_NAME_attributes`, returning its declaration: for
// each attribute the name exactly as the model reads it, where it is read from (the node or the
// simulation), how it is read (the value type), its unit, one line of meaning, and what the
// model does when the attribute is absent or unreadable (the lines it passes to prim_sim_end and
// whether that ends the run). The plug-in also exports `kestrelvox_models`, the names of its
// models. Both are optional: a model without a declaration still runs, it is only not checked.
//
// The records are plain and hold only pointers to static data, so the kernel can read them
// through dlsym; everything stays valid while the plug-in is loaded.
#pragma once

#include <cstddef>

#include "frame/kernel_ops.h"

enum AttrDeclScope { ATTR_SCOPE_NODE = 0, ATTR_SCOPE_SIMULATION = 1 };

// How the model reads the value:
//   ATTR_TYPE_INTEGER  an int: a TOML integer in int range, or a float with no fractional part
//   ATTR_TYPE_DOUBLE   a double: any number
//   ATTR_TYPE_STRING   a text of at most max_length characters; an integer reads as its digits
//   ATTR_TYPE_ADDRESS  a text as above that the model converts to an address with `accepts`
//   ATTR_TYPE_TICKS    a double counting the node's regular interrupts (ticks), not seconds
enum AttrDeclType {
    ATTR_TYPE_INTEGER = 0,
    ATTR_TYPE_DOUBLE = 1,
    ATTR_TYPE_STRING = 2,
    ATTR_TYPE_ADDRESS = 3,
    ATTR_TYPE_TICKS = 4,
};

struct AttrDecl {
    const char* name;     // exactly as the model reads it
    AttrDeclScope scope;
    AttrDeclType type;
    const char* unit;     // "" when the value has none
    const char* meaning;  // one line
    std::size_t max_length;  // texts: the longest the model's field holds; 0 for numbers
    int has_range;        // 1: the value must lie in [min, max]
    double min;
    double max;
    int required;         // 1: without a readable value the model ends the run
    // The lines the model passes to prim_sim_end without a readable value, separated by '\n';
    // "" when it goes on without it.
    const char* missing_lines;
    const char* when_missing;  // what happens then, in words
    // Addresses: the model's own conversion of the text (true when it accepts it); else null.
    Boolean (*accepts)(const char* text);
};

struct ModelDecl {
    const char* model;     // the model's name, as scenarios give it
    const char* summary;   // one line: what the model is
    const char* interval;  // what the node's interval means to it
    const AttrDecl* attributes;  // in the order the model reads them
    int attribute_count;
};

// The signatures the kernel looks up: `_op_NAME_attributes` and `kestrelvox_models` (a list of
// names ending with a null pointer).
using ModelDeclEntry = const ModelDecl* (*)();
using PluginModelsEntry = const char* const* (*)();
