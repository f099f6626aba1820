// The one runner of every model's state table: stepping, labels, tracing and transition errors.
#include "frame/process_model.h"

#include <cstdio>
#include <cstring>
#include <string>

// Builds every label first and takes pointers into them only afterwards. A short string may keep
// its characters inside the string object, so a c_str() taken while enter_labels_ was still
// growing could dangle once the vector moved its elements. The step records point into this
// object's own vectors, which must therefore not change after construction.
FsmModel::FsmModel(const char* model_name, std::vector<FsmState> states)
    : name_(model_name), states_(std::move(states)) {
    const std::string prefix = std::string(name_) + " [";
    for (const FsmState& s : states_) {
        enter_labels_.push_back(prefix + s.name + " enter execs]");
        exit_labels_.push_back(prefix + s.name + " exit execs]");
        std::vector<std::string> tr_labels;
        for (const FsmTransition& t : s.transitions) {
            // The destination's name is looked up in states_, which already holds the whole table,
            // so a transition may lead to a later state. The index is used unchecked, so to_state
            // must lie in range.
            tr_labels.push_back(prefix + s.name + " -> " + states_[t.to_state].name + " : " +
                                t.condition + " / ]");
        }
        transition_labels_.push_back(std::move(tr_labels));
    }
    for (const auto& labels : transition_labels_) {
        std::vector<const char*> ptrs;
        for (const std::string& label : labels) {
            ptrs.push_back(label.c_str());
        }
        transition_label_ptrs_.push_back(std::move(ptrs));
    }
    for (std::size_t i = 0; i < states_.size(); ++i) {
        const FsmState& s = states_[i];
        // A state whose one transition has a null test and leads to state 2 gets only_to 2, and
        // the runners skip evaluation. A single transition with a test gets -1, since its test may
        // fail.
        const bool sole_default = s.transitions.size() == 1 && s.transitions[0].test == nullptr;
        steps_.push_back(Step{s.enter, s.exit, &s, enter_labels_[i].c_str(), exit_labels_[i].c_str(),
                              s.transitions.data(), transition_label_ptrs_[i].data(),
                              static_cast<int>(s.transitions.size()),
                              sole_default ? s.transitions[0].to_state : -1, s.forced});
    }
}

namespace {

std::vector<FsmState> states_of(std::span<const FsmFixedState> fixed) {
    std::vector<FsmState> states;
    for (const FsmFixedState& f : fixed) {
        // Counting stops at the first entry with a null condition name, so the used entries must
        // be contiguous from index 0.
        const int n = f.transition_count();
        states.push_back(FsmState{f.name, f.forced, f.enter, f.exit,
                                  std::vector<FsmTransition>(f.transitions.begin(),
                                                             f.transitions.begin() + n)});
    }
    return states;
}

}  // namespace

FsmModel::FsmModel(const char* model_name, std::span<const FsmFixedState> states)
    : FsmModel(model_name, states_of(states)) {}

// Names are compared by content and executives and tests by address, so two functions with
// identical bodies still count as different.
bool FsmModel::same_table(std::span<const FsmFixedState> fixed) const {
    if (fixed.size() != states_.size()) {
        return false;
    }
    for (std::size_t i = 0; i < fixed.size(); ++i) {
        const FsmFixedState& f = fixed[i];
        const FsmState& s = states_[i];
        const int n = f.transition_count();
        // The transition counts must be found equal here before the loop below may index both
        // tables with the same t.
        if (std::strcmp(f.name, s.name) != 0 || f.forced != s.forced || f.enter != s.enter ||
            f.exit != s.exit || static_cast<std::size_t>(n) != s.transitions.size()) {
            return false;
        }
        for (int t = 0; t < n; ++t) {
            const FsmTransition& a = f.transitions[t];
            const FsmTransition& b = s.transitions[t];
            // The range check on to_state also rejects a table whose destination is no state of
            // it, even if both forms agree.
            if (std::strcmp(a.condition, b.condition) != 0 || a.test != b.test ||
                a.to_state != b.to_state || std::strcmp(a.debugger_name, b.debugger_name) != 0 ||
                a.to_state < 0 || a.to_state >= static_cast<int>(fixed.size())) {
                return false;
            }
        }
    }
    return true;
}

