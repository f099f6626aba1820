// The six entry points of a process model, as the kernel finds them in the plug-in, and its
// optional attribute declaration.
#pragma once

#include "frame/attribute_declaration.h"
#include "frame/kernel_ops.h"

namespace kv {

struct ModelEntryPoints {
    void (*step)() = nullptr;                            // the state-machine function
    VosT_Obtype (*init)(int* init_block_ptr) = nullptr;  // once per model
    VosT_Address (*alloc)(VosT_Obtype, int) = nullptr;   // once per process
    void (*svar)(void* gen_ptr, const char* var_name, void** var_p_ptr) = nullptr;
    void (*diag)() = nullptr;
    void (*terminate)() = nullptr;  // when the process ends
    ModelDeclEntry declare = nullptr;  // _op_NAME_attributes; null when the model has none
};

}  // namespace kv
