// The process-model frame: a table of states and transitions, and the one runner that steps it.
//
// Every model declares its states (name, forced or unforced, enter and exit executives) and each
// state's transitions (condition name, condition test, destination, debugger name) in its own
// order; fsm_step executes one invocation of the machine on the current process's state block.
// Block numbering: state k has enter block 2k and exit block 2k+1; state 0 is the initial state.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "frame/kernel_ops.h"

// The frame's fields at the head of every state block, in this order.
struct FsmFrameFields {
    int _op_gui_state_tracing;
    int _op_current_block;
    const char* _op_current_state;
};

using FsmExecutive = void (*)();
using FsmCondition = bool (*)();

// A transition; test is null for the unconditional one, whose condition name is "default".
struct FsmTransition {
    const char* condition;
    FsmCondition test;
    int to_state;
    const char* debugger_name;
};

struct FsmState {
    const char* name;
    bool forced;
    FsmExecutive enter;  // may be null
    FsmExecutive exit;   // may be null
    std::vector<FsmTransition> transitions;  // conditions in evaluation order, default last
};

// A model's whole table and the labels derived from it (kept for _op_current_state, which must
// stay valid for the kernel's error reports).
class FsmModel {
public:
    FsmModel(const char* model_name, std::vector<FsmState> states);

    const char* name() const { return name_; }
    const std::vector<FsmState>& states() const { return states_; }
    const char* enter_label(int state) const { return enter_labels_[state].c_str(); }
    const char* exit_label(int state) const { return exit_labels_[state].c_str(); }
    const char* transition_label(int state, int tr) const {
        return transition_labels_[state][tr].c_str();
    }

    // What the runner reads of a state at each entry, gathered into one record.
    struct Step {
        FsmExecutive enter;
        FsmExecutive exit;
        const FsmState* state;
        const char* enter_label;
        const char* exit_label;
        const FsmTransition* transitions;
        const char* const* transition_labels;
        int transition_count;
        int only_to;  // the destination of a sole unconditional transition, else -1
        bool forced;
    };
    const Step* steps() const { return steps_.data(); }

private:
    const char* name_;
    std::vector<FsmState> states_;
    std::vector<std::string> enter_labels_;
    std::vector<std::string> exit_labels_;
    std::vector<std::vector<std::string>> transition_labels_;
    std::vector<std::vector<const char*>> transition_label_ptrs_;
    std::vector<Step> steps_;
};

// A state variable known to the svar entry point: its name and offset in the state block.
struct FsmStateVar {
    const char* name;
    std::size_t offset;
};

// One invocation of the state machine on the current process's block (op_sv_ptr).
void fsm_step(const FsmModel& model);

// Bodies of the init, alloc, svar and terminate entry points, shared by every model.
VosT_Obtype fsm_init(const FsmModel& model, std::size_t block_size, int* init_block_ptr);
VosT_Address fsm_alloc(const FsmModel& model, VosT_Obtype obtype, int init_block);
void fsm_svar(const FsmStateVar* vars, std::size_t count, void* gen_ptr, const char* var_name,
              void** var_p_ptr);
void fsm_terminate();
