// The memory operations of frame/kernel_ops.h: state blocks, lists and program memory.
#include <cstring>
#include <memory>

#include "kernel/kernel_ops_support.h"

using kv::detail::Kernel;
using kv::detail::K;
using kv::detail::refuse;

// ---- State blocks -------------------------------------------------------------------------------

VosT_Obtype Vos_Define_Object_Prstate(const char* type_name, std::size_t block_size) {
    Kernel* k = K();
    if (k == nullptr) {
        return nullptr;
    }
    k->obtypes.push_back(std::make_unique<VosObtypeRec>(
        VosObtypeRec{type_name != nullptr ? type_name : "", block_size}));
    return k->obtypes.back().get();
}

VosT_Address Vos_Alloc_Object(VosT_Obtype type) {
    if (type == nullptr) {
        return nullptr;
    }
    return prim_prg_mem_alloc(type->size);
}

void Vos_Poolmem_Dealloc(VosT_Address block) {
    prim_prg_mem_free(block);
}

// ---- Lists --------------------------------------------------------------------------------------

PrgList* prim_prg_list_create() {
    Kernel* k = K();
    if (k == nullptr) {
        return nullptr;
    }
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

void* prim_prg_list_access(PrgList* list, int index) {
    const int i = list_index(list, index);
    return i >= 0 ? list->items[i] : nullptr;
}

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
    if (!kv::detail::MemoryTracker::free(block)) {
        refuse("prim_prg_mem_free", "the block is not a live kernel block (freed twice?)");
    }
}

void* prim_prg_mem_copy_create(const void* src, std::size_t size) {
    if (src == nullptr) {
        return nullptr;
    }
    void* copy = prim_prg_mem_alloc(size);
    if (copy != nullptr && size > 0) {
        std::memcpy(copy, src, size);
    }
    return copy;
}

