// The shipped basic call end to end: the controller's identifiers, and what the voice packets and
// the statistics say, read from the --messages and --stats files rather than from a stored trace.
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace {

using e2e::Delivery;

// Command text as the controller composes it: "MEGACO/1 [10.0.0.1]:2944\nTransaction = N {\n..."
constexpr std::string_view kCommandHead = "MEGACO/1 [10.0.0.1]:2944\nTransaction = ";

struct Command {
    double sent = 0.0;      // the controller sent it
    double answered = 0.0;  // the gateway's reply reached the controller
    std::string to;         // the gateway the hub delivered it to
    std::string text;
};

class BasicCall : public e2e::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        const e2e::Outcome o =
            run("run " + scenario("basic-call.toml") + " --quiet " + e2e::kWallClock +
                " --messages messages.jsonl --stats stats.csv");
        ASSERT_EQ(o.status, 0) << o.err;
        ASSERT_EQ(o.err, "");
        deliveries_ = e2e::read_messages(dir_ / "messages.jsonl");
        last_ = e2e::last_stat_values(dir_ / "stats.csv");
    }

    // The controller's commands in transaction order, each with the arrival of its reply.
    std::vector<Command> commands() const {
        std::vector<Command> out;
        for (const Delivery& d : deliveries_) {
            if (d.from == "mgc" && d.text.starts_with(kCommandHead)) {
                out.push_back(Command{d.send_time, 0.0, "", d.text});
            }
        }
        for (const Delivery& d : deliveries_) {
            if (d.from != "hub") continue;
            for (Command& c : out) {
                if (c.to.empty() && c.text == d.text) {
                    c.to = d.to;
                    break;
                }
            }
        }
        for (std::size_t i = 0; i < out.size(); ++i) {
            const std::string reply = "\nReply = " + std::to_string(i + 1) + " {";
            for (const Delivery& d : deliveries_) {
                if (d.to == "mgc" && d.text.find(reply) != std::string::npos) {
                    out[i].answered = d.arrival_time;
                }
            }
        }
        return out;
    }

    // The Subtract reply the controller received from the gateway at this address.
    std::string subtract_reply(const std::string& address) const {
        for (const Delivery& d : deliveries_) {
            if (d.to == "mgc" && d.text.starts_with("MEGACO/1 [" + address + "]") &&
                d.text.find("Subtract = tr {") != std::string::npos) {
                return d.text;
            }
        }
        return {};
    }

    std::vector<Delivery> deliveries_;
    std::map<std::string, std::map<std::string, double>> last_;
};

TEST_F(BasicCall, TransactionRequestAndContextIdentifiersFollowTheCall) {
    // What each of the controller's 14 commands is: its gateway, its first command line, its
    // context, and the request identifier of its events block (0: none) or a signal it carries.
    struct Expected {
        const char* to;
        const char* command;
        const char* context;
        int request;
        const char* carries;
    };
    const std::vector<Expected> expected = {
        {"gw-a", "AuditCapabilities = ui", "-", 0, ""},       // 1: A registers
        {"gw-a", "Modify = ui", "-", 1, "{key/kd}"},          // 2
        {"gw-b", "AuditCapabilities = ui", "-", 0, ""},       // 3: B registers
        {"gw-b", "Modify = ui", "-", 2, "{key/kd}"},          // 4
        {"gw-a", "Modify = ui", "-", 3, "cg/dt"},             // 5: A off-hook, dial tone
        {"gw-a", "Add = at/hf", "1", 0, "Mode=ReceiveOnly"},  // 6: A dialled B, context 1
        {"gw-b", "Add = at/hf", "1", 0, "cg/rt"},             // 7: A's Add reply rings B
        {"gw-a", "Modify = at/hf", "1", 0, "cg/rt"},          // 8: B's Add reply, ring-back
        {"gw-b", "Modify = ui", "-", 4, "{key/ku, key/kf}"},  // 9: B answers
        {"gw-a", "Modify = ui", "-", 5, "Mode=SendReceive"},  // 10
        {"gw-b", "Subtract = at/hf", "1", 0, ""},             // 11: A hangs up, B released first
        {"gw-b", "Modify = ui", "-", 6, "{key/kd}"},          // 12
        {"gw-a", "Subtract = at/hf", "1", 0, ""},             // 13
        {"gw-a", "Modify = ui", "-", 7, "{key/kd}"},          // 14
    };
    const std::vector<Command> got = commands();
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        const Expected& e = expected[i];
        const std::string& t = got[i].text;
        SCOPED_TRACE("command " + std::to_string(i + 1) + ":\n" + t);
        EXPECT_EQ(got[i].to, e.to);
        EXPECT_EQ(e2e::number_after(t, "Transaction = "), static_cast<int>(i + 1));
        EXPECT_NE(t.find(std::string("\nContext = ") + e.context + " {\n" + e.command),
                  std::string::npos);
        EXPECT_EQ(e2e::number_after(t, "Events = "), e.request == 0 ? -1 : e.request);
        EXPECT_NE(t.find(e.carries), std::string::npos);
        // Stop and wait: each command was answered, and the next one left only afterwards.
        EXPECT_GT(got[i].answered, got[i].sent);
        if (i + 1 < got.size()) {
            EXPECT_GT(got[i + 1].sent, got[i].answered);
        }
    }
}

