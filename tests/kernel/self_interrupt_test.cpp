// Self interrupts a process schedules, its node's name and its own summary line, in a run.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "frame/kernel_ops.h"
#include "kernel/simulation.h"

namespace {

struct Seen {
    double time;
    int node;
    int code;
};
std::vector<Seen> seen;
std::vector<int> refused;

// At its begin: self interrupts at 2.0 (code 7), 1.0 (code 3) and 1.0 again (code 4), and two it
// may not have (before now, not a number); each self interrupt is noted; its terminate gives a
// summary line with its name.
void selfish_step() {
    if (prim_intrpt_type() == OPC_INTRPT_BEGSIM) {
        const int node = prim_id_self();
        prim_intrpt_schedule_self(2.0, 7 + node);
        prim_intrpt_schedule_self(1.0, 3 + node);
        prim_intrpt_schedule_self(1.0, 4 + node);
        refused.push_back(prim_intrpt_schedule_self(-1.0, 1));
        refused.push_back(prim_intrpt_schedule_self(std::numeric_limits<double>::quiet_NaN(), 1));
        EXPECT_EQ(prim_intrpt_code(), 0);
    } else if (prim_intrpt_type() == OPC_INTRPT_SELF) {
        seen.push_back({prim_sim_time(), prim_id_self(), prim_intrpt_code()});
    }
}
VosT_Obtype selfish_init(int* init_block) {
    *init_block = 0;
    return Vos_Define_Object_Prstate("proc state vars (selfish)", 8);
}
VosT_Address selfish_alloc(VosT_Obtype type, int) {
    return Vos_Alloc_Object(type);
}
void selfish_terminate() {
    char name[8];
    ASSERT_EQ(prim_id_name(prim_id_self(), name), OPC_COMPCODE_SUCCESS);
    prim_sim_summary_line(("node " + std::string(name) + " is done").c_str());
    Vos_Poolmem_Dealloc(op_sv_ptr());
}

TEST(SelfInterrupts, ComeAtTheirTimesInScheduleOrderWithTheirCodes) {
    seen.clear();
    refused.clear();
    kv::Scenario sc;
    sc.duration = 1.5;
    for (const char* name : {"first", "a name longer than the buffer"}) {
        kv::NodeSpec n;
        n.name = name;
        n.model = "selfish";
        sc.nodes.push_back(n);
    }
    kv::RunOptions o;
    o.local_models.emplace_back(
        "selfish", kv::ModelEntryPoints{selfish_step, selfish_init, selfish_alloc, nullptr,
                                        nullptr, selfish_terminate});
    kv::RunResult result;
    {
        kv::Simulation sim(sc, o);
        result = sim.run();
    }
    // Those at 1.0 in the order they were scheduled, node by node; those at 2.0 past the end.
    ASSERT_EQ(seen.size(), 4u);
    const Seen expected[] = {{1.0, 0, 3}, {1.0, 0, 4}, {1.0, 1, 4}, {1.0, 1, 5}};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].time, expected[i].time);
        EXPECT_EQ(seen[i].node, expected[i].node);
        EXPECT_EQ(seen[i].code, expected[i].code);
    }
    EXPECT_EQ(refused, std::vector<int>(4, OPC_COMPCODE_FAILURE));
    ASSERT_GE(result.summary_lines.size(), 2u);
    EXPECT_EQ(result.summary_lines[0], "node first is done");
    EXPECT_EQ(result.summary_lines[1], "node a name  is done");  // seven characters and the NUL
}

}  // namespace