namespace {

// What one invocation may write: the trace and the debugger/animation notifications.
struct StepContext {
    bool tracing;        // FSM trace lines
    bool state_lines;    // state and condition lines (not when the event's trace is inhibited)
    bool gui;            // debugger notifications
    bool animation;      // animation notifications
};

void trace_line(const StepContext& ctx, bool is_state_line, const char* format, const char* arg) {
    if (ctx.tracing && (!is_state_line || ctx.state_lines)) {
        sim_trace_section(format, arg);
    }
}

// Debugger and animation are independent, so one entry or exit may notify both, either or neither.
// The value of entering is 1 before the enter executives and 0 before the exit ones.
void notify_state(const StepContext& ctx, const FsmState& s, int entering) {
    if (ctx.gui) {
        sim_odb_gui_pr_state_change_notify(s.name, entering);
    }
    if (ctx.animation) {
        sim_obj_aapb_pr_state_update(s.name, s.forced ? 1 : 0, entering);
    }
}

// Chooses the transition out of state s: its index, or -1 when no condition holds.
int choose_transition(const FsmState& s, const StepContext& ctx) {
    const FsmTransition* trs = s.transitions.data();
    const std::size_t n = s.transitions.size();
    if (n == 1 && trs[0].test == nullptr) {
        return 0;
    }
    // The argument completes the word, giving "computing transition conditions".
    trace_line(ctx, true, "computing transition condition%s", "s");
    int true_count = 0;
    int chosen = -1;
    // The loop does not stop at the first true condition, because it must count them all to detect
    // an ambiguous choice. If tests 0 and 1 both hold, true_count is 2 and the later one, index 1,
    // is chosen.
    for (std::size_t i = 0; i < n; ++i) {
        // A null test holds only while nothing before it has held, which is why the default has to
        // come last. Placed first, it would hold at once and any later true test would raise the
        // count to 2.
        const bool holds = trs[i].test != nullptr ? trs[i].test() : true_count == 0;
        trace_line(ctx, true, "evaluating condition \"%s\"", trs[i].condition);
        trace_line(ctx, true, holds ? "evaluated true" : "evaluated false", nullptr);
        if (holds) {
            ++true_count;
            chosen = static_cast<int>(i);
        }
    }
    if (true_count != 1) {
        sim_pro_err_transit(s.name, true_count);
    }
    return chosen;
}

// The states entered from the frame's current block until an unforced state is entered, with
// the trace lines and notifications that ctx asks for.
void run_observed(const FsmModel& model, FsmFrameFields* frame, const StepContext& ctx) {
    const FsmModel::Step* steps = model.steps();
    const int block = frame->_op_current_block;
    // Block 5, for example, gives state 2 with at_exit true: the invocation resumes at the exit
    // executives of the state where the last one stopped.
    int state = block / 2;
    bool at_exit = (block % 2) == 1;
    for (;;) {
        const FsmModel::Step& step = steps[state];
        if (!at_exit) {
            // Set before the budget check and the executives, so that an error reported from
            // either names this state.
            frame->_op_current_state = step.enter_label;
            // Each state entry takes from the budget, so a cycle of forced states, which would
            // never reach the break below, ends up reported as a livelock.
            if (sim_pro_budget_take() == 0) {
                sim_pro_err_livelock(frame->_op_current_state);
            }
            trace_line(ctx, true, "state (%s): enter executives", step.state->name);
            notify_state(ctx, *step.state, 1);
            if (step.enter != nullptr) {
                step.enter();
            }
            if (!step.forced) {
                // The odd block makes the next invocation start with this state's exit executives
                // and not repeat its enter ones.
                frame->_op_current_block = 2 * state + 1;
                break;
            }
        }
        frame->_op_current_state = step.exit_label;
        trace_line(ctx, true, "state (%s): exit executives", step.state->name);
        notify_state(ctx, *step.state, 0);
        if (step.exit != nullptr) {
            step.exit();
        }
        const int tr = step.only_to >= 0 ? 0 : choose_transition(*step.state, ctx);
        if (tr < 0) {
            // With no transition to follow, the machine goes back to block 0, and the next
            // invocation enters the initial state.
            frame->_op_current_block = 0;
            break;
        }
        const FsmTransition& t = step.state->transitions[tr];
        frame->_op_current_state = model.transition_label(state, tr);
        // These lines depend on tracing alone, so they appear even when the state lines are
        // inhibited. The string is built only here, which spares untraced runs the allocation.
        if (ctx.tracing) {
            const std::string line = std::string("transition from state (") +
                                     step.state->name + ") to state (" +
                                     steps[t.to_state].state->name + ")";
            sim_trace_section("%s", line.c_str());
            sim_trace_print("condition: \"%s\"", t.condition);
        }
        if (ctx.gui) {
            sim_odb_gui_pr_transition_notify(t.debugger_name);
        }
        state = t.to_state;
        at_exit = false;
        // Stored before the loop enters the destination, so the frame already names the new state
        // while its enter executives run.
        frame->_op_current_block = 2 * state;
    }
}

// The same states as run_observed, for the invocations that write nothing (the common case),
// written out so that only the state loop itself stays: no context, no notifications.
void run_plain(const FsmModel& model, FsmFrameFields* frame) {
    const FsmModel::Step* steps = model.steps();
    const int block = frame->_op_current_block;
    int state = block / 2;
    bool entering = (block % 2) == 0;
    for (;;) {
        const FsmModel::Step& step = steps[state];
        if (entering) {
            frame->_op_current_state = step.enter_label;
            if (sim_pro_budget_take() == 0) {
                sim_pro_err_livelock(frame->_op_current_state);
            }
            if (step.enter != nullptr) {
                step.enter();
            }
            if (!step.forced) {
                frame->_op_current_block = 2 * state + 1;
                return;
            }
        }
        frame->_op_current_state = step.exit_label;
        if (step.exit != nullptr) {
            step.exit();
        }
        int tr = 0;
        if (step.only_to < 0) {
            int true_count = 0;
            tr = -1;
            for (int i = 0; i < step.transition_count; ++i) {
                const FsmCondition test = step.transitions[i].test;
                // The same rule as in choose_transition: all tests run, the last true one wins,
                // and a null test holds only if none before it did.
                if (test != nullptr ? test() : true_count == 0) {
                    ++true_count;
                    tr = i;
                }
            }
            if (true_count != 1) {
                sim_pro_err_transit(step.state->name, true_count);
            }
            if (tr < 0) {
                frame->_op_current_block = 0;
                return;
            }
        }
        frame->_op_current_state = step.transition_labels[tr];
        state = step.transitions[tr].to_state;
        entering = true;
        frame->_op_current_block = 2 * state;
    }
}

}  // namespace

