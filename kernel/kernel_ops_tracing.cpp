// The frame's hooks of frame/kernel_ops.h: state-machine tracing, the debugger's notifications
// and the livelock and transition errors.
#include "kernel/kernel_ops_support.h"

using kv::detail::Kernel;
using kv::detail::K;

namespace {

void trace_out(const std::string& body) {
    Kernel* k = K();
    if (k == nullptr || !k->invocation.tracing) {
        return;
    }
    k->trace(k->where() + ": " + body);
}

}  // namespace

// ---- State-machine tracing, debugger and error hooks -------------------------------------------

int sim_ev_trace_inhibited() {
    return 0;
}

void sim_trace_fsm(const char* model_name, int open) {
    trace_out(std::string(open != 0 ? "fsm " : "end fsm ") +
              (model_name != nullptr ? model_name : ""));
}

void sim_trace_section(const char* format, const char* arg) {
    trace_out(kv::detail::substitute(format != nullptr ? format : "", arg));
}

void sim_trace_print(const char* format, const char* arg) {
    trace_out("    " + kv::detail::substitute(format != nullptr ? format : "", arg));
}

void sim_pro_err_livelock(const char* state_label) {
    Kernel* k = K();
    if (k == nullptr) {
        return;
    }
    k->report("kestrelvox: " + k->where() + ": livelock: more than " +
              std::to_string(kv::detail::kStateEntryBudget) +
              " state entries in one invocation, at \"" +
              (state_label != nullptr ? state_label : "") +
              "\"; the invocation is abandoned and the simulation ends (a cycle of forced states "
              "needs an unforced state to wait in)");
    k->end_lines.push_back(kv::detail::KernelEndLine{
        k->invocation.now, k->cur_proc,
        std::string("livelock in ") + (state_label != nullptr ? state_label : "")});
    k->ended = true;
    throw kv::detail::InvocationAbort{};
}

void sim_pro_err_transit(const char* state_name, int true_count) {
    Kernel* k = K();
    if (k == nullptr) {
        return;
    }
    const std::string state = state_name != nullptr ? state_name : "";
    k->report("kestrelvox: " + k->where() + ": transition error in state \"" + state +
              "\": " + std::to_string(true_count) + " conditions true, exactly one must hold; " +
              (true_count == 0 ? "the process restarts at its initial block"
                               : "the last true one is taken"));
}

void sim_odb_gui_pr_state_change_notify(const char* state_name, int entering) {
    trace_out(std::string("debugger: ") + (entering != 0 ? "enter " : "exit ") +
              (state_name != nullptr ? state_name : ""));
}

void sim_odb_gui_pr_transition_notify(const char* transition_name) {
    trace_out(std::string("debugger: transition ") +
              (transition_name != nullptr ? transition_name : ""));
}

void sim_obj_aapb_pr_state_update(const char*, int, int) {}
