// The process-model frame: a table of states and transitions, and the one runner that steps it.
//
// Every model declares its states (name, forced or unforced, enter and exit executives) and each
// state's transitions (condition name, condition test, destination, debugger name) in its own
// order; fsm_step executes one invocation of the machine on the current process's state block.
// Block numbering: state k has enter block 2k and exit block 2k+1; state 0 is the initial state.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <utility>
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

// A state of a table written as a constant (constexpr), which a model's runner can be
// specialised on at compile time (fsm_step_fixed): at most kFsmMaxTransitions transitions, the
// unused entries left empty (a null condition name).
inline constexpr std::size_t kFsmMaxTransitions = 6;
struct FsmFixedState {
    const char* name;
    bool forced;
    FsmExecutive enter;  // may be null
    FsmExecutive exit;   // may be null
    std::array<FsmTransition, kFsmMaxTransitions> transitions;

    constexpr int transition_count() const {
        int n = 0;
        while (n < static_cast<int>(kFsmMaxTransitions) && transitions[n].condition != nullptr) {
            ++n;
        }
        return n;
    }
};

// A model's whole table and the labels derived from it (kept for _op_current_state, which must
// stay valid for the kernel's error reports).
class FsmModel {
public:
    FsmModel(const char* model_name, std::vector<FsmState> states);
    // The same table from its constant form.
    FsmModel(const char* model_name, std::span<const FsmFixedState> states);

    // Whether this table is the constant one, state by state and transition by transition (a
    // runner specialised on the constant table runs only a model built from it).
    bool same_table(std::span<const FsmFixedState> states) const;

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

// ---- The runner specialised on a constant table ------------------------------------------------
// fsm_step_fixed<kTable>(model, same) runs the invocation that writes nothing (no trace, no
// debugger, no animation) with the table known at compile time: each state's executives and
// conditions are direct calls the compiler may inline, and a sole default transition costs
// nothing to choose. Labels, the budget of state entries, the livelock and transition errors are
// those of fsm_step. Any other invocation, and a model whose run-time table is not kTable (same:
// model.same_table(kTable), checked once when the model is built), goes to fsm_step.
namespace fsm_fixed {

// The tests against null are ordinary ones on constants, which the compiler folds (an address is
// not a constant expression in every build, the sanitizer's included).
template <FsmExecutive F>
inline void execute() {
    if (F != nullptr) {
        F();
    }
}

// Whether a condition holds: a test, or the default (null), which holds when no earlier did.
template <FsmCondition Test>
inline bool holds(int true_count) {
    if (Test == nullptr) {
        return true_count == 0;
    }
    return Test();
}

// Runs state S from its enter (entering) or exit executives; the next state, or -1 when the
// invocation stops.
template <const auto& Table, std::size_t S>
inline int run_state(const FsmModel::Step* steps, FsmFrameFields* frame, bool entering) {
    constexpr const FsmFixedState& st = Table[S];
    constexpr int n = st.transition_count();
    const FsmModel::Step& step = steps[S];
    if (entering) {
        frame->_op_current_state = step.enter_label;
        if (sim_pro_budget_take() == 0) {
            sim_pro_err_livelock(frame->_op_current_state);
        }
        execute<st.enter>();
        if constexpr (!st.forced) {
            frame->_op_current_block = 2 * static_cast<int>(S) + 1;
            return -1;
        }
    }
    frame->_op_current_state = step.exit_label;
    execute<st.exit>();
    int tr = 0;
    if (!(n == 1 && st.transitions[0].test == nullptr)) {
        int true_count = 0;
        tr = -1;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((holds<st.transitions[I].test>(true_count) ? (++true_count, tr = static_cast<int>(I))
                                                         : 0),
             ...);
        }(std::make_index_sequence<static_cast<std::size_t>(n)>{});
        if (true_count != 1) {
            sim_pro_err_transit(st.name, true_count);
        }
        if (tr < 0) {
            frame->_op_current_block = 0;
            return -1;
        }
    }
    frame->_op_current_state = step.transition_labels[tr];
    const int to = step.transitions[tr].to_state;
    frame->_op_current_block = 2 * to;
    return to;
}

template <const auto& Table, std::size_t... S>
inline int run_any(int state, const FsmModel::Step* steps, FsmFrameFields* frame, bool entering,
                   std::index_sequence<S...>) {
    int next = -1;
    static_cast<void>(((state == static_cast<int>(S)
                            ? (next = run_state<Table, S>(steps, frame, entering), true)
                            : false) ||
                       ...));
    return next;
}

}  // namespace fsm_fixed

template <const auto& Table>
void fsm_step_fixed(const FsmModel& model, bool same) {
    constexpr std::size_t kStates = std::size(Table);
    kv_inline::Invocation* inv = kv_invocation;
    auto* frame = static_cast<FsmFrameFields*>(inv->cur_block);
    if (frame == nullptr) {
        return;
    }
    if (!same || inv->tracing || inv->animation) {
        fsm_step(model);
        return;
    }
    const int block = frame->_op_current_block;
    if (block < 0 || block >= 2 * static_cast<int>(kStates)) {
        frame->_op_current_block = 0;
        return;
    }
    const FsmModel::Step* steps = model.steps();
    int state = block / 2;
    bool entering = (block % 2) == 0;
    for (;;) {
        state = fsm_fixed::run_any<Table>(state, steps, frame, entering,
                                          std::make_index_sequence<kStates>{});
        if (state < 0) {
            return;
        }
        entering = true;
    }
}

// Bodies of the init, alloc, svar and terminate entry points, shared by every model.
VosT_Obtype fsm_init(const FsmModel& model, std::size_t block_size, int* init_block_ptr);
VosT_Address fsm_alloc(const FsmModel& model, VosT_Obtype obtype, int init_block);
void fsm_svar(const FsmStateVar* vars, std::size_t count, void* gen_ptr, const char* var_name,
              void** var_p_ptr);
void fsm_terminate();
