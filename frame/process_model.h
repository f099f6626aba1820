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
// conditions are direct calls the compiler may inline, and each transition goes straight on to
// the code of its destination (a chain of up to fsm_fixed::kChainDepth states, after which the
// runner dispatches on the state number and starts a new chain). Labels, the budget of state
// entries, the livelock and transition errors are those of fsm_step; the frame's fields
// (_op_current_block, _op_current_state) are written where the invocation stops or reports, which
// is where anything outside the runner reads them (no executive reads its own frame). Any other
// invocation, and a model whose run-time table is not kTable (same: model.same_table(kTable),
// checked once when the model is built), goes to fsm_step.
namespace fsm_fixed {

// States entered by one chain before the runner dispatches on the state number again.
inline constexpr int kChainDepth = 4;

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

// One invocation's state: the frame, the run-time table's labels, the budget of state entries
// left (kept here and written back to the invocation where the runner stops or reports), and the
// state a chain stopped before (-1: the invocation is over).
struct Run {
    FsmFrameFields* frame;
    const FsmModel::Step* steps;
    kv_inline::Invocation* inv;
    int left;
    int next;
};

template <const auto& Table, std::size_t S, int Depth>
inline void enter(Run& r);

// The transition to state To, from a chain that has entered Depth states.
template <const auto& Table, std::size_t To, int Depth>
inline void go(Run& r) {
    if constexpr (Depth >= kChainDepth) {
        r.next = static_cast<int>(To);
    } else {
        enter<Table, To, Depth + 1>(r);
    }
}

// State S from its exit executives: the transition chosen and its destination.
template <const auto& Table, std::size_t S, int Depth>
inline void leave(Run& r) {
    constexpr const FsmFixedState& st = Table[S];
    constexpr int n = st.transition_count();
    execute<st.exit>();
    if constexpr (n == 1 && st.transitions[0].test == nullptr) {
        go<Table, static_cast<std::size_t>(st.transitions[0].to_state), Depth>(r);
    } else {
        int true_count = 0;
        int tr = -1;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((holds<st.transitions[I].test>(true_count) ? (++true_count, tr = static_cast<int>(I))
                                                         : 0),
             ...);
        }(std::make_index_sequence<static_cast<std::size_t>(n)>{});
        if (true_count != 1) {
            r.frame->_op_current_state = r.steps[S].exit_label;
            sim_pro_err_transit(st.name, true_count);
        }
        if (tr < 0) {
            r.frame->_op_current_block = 0;
            r.frame->_op_current_state = r.steps[S].exit_label;
            return;
        }
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            static_cast<void>(
                ((tr == static_cast<int>(I)
                      ? (go<Table, static_cast<std::size_t>(st.transitions[I].to_state), Depth>(r),
                         true)
                      : false) ||
                 ...));
        }(std::make_index_sequence<static_cast<std::size_t>(n)>{});
    }
}

// State S from its enter executives. An unforced state ends the invocation there.
template <const auto& Table, std::size_t S, int Depth>
inline void enter(Run& r) {
    constexpr const FsmFixedState& st = Table[S];
    if (r.left <= 0) [[unlikely]] {
        r.frame->_op_current_block = 2 * static_cast<int>(S);
        r.frame->_op_current_state = r.steps[S].enter_label;
        r.inv->budget = r.left;
        sim_pro_err_livelock(r.frame->_op_current_state);
    } else {
        --r.left;
    }
    execute<st.enter>();
    if constexpr (!st.forced) {
        r.frame->_op_current_block = 2 * static_cast<int>(S) + 1;
        r.frame->_op_current_state = r.steps[S].enter_label;
    } else {
        leave<Table, S, Depth>(r);
    }
}

// A chain from the block stored in the frame (block 2S enters S, 2S + 1 leaves it), or from the
// enter block of a state a chain stopped before (entering).
template <const auto& Table, std::size_t... S>
inline void dispatch(Run& r, int block, std::index_sequence<S...>) {
    static_cast<void>(
        ((block == 2 * static_cast<int>(S)       ? (enter<Table, S, 0>(r), true)
          : block == 2 * static_cast<int>(S) + 1 ? (leave<Table, S, 0>(r), true)
                                                 : false) ||
         ...));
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
    if (!same || (inv->tracing | inv->animation)) {
        fsm_step(model);
        return;
    }
    const int block = frame->_op_current_block;
    if (static_cast<unsigned>(block) >= 2 * static_cast<unsigned>(kStates)) {
        frame->_op_current_block = 0;
        return;
    }
    fsm_fixed::Run r{frame, model.steps(), inv, inv->budget, -1};
    fsm_fixed::dispatch<Table>(r, block, std::make_index_sequence<kStates>{});
    while (r.next >= 0) {
        const int state = r.next;
        r.next = -1;
        fsm_fixed::dispatch<Table>(r, 2 * state, std::make_index_sequence<kStates>{});
    }
    inv->budget = r.left;
}

// Bodies of the init, alloc, svar and terminate entry points, shared by every model.
VosT_Obtype fsm_init(const FsmModel& model, std::size_t block_size, int* init_block_ptr);
VosT_Address fsm_alloc(const FsmModel& model, VosT_Obtype obtype, int init_block);
void fsm_svar(const FsmStateVar* vars, std::size_t count, void* gen_ptr, const char* var_name,
              void** var_p_ptr);
void fsm_terminate();
