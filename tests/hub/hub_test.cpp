// The hub through the test driver: first interrupt, routing by the last octet, idle on other
// interrupts, and its trace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/process_model.h"
#include "kernel/driver.h"
#include "tests/support/deliver_text.h"
#include "tests/support/sent_fields.h"

namespace {

int address(int a, int b, int c, int d) {
    return static_cast<int>((static_cast<unsigned>(a) << 24) | (static_cast<unsigned>(b) << 16) |
                            (static_cast<unsigned>(c) << 8) | static_cast<unsigned>(d));
}

// GoogleTest builds a new fixture for each test, so every test starts from a fresh driver whose
// hub has already had its first interrupt.
class Hub : public ::testing::Test {
protected:
    Hub() {
        hub = driver.create("megaco_hub_node", {}, "hub");
        driver.begin(hub);
    }
    const FsmFrameFields& frame() { return *static_cast<FsmFrameFields*>(driver.state_block(hub)); }
    // A megaco_pkt_v0 for the address, delivered on in_stream; returns the packet delivered.
    Packet* deliver(int dest, int in_stream, double at) {
        // The prim_ calls name no process, so the hub has to be current before the packet is made.
        driver.make_current(hub);
        Packet* pk = prim_pk_create_fmt("megaco_pkt_v0");
        prim_pk_nfd_set(pk, "dest_address", dest);
        // The driver refuses to go back in time, so successive calls need values of `at` that do
        // not decrease.
        driver.deliver(hub, in_stream, pk, at);
        return pk;
    }
    kv::Driver driver;
    int hub = 0;
};

TEST_F(Hub, FirstInterruptRunsOnlyIdleEnterAndWaits) {
    EXPECT_EQ(frame()._op_current_block, 1);
    EXPECT_STREQ(frame()._op_current_state, "megaco_hub_node [idle enter execs]");
    EXPECT_TRUE(driver.take_sent(hub).empty());
}

TEST_F(Hub, RoutesByLastOctetTheSameObjectFromAnyStream) {
    struct Case {
        int dest;
        int in_stream;
        int out_stream;
    };
    // The expected stream is the last octet minus one: 4 gives 3, 255 gives 254 and 0 gives -1.
    // Repeated octets with another network or arrival stream show that neither matters.
    const Case cases[] = {
        {address(192, 168, 0, 4), 0, 3}, {address(192, 168, 0, 4), 5, 3},
        {address(10, 1, 1, 7), 1, 6},    {address(172, 16, 0, 7), 2, 6},
        {address(10, 0, 0, 1), 3, 0},    {address(10, 0, 0, 255), 0, 254},
        {address(10, 0, 0, 0), 0, -1},  // no such stream: the kernel's to report
    };
    double t = 1.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dest);
        Packet* pk = deliver(c.dest, c.in_stream, t);
        t += 1.0;
        std::vector<kv::SentPacket> sent = driver.take_sent(hub);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].stream, c.out_stream);
        // Comparing pointers proves that the hub forwards the packet itself, not a copy.
        EXPECT_EQ(sent[0].packet, pk);
        EXPECT_EQ(kvtest::int_field(sent[0], "dest_address"), c.dest);
        EXPECT_EQ(frame()._op_current_block, 1);
    }
    // A packet the hub failed to take would be counted here.
    EXPECT_EQ(driver.unread_packets(), 0u);
}

TEST_F(Hub, ForwardsTheMessageUnchanged) {
    const std::string text = "MEGACO/1 [10.0.0.1]:2944\nReply = 7 {}";
    kvtest::deliver_text(driver, hub, 0, text, 1.0, address(10, 0, 0, 2));
    std::vector<kv::SentPacket> sent = driver.take_sent(hub);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].stream, 1);
    EXPECT_EQ(sent[0].inner_format, "NONE");
    ASSERT_TRUE(sent[0].has_text);
    EXPECT_EQ(sent[0].text, text);
    // The size counts the closing NUL: 37 characters give 38 * 8 = 304 bits, and the 32-bit
    // address field makes 336 for the whole packet.
    const auto data_bits = static_cast<std::int64_t>(text.size() + 1) * 8;
    EXPECT_EQ(sent[0].inner_size_bits, data_bits);
    EXPECT_EQ(sent[0].size_bits, 32 + data_bits);
}

TEST_F(Hub, RegularInterruptTakesDefaultBackToIdleWithNoPacket) {
    // Tracing starts after the fixture's first interrupt, so the expected lines hold this one
    // interrupt only.
    driver.set_trace(true);
    driver.regular(hub, 1.0);
    EXPECT_TRUE(driver.take_sent(hub).empty());
    EXPECT_EQ(frame()._op_current_block, 1);
    const std::string p = "1.000000 node \"hub\": ";
    const std::vector<std::string> expected{
        p + "fsm megaco_hub_node",
        p + "state (idle): exit executives",
        p + "computing transition conditions",
        p + "evaluating condition \"PKT_ARRIVAL\"",
        p + "evaluated false",
        p + "evaluating condition \"default\"",
        p + "evaluated true",
        p + "transition from state (idle) to state (idle)",
        p + "    condition: \"default\"",
        p + "state (idle): enter executives",
        p + "end fsm megaco_hub_node",
    };
    EXPECT_EQ(driver.trace_lines(), expected);
    EXPECT_TRUE(driver.kernel_reports().empty());
}

TEST_F(Hub, SvarFindsNothing) {
    // _op_current_block is a real frame field, yet it must not be found by name either; the empty
    // and null names must be survived.
    const std::vector<const char*> names{"pkptr", "dest_address", "_op_current_block", "", nullptr};
    for (const char* name : names) {
        EXPECT_EQ(driver.svar(hub, name), nullptr);
    }
}

}  // namespace