void fsm_step(const FsmModel& model) {
    auto* frame = static_cast<FsmFrameFields*>(op_sv_ptr());
    if (frame == nullptr) {
        return;
    }
    const bool debug = sim_debug_mode() != 0;
    StepContext ctx{debug && sim_trace_active() != 0, false, false, false};
    // Inhibiting an event's trace drops only the state and condition lines; the transition lines
    // and the opening and closing sim_trace_fsm calls remain.
    ctx.state_lines = ctx.tracing && sim_ev_trace_inhibited() == 0;
    ctx.gui = debug && frame->_op_gui_state_tracing != 0;
    ctx.animation = sim_obj_aapb_animation_on() != 0;
    if (ctx.tracing) {
        sim_trace_fsm(model.name(), 1);
    }
    const int block = frame->_op_current_block;
    // With three states the valid blocks are 0 to 5. Any other value is reset to 0 and no
    // executive runs in this invocation.
    if (block < 0 || block >= 2 * static_cast<int>(model.states().size())) {
        frame->_op_current_block = 0;
    } else if (ctx.tracing || ctx.gui || ctx.animation) {
        run_observed(model, frame, ctx);
    } else {
        run_plain(model, frame);
    }
    // Closes the call made with 1 above, including when the block was out of range.
    if (ctx.tracing) {
        sim_trace_fsm(model.name(), 0);
    }
}

VosT_Obtype fsm_init(const FsmModel& model, std::size_t block_size, int* init_block_ptr) {
    const std::string type_name = std::string("proc state vars (") + model.name() + ")";
    VosT_Obtype type = Vos_Define_Object_Prstate(type_name.c_str(), block_size);
    // The caller may pass null if it does not want the initial block, which is 0, the enter block
    // of state 0.
    if (init_block_ptr != nullptr) {
        *init_block_ptr = 0;
    }
    return type;
}

// Fills in the block and label that the first fsm_step relies on, so the object must begin with
// FsmFrameFields. A failed allocation is passed on as null.
VosT_Address fsm_alloc(const FsmModel& model, VosT_Obtype obtype, int init_block) {
    VosT_Address block = Vos_Alloc_Object(obtype);
    if (block != nullptr) {
        auto* frame = static_cast<FsmFrameFields*>(block);
        frame->_op_current_block = init_block;
        frame->_op_current_state = model.enter_label(0);
    }
    return block;
}

// The result is cleared before the lookup, so an unknown name or a null block or name yields null
// and not a stale pointer.
void fsm_svar(const FsmStateVar* vars, std::size_t count, void* gen_ptr, const char* var_name,
              void** var_p_ptr) {
    if (var_p_ptr == nullptr) {
        return;
    }
    *var_p_ptr = nullptr;
    if (gen_ptr == nullptr || var_name == nullptr) {
        return;
    }
    // Offsets count bytes from the start of the block: a variable with offset 16 is found 16 bytes
    // past gen_ptr. The first matching name wins.
    for (std::size_t i = 0; i < count; ++i) {
        if (std::strcmp(vars[i].name, var_name) == 0) {
            *var_p_ptr = static_cast<char*>(gen_ptr) + vars[i].offset;
            return;
        }
    }
}

// Releases the current process's state block, so no state variable may be used after this call.
void fsm_terminate() {
    Vos_Poolmem_Dealloc(op_sv_ptr());
}