TEST_F(BasicCall, VoicePacketsAndStatisticsAgree) {
    const double a_tx = last_["gw-a"]["RTP Traffic Packet Tx"];
    const double a_rx = last_["gw-a"]["RTP Traffic Packet Rx"];
    const double b_tx = last_["gw-b"]["RTP Traffic Packet Tx"];
    const double b_rx = last_["gw-b"]["RTP Traffic Packet Rx"];
    ASSERT_GT(a_tx, 0);
    ASSERT_GT(b_tx, 0);

    double b_subtract_arrival = 0.0;
    for (const Delivery& d : deliveries_) {
        if (d.to == "gw-b" && d.text.find("\nSubtract = at/hf") != std::string::npos) {
            b_subtract_arrival = d.arrival_time;
        }
    }
    ASSERT_GT(b_subtract_arrival, 0.0);
    int to_a = 0;
    int to_b = 0;
    int to_b_before_its_subtract = 0;
    for (const Delivery& d : deliveries_) {
        if (!d.is_voice() || d.from != "hub") continue;
        if (d.to == "gw-a") ++to_a;
        if (d.to == "gw-b") {
            ++to_b;
            if (d.arrival_time < b_subtract_arrival) ++to_b_before_its_subtract;
        }
    }
    // The links lose nothing: every packet a gateway sent reached the other one.
    EXPECT_EQ(to_b, a_tx);
    EXPECT_EQ(to_a, b_tx);
    // B is released first (A hung up) and accounts only what arrives before its Subtract; A keeps
    // sending until its own Subtract two ticks later, and those last packets go uncounted.
    EXPECT_EQ(b_rx, to_b_before_its_subtract);
    EXPECT_LT(b_rx, a_tx);
    // B stopped sending at its Subtract, before A's: A received every packet B sent.
    EXPECT_EQ(a_rx, b_tx);

    // Each Subtract reply reports the counters that the statistics followed.
    const e2e::SubtractStats a = e2e::subtract_stats(subtract_reply("10.0.0.2"));
    const e2e::SubtractStats b = e2e::subtract_stats(subtract_reply("10.0.0.3"));
    EXPECT_EQ(a.ps, a_tx);
    EXPECT_EQ(a.pr, a_rx);
    EXPECT_EQ(b.ps, b_tx);
    EXPECT_EQ(b.pr, b_rx);
    // B's first packet reaches A just before the Modify that opens A's media and restarts its
    // sequence check, so B's second packet counts as A's one gap; B sees none.
    EXPECT_EQ(a.pl, 1);
    EXPECT_EQ(b.pl, 0);
}

}  // namespace
