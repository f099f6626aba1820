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

// The records the kernel shares with the inline operations.
#include "frame/shared_layout.h"

// Kernel objects the models hold by pointer (the packet record is frame/shared_layout.h's).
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

// Procedures a structure field is set with: PrgCopyProc and PrgFreeProc (frame/shared_layout.h).

// Interrupt types returned by prim_intrpt_type.
inline constexpr int OPC_INTRPT_BEGSIM = 13;  // the first interrupt every process gets, at time 0
inline constexpr int OPC_INTRPT_STRM = 4;     // a packet arrived on an input stream
inline constexpr int OPC_INTRPT_REGULAR = 5;  // the node's periodic regular interrupt
inline constexpr int OPC_INTRPT_SELF = 1;     // an interrupt the process scheduled for itself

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

// Schedules a self interrupt of the current process at `time` (not before the current time) with
// `code`, which prim_intrpt_code() gives during it; OPC_COMPCODE_FAILURE (nothing scheduled) for
// an earlier or non-finite time or where nothing can be scheduled (no process is current).
int prim_intrpt_schedule_self(double time, int code);
// The code of the current self interrupt; 0 during any other interrupt.
int prim_intrpt_code();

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
// The node's name, as the scenario gives it, into text (truncated to capacity - 1 characters and
// NUL-terminated); OPC_COMPCODE_FAILURE for no such node.
int prim_id_name(Objid obj, char* text, std::size_t capacity);
template <std::size_t N>
int prim_id_name(Objid obj, char (&text)[N]) {
    return prim_id_name(obj, text, N);
}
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

// A line for the run's summary, which the runner prints after the run (a node's own figures, at
// its terminate for instance); lines keep the order of the calls.
void prim_sim_summary_line(const char* line);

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

// The inline operations.
#include "frame/inline_ops.h"
