// Malformed requests at the gateway: each is refused with its one outcome and nothing is
// written out of bounds (run these under the sanitizer build).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gateway_fixture.h"

namespace {

using mgtest::Gateway;

// Feeds damaged MEGACO text to a fixture gateway and checks how each request ends. One test breaks
// well-formed requests in a single place, expects an exact pair of failure lines, and compares the
// state with a copy taken beforehand. The other cuts each message at every length and accepts only
// a reply, a reported failure or, for reply messages, silence. Replacement touches the first
// occurrence only. If the wanted text is absent, the test fails and the request comes back
// unchanged, so a reworded fixture message cannot turn a bad-input case into a valid one
// unnoticed.
std::string replace(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// One row of the refusal table. The name is kept as a bare pointer, so it has to be a string
// literal or something else that outlives the loop; it only labels failures.
struct Refusal {
    const char* name;
    std::string text;
    std::string line;  // the second line after "Error in MG process model:"
};

// Each request lacks one anchor or carries one value too long for its working array; the
// gateway ends the simulation with the handler and the fault, sends nothing and changes nothing.
TEST(GatewayBadInput, RequestsLackingAnAnchorOrWithOverlongValuesAreRefused) {
    // The replacements below search for exact pieces of these two texts, such as "= 6 {" for the
    // transaction and "= 2 {" for the context, so changing an id in the fixture means changing the
    // search text here too.
    const std::string add = mgtest::add_called();
    const std::string modify = mgtest::modify_worked_example();
    // Many overlong values miss the limit by one, which pins the boundary: "1234567890" has 10
    // characters against 9, "222222" has 6 against 5, "100.100.100.1000" has 16 against 15, and
    // "cg/rt, cg/rt, cg/rt1" has 20 against 19. The expected line names the fault the gateway
    // meets first, which need not be the piece removed: without the transaction's brace it is an
    // overlong transaction_id, and with "Add tr {" it is a missing "Mode=" anchor.
    const std::vector<Refusal> cases = {
        {"add without transaction brace", replace(add, "Transaction = 6 {", "Transaction = 6"),
         "MG_ReceiveAdd: transaction_id longer than 9 characters"},
        {"add with braces before the first equals", "{ Add Transaction = 1",
         "MG_ReceiveAdd: anchors out of order for transaction_id"},
        {"add transaction too long", replace(add, "= 6 {", "= 1234567890 {"),
         "MG_ReceiveAdd: transaction_id longer than 9 characters"},
        {"add context too long", replace(add, "= 2 {", "= 1234567890 {"),
         "MG_ReceiveAdd: context_id longer than 9 characters"},
        {"add without command", mgtest::header() + "Transaction = 6 {\nContext = 2 {\nAdd\n",
         "MG_ReceiveAdd: no \"=\" anchor for the at/hf command"},
        {"add signal list too long", mgtest::add_called("cg/rt, cg/rt, cg/rt1"),
         "MG_ReceiveAdd: signal longer than 19 characters"},
        {"add without tr command", replace(add, "Add = tr {", "Add tr {"),
         "MG_ReceiveAdd: no \"Mode=\" anchor for mode"},
        {"add without mode", replace(add, "Mode=SendReceive", "SendReceive"),
         "MG_ReceiveAdd: no \"Mode=\" anchor for mode"},
        {"add mode too long", replace(add, "Mode=SendReceive", "Mode=SendReceiveSendReceive"),
         "MG_ReceiveAdd: mode longer than 24 characters"},
        {"add remote address too long", mgtest::add_called("cg/rt", "100.100.100.1000"),
         "MG_ReceiveAdd: other_mg_ip longer than 15 characters"},
        {"add remote port too long", mgtest::add_called("cg/rt", "10.0.0.2", "222222"),
         "MG_ReceiveAdd: other_mg_port longer than 5 characters"},
        {"add codec too long", mgtest::add_called("cg/rt", "10.0.0.2", "2222", "1234567890"),
         "MG_ReceiveAdd: codec longer than 9 characters"},
        {"add remote without c", replace(add, "c=IN IP4 10.0.0.2", "IN IP4 10.0.0.2"),
         "MG_ReceiveAdd: no \"c=\" anchor for other_mg_ip"},
        {"add remote without m", replace(add, "m=audio 2222", "audio 2222"),
         "MG_ReceiveAdd: no \"m=\" anchor for other_mg_ip"},
        {"add remote without RTP", replace(add, "2222 RTP/AVP 8", "2222 AVP 8"),
         "MG_ReceiveAdd: no \"RTP\" anchor for other_mg_port"},
        {"add remote without AVP", replace(add, "RTP/AVP 8", "RTP 8"),
         "MG_ReceiveAdd: no \"AVP\" anchor for codec"},
        {"add remote address line cut", replace(add, "c=IN IP4 10.0.0.2\n", "c=IN\n"),
         "MG_ReceiveAdd: anchors out of order for other_mg_ip"},
        {"subtract without comma", replace(mgtest::subtract(), "at/hf,", "at/hf"),
         "MG_ReceiveSubtract: no \",\" anchor for termination_id"},
        {"subtract without closing brace", mgtest::header() +
                                               "Transaction = 9 {\nContext = 2 {\nSubtract = at/hf,\n"
                                               "Subtract = tr\n",
         "MG_ReceiveSubtract: no \"}\" anchor for termination_id"},
        {"subtract first termination too long",
         replace(mgtest::subtract(), "= at/hf,", "= at/hf/long,"),
         "MG_ReceiveSubtract: termination_id longer than 9 characters"},
        {"modify transaction too long", replace(modify, "= 17 {", "= 1234567890 {"),
         "MG_ReceiveModify: transaction_id longer than 9 characters"},
        {"modify without termination",
         mgtest::header() + "Transaction = 3 {\nContext = - {\nModify\n",
         "MG_ReceiveModify: no \"=\" anchor for termination_id"},
        {"modify event list too long",
         mgtest::modify_events("7", "key/kd, key/ku, key/kf, dd/ce, key/kd, key/ku, key/k"),
         "MG_ReceiveModify: event longer than 49 characters"},
        {"modify event list unclosed",
         mgtest::header() + "Transaction = 3 {\nContext = - {\nModify = ui {\nEvents = 7 {key/kd\n",
         "MG_ReceiveModify: no \"}\" anchor for event"},
        {"modify second context too long", replace(modify, "Context = 3 {", "Context = 1234567890 {"),
         "MG_ReceiveModify: context_id longer than 9 characters"},
        {"modify mode unclosed",
         mgtest::header() + "Transaction = 8 {\nContext = 2 {\nModify = tr {\nMedia {\nMode=Send",
         "MG_ReceiveModify: no \"}\" anchor for mode"},
        {"modify remote without c", replace(mgtest::modify_media(nullptr, "10.0.0.7"), "c=IN", "IN"),
         "MG_ReceiveModify: no \"c=\" anchor for other_mg_ip"},
        {"modify remote address too long", mgtest::modify_media(nullptr, "10.0.0.7.........."),
         "MG_ReceiveModify: other_mg_ip longer than 15 characters"},
        {"move without c", replace(mgtest::move(), "c=IN", "IN"),
         "MG_ReceiveMove: no \"c=\" anchor for other_mg_ip"},
        {"move without closing brace", replace(mgtest::move(), "RTP/AVP 0\n}}}}}\n", "RTP/AVP 0\n"),
         "MG_ReceiveMove: no \"}\" anchor for codec"},
        {"move port too long", mgtest::move("", "222222"),
         "MG_ReceiveMove: other_mg_port longer than 5 characters"},
        {"move signal list too long", mgtest::move("cg/dt, cg/rt, cg/dt, cg/rt"),
         "MG_ReceiveMove: signal longer than 19 characters"},
        {"audit value name too long", replace(mgtest::audit_value(), "= tr {", "= tr/tr/tr/tr/tr/tr/tr {"),
         "MG_ReceiveAuditValue: audit_value_id longer than 19 characters"},
        {"audit capabilities without name",
         mgtest::header() + "Transaction = 13 {\nContext = - {\nAuditCapabilities\n",
         "MG_ReceiveAuditCapabilities: no \"=\" anchor for audit_capabilities_id"},
    };
    // Each row gets its own gateway, so failure lines and state from one refusal cannot reach the
    // next.
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        Gateway gw;
        // A call is put in place first, so that a refused request which still overwrote or cleared
        // a field would differ from the saved copy. An idle gateway could hide a reset.
        gw.set_call(MEGACO_SendRecvModeKey);
        // This has to be a copy and not a reference, because sv() gives access to the live block
        // that receive() works on.
        MG_StateBlock before = gw.sv();
        gw.receive(c.text);
        // Comparing the whole list also fixes the number of lines at two: a gateway that went on
        // parsing after the fault and reported another one would fail here.
        EXPECT_EQ(gw.driver.end_lines(),
                  (std::vector<std::string>{"Error in MG process model:", c.line}));
        EXPECT_TRUE(gw.sent().empty());
        // A byte comparison also covers what follows the terminator inside the text arrays, where
        // a string comparison would miss a stray write.
        EXPECT_EQ(std::memcmp(&before.MG_Info, &gw.sv().MG_Info, sizeof before.MG_Info), 0);
        EXPECT_EQ(before.MG_Status, gw.sv().MG_Status);
        EXPECT_EQ(before.MG_TxRlyMsg->msg, gw.sv().MG_TxRlyMsg->msg);
    }
}

// Every request and reply cut at every length: whatever is left, the gateway replies, refuses
// or reports through its failure lines, and never reads or writes outside the text and fields.
TEST(GatewayBadInput, EveryTruncationOfEveryMessageEndsInAKnownOutcome) {
    // The last two entries are replies to requests the gateway itself makes, so they take a
    // different path from the controller's commands and may end without any output.
    const std::vector<std::string> messages = {
        mgtest::add_caller(),           mgtest::add_called(),       mgtest::subtract(),
        mgtest::modify_worked_example(), mgtest::modify_media(nullptr, "10.0.0.7"),
        mgtest::move(),                 mgtest::audit_value(),      mgtest::audit_capabilities(),
        mgtest::servicechange_reply("1"), mgtest::notify_reply("1"),
    };
    const std::vector<std::string> known_first_lines = {"Error in MG process model:",
                                                        "Error in MG_Pr module:"};
    for (const std::string& message : messages) {
        // One gateway serves all cuts of a message, so each cut meets the state left by the
        // shorter ones, including any failures they caused.
        Gateway gw;
        // The range includes both ends: length 0 delivers an empty text and the last pass delivers
        // the complete message.
        for (std::size_t length = 0; length <= message.size(); ++length) {
            // Failure lines pile up over the passes, so the old count doubles as the index of the
            // first new line. With 4 lines before and 6 after, the line to check is lines[4].
            const std::size_t lines_before = gw.driver.end_lines().size();
            gw.receive(message.substr(0, length));
            const std::vector<std::string>& lines = gw.driver.end_lines();
            const std::size_t replies = gw.sent().size();
            EXPECT_LE(replies, 1u);
            // Only the first new line is compared, since the lines after it depend on the handler
            // and on where the cut fell.
            if (lines.size() > lines_before) {
                EXPECT_EQ(lines[lines_before], "Error in MG process model:")
                    << message.substr(0, length);
            }
            // No message and no new line means the text was taken silently. The search runs over
            // the full message and not the cut, so it separates the reply messages from the
            // commands whatever the length.
            if (replies == 0 && lines.size() == lines_before) {
                // Only a complete reply to the gateway's own request is taken silently.
                EXPECT_NE(message.find("Reply"), std::string::npos) << message.substr(0, length);
            }
        }
    }
}

}  // namespace
