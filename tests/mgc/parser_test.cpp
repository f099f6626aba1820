// The controller's parser: recognition, each reader's values, the received-message box, and
// malformed texts of every kind.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "mgc/mgc_parser.h"
#include "tests/mgc/mgc_fixture.h"

namespace {

using mgc_test::Controller;
using Values = std::map<std::string, std::string>;

// Every value the record holds with its flag set.
Values values_of(const STRUCT_MEGACO_MSG_PARAM& p) {
    Values v;
    // A field whose flag is clear gets no key at all, whatever its buffer holds. Comparing two of
    // these maps therefore catches a missing value, a wrong value and a flag set without cause in
    // one check.
    auto add = [&](const char* name, int flag, const char* value) {
        if (flag) {
            v[name] = value;
        }
    };
    add("mg_ip_address", p.mg_ip_address_valid, p.mg_ip_address);
    add("mg_udp_port", p.mg_udp_port_valid, p.mg_udp_port);
    add("audio_ip_address", p.audio_ip_address_valid, p.audio_ip_address);
    add("audio_udp_port", p.audio_udp_port_valid, p.audio_udp_port);
    add("transaction_id", p.transaction_id_valid, p.transaction_id);
    add("context_id", p.context_id_valid, p.context_id);
    add("termination_id1", p.termination_id1_valid, p.termination_id1);
    add("termination_id2", p.termination_id2_valid, p.termination_id2);
    add("termination_id3", p.termination_id3_valid, p.termination_id3);
    add("request_id", p.request_id_valid, p.request_id);
    add("codec", p.codec_valid, p.codec);
    add("detection_time", p.detection_time_valid, p.detection_time);
    add("detection_event", p.detection_event_valid, p.detection_event);
    add("dest_ip_address", p.dest_ip_address_valid, p.dest_ip_address);
    add("rtp_ps", p.rtp_ps_valid, p.rtp_ps);
    add("rtp_pr", p.rtp_pr_valid, p.rtp_pr);
    add("rtp_pl", p.rtp_pl_valid, p.rtp_pl);
    add("rtp_jit", p.rtp_jit_valid, p.rtp_jit);
    add("rtp_delay", p.rtp_delay_valid, p.rtp_delay);
    return v;
}

// The header line of the hand-written texts below, in the form mgc_test::header() builds. A reader
// has to get past its "]" and line end to find the port.
const std::string kGw = "MEGACO/1 [10.0.0.2]:2944\n";

// One valid text with the verb parse_megaco_msg() must return for it. The values must be the
// complete set of flagged fields, since they are compared as a whole map.
struct Message {
    const char* name;
    std::string text;
    int verb;
    Values values;
};

// The two values read from the header line in kGw. The ServiceChange row does not use them because
// its gateway has port 2950.
const Values kReplyHead = {{"mg_ip_address", "10.0.0.2"}, {"mg_udp_port", "2944"}};

// The base is taken by value, so the shared kReplyHead stays unchanged. map::insert keeps a key
// that already exists: with(kReplyHead, {{"mg_udp_port", "2950"}}) would still give 2944. A row
// that needs another port or address must spell out its whole map.
Values with(Values base, const Values& more) {
    base.insert(more.begin(), more.end());
    return base;
}

// One or more texts for each verb, shared by several tests. The order matters: the trace test
// picks rows 3 (Modify with two contexts) and 6 (Subtract) by index, so new rows belong at the
// end.
const std::vector<Message>& messages() {
    // Built on the first call, which comes from a test body, when the constants it uses are
    // already initialised. Termination identifiers are numbered by their place in the text, not by
    // kind: tr is termination_id3 after ui and at/hf, but termination_id1 when it stands alone.
    // The AuditValue text carries statistics and a Local block, yet its row expects no rtp or
    // audio values, so that reader must leave those flags clear.
    static const std::vector<Message> all = {
        {"ServiceChange request", mgc_test::service_change_request({"10.0.0.2", "2950"}, 100),
         COMMAND_SERVICECHANGE,
         {{"mg_ip_address", "10.0.0.2"}, {"mg_udp_port", "2950"}, {"transaction_id", "100"}}},
        {"Notify request, hook form", mgc_test::notify_request(mgc_test::kA, 7, "key/kd"),
         COMMAND_NOTIFY,
         with(kReplyHead, {{"transaction_id", "7"}, {"context_id", "-"},
                           {"termination_id1", "ui"}, {"request_id", "1"},
                           {"detection_time", "20101210T416520"},
                           {"detection_event", "key/kd"}})},
        {"Notify request, dial form",
         mgc_test::notify_request(mgc_test::kA, 8, "dd/ce", "10.0.0.3"), COMMAND_NOTIFY,
         with(kReplyHead, {{"transaction_id", "8"}, {"context_id", "-"},
                           {"termination_id1", "ui"}, {"request_id", "1"},
                           {"detection_time", "20101210T416520"},
                           {"detection_event", "dd/ce"}, {"dest_ip_address", "10.0.0.3"}})},
        {"Modify reply changing context after its events block",
         kGw + "Reply = 17 {\nContext = - {\nModify = ui\n},\nContext = 3 {\nModify = at/hf,\n"
               "Modify = tr\n}\n}\n",
         COMMAND_MODIFY,
         with(kReplyHead, {{"transaction_id", "17"}, {"context_id", "3"},
                           {"termination_id1", "ui"}, {"termination_id2", "at/hf"},
                           {"termination_id3", "tr"}})},
        {"Modify reply naming only tr", kGw + "Reply = 4 {\nContext = 1 {\nModify = tr\n}\n}\n",
         COMMAND_MODIFY,
         with(kReplyHead,
              {{"transaction_id", "4"}, {"context_id", "1"}, {"termination_id1", "tr"}})},
        {"Add reply",
         kGw + "Reply = 6 {\nContext = 1 {\nAdd = at/hf,\nAdd = tr {\nMedia {\nLocal {\nv=0\n"
               "c=IN IP4 10.0.0.2\nm=audio 2222 RTP/AVP 0\n}\n}\n}\n}\n}\n",
         COMMAND_ADD,
         with(kReplyHead, {{"transaction_id", "6"}, {"context_id", "1"},
                           {"termination_id1", "at/hf"}, {"termination_id2", "tr"},
                           {"audio_ip_address", "10.0.0.2"}, {"audio_udp_port", "2222"},
                           {"codec", "0"}})},
        {"Subtract reply",
         kGw + "Reply = 11 {\nContext = 1 {\nSubtract = at/hf,\nSubtract = tr {\nStatistics {\n"
               "rtp/ps=12,\nrtp/pr=11,\nrtp/pl=1,\nrtp/jit=-3,\nrtp/delay=0\n}\n}\n}\n}\n",
         COMMAND_SUBTRACT,
         with(kReplyHead, {{"transaction_id", "11"}, {"context_id", "1"},
                           {"termination_id1", "at/hf"}, {"termination_id2", "tr"},
                           {"rtp_ps", "12"}, {"rtp_pr", "11"}, {"rtp_pl", "1"},
                           {"rtp_jit", "-3"}, {"rtp_delay", "0"}})},
        {"Move reply", kGw + "Reply = 9 {\nContext = 2 {\nMove = at/hf,\nMove = tr\n}\n}\n",
         COMMAND_MOVE,
         with(kReplyHead, {{"transaction_id", "9"}, {"context_id", "2"},
                           {"termination_id1", "at/hf"}, {"termination_id2", "tr"}})},
        {"AuditValue reply",
         kGw + "Reply = 12 {\nContext = - {\nAuditValue = tr {\nMedia {\nLocalControl {\n"
               "Mode=Inactive\n},\nLocal {\nv=0\nc=\nm=\n},\nRemote {\nv=0\nc=\nm=\n}\n},\n"
               "Statistics {\nrtp/ps=0,\nrtp/pr=0,\nrtp/pl=0,\nrtp/jit=0,\nrtp/delay=0\n}\n"
               "}\n}\n}\n",
         COMMAND_AUDITVALUE,
         with(kReplyHead,
              {{"transaction_id", "12"}, {"context_id", "-"}, {"termination_id1", "tr"}})},
        {"AuditCapabilities reply",
         kGw + "Reply = 1 {\nContext = - {\nAuditCapabilities = ui {\n"
               "Event {key/kd,key/ku,key/kf,dd/ce},\nSignal {cg/dt,cg/rt}\n}\n}\n}\n",
         COMMAND_AUDITCAPABILITY,
         with(kReplyHead,
              {{"transaction_id", "1"}, {"context_id", "-"}, {"termination_id1", "ui"}})},
    };
    return all;
}

// A controller process whose box counter the parser advances.
class ParserTest : public testing::Test {
protected:
    // The member mgc has already created and begun its process when this body runs. The tests then
    // call the parser directly instead of delivering a packet, so the process is made current here
    // by hand.
    ParserTest() { mgc.driver.make_current(mgc.proc); }

    // Runs the parser on one text and leaves the record in params and the printed output in
    // console, both replacing those of the previous call. The box counter is the process's own and
    // is not reset, so numbers run on within a test. gtest allows only one stdout capture at a
    // time, so this must not be called inside Controller::capture().
    int parse(const std::string& text) {
        // The record takes a pointer to writable characters, so it gets a private copy. The copy
        // ends with this call, and so does the use of the record.
        std::string copy = text;
        STRUCT_MEGACO_MSG record{copy.data()};
        // Clears the flags of the previous message. Without this, a Move parsed after a Subtract
        // could still show the old statistics in values_of().
        params = STRUCT_MEGACO_MSG_PARAM{};
        testing::internal::CaptureStdout();
        const int verb = parse_megaco_msg(&params, &record, &mgc.state()->msg_no);
        console = testing::internal::GetCapturedStdout();
        return verb;
    }

    Controller mgc;
    STRUCT_MEGACO_MSG_PARAM params{};
    // Output of the last parse() only, unlike mgc.console, which collects everything the
    // controller prints through capture().
    std::string console;
};

// The texts go through one fixture in turn, so this also shows that no value carries over from one
// verb to the next. The verb is checked twice, as the return value and as stored in the record.
TEST_F(ParserTest, EachReaderExtractsItsValuesAndNothingElse) {
    for (const Message& m : messages()) {
        EXPECT_EQ(parse(m.text), m.verb) << m.name;
        EXPECT_EQ(params.message_type, m.verb) << m.name;
        EXPECT_EQ(values_of(params), m.values) << m.name;
    }
}

// The position in the text does not count: "Notify ServiceChange" gives ServiceChange although
// Notify stands first. Nor do word limits: "NoAddition" contains "Add" and so gives Add. The casts
// let string literals stand in the record, which holds only as long as find_command_verb() does
// not write to the text.
TEST_F(ParserTest, FirstKeywordInFixedOrderDecidesAlsoInsideLongerWords) {
    mgc.driver.make_current(mgc.proc);
    STRUCT_MEGACO_MSG both{const_cast<char*>("Notify ServiceChange")};
    STRUCT_MEGACO_MSG inside{const_cast<char*>("NoAddition")};
    STRUCT_MEGACO_MSG none{const_cast<char*>("MEGACO/1 [10.0.0.2]:2944\n")};
    EXPECT_EQ(find_command_verb(&both), COMMAND_SERVICECHANGE);
    EXPECT_EQ(find_command_verb(&inside), COMMAND_ADD);
    EXPECT_EQ(find_command_verb(&none), COMMAND_NONE);
}

TEST_F(ParserTest, PrintsNumberedBoxForEveryReadMessageAndTracesWithVerbose) {
    const std::string rule = "|" + std::string(77, '-') + "|\n";
    const std::string text = mgc_test::service_change_request(mgc_test::kA, 100);
    // The text is set between the rules unaltered and supplies its own last line end. In the cut
    // message below, which has none, the closing rule follows "ServiceChange" on the same line.
    auto box = [&](int n) {
        return "\n" + rule + "| [" + std::to_string(n) +
               "] MGC received the following message:                                    |\n" +
               rule + text + rule + "\n";
    };
    EXPECT_EQ(parse(text), COMMAND_SERVICECHANGE);
    EXPECT_EQ(console, box(1));

    // A reader that fails still prints its box; a text without keyword prints none.
    const std::string cut = text.substr(0, 10) + "ServiceChange";  // no "]" after its "["
    EXPECT_EQ(parse(cut), COMMAND_NONE);
    EXPECT_EQ(console, "\n" + rule + "| [2] MGC received the following message:                  "
                       "                  |\n" + rule + cut + rule + "\n");
    EXPECT_EQ(parse("no keyword"), COMMAND_NONE);
    EXPECT_EQ(console, "");
    // The counter holds the next number to print. Boxes 1 and 2 have been printed, and the text
    // without keyword used up none, so the next box is number 3.
    EXPECT_EQ(mgc.state()->msg_no, 3);

    // The switch is global, so it is on for this one parse only. The whole output is compared,
    // which fixes the order too: the reader announces itself, prints the box, and only then traces
    // its values.
    VERBOSE = 1;
    EXPECT_EQ(parse(text), COMMAND_SERVICECHANGE);
    VERBOSE = 0;
    EXPECT_EQ(console, "MGC: Into parse_megaco_msg().\nMGC: Into find_command_verb().\n"
                       "MGC: Find ServiceChange command.\n"
                       "MGC: Into get_servicechange_parameters().\n" +
                           box(3) +
                           "MGC: MG IP Address from ServiceChange - 10.0.0.2\n"
                           "MGC: MG UDP Port from ServiceChange - 2944\n"
                           "MGC: Transaction ID from ServiceChange - 100\n"
                           "MGC: Out get_servicechange_parameters().\n"
                           "MGC: Out parse_megaco_msg().\n");
}

TEST_F(ParserTest, ModifyReaderTracesTheFinalContextOnceAndSubtractReaderItsOwnNames) {
    VERBOSE = 1;
    parse(messages()[3].text);
    // Saved because the next parse() replaces console.
    const std::string modify = console;
    parse(messages()[6].text);
    VERBOSE = 0;
    EXPECT_NE(modify.find("MGC: Transaction ID from Modify - 17\n"
                          "MGC: Context ID from Modify - 3\n"
                          "MGC: First Termination ID from Modify - ui\n"
                          "MGC: Second Termination ID from Modify - at/hf\n"
                          "MGC: Third Termination ID from Modify - tr\n"
                          "MGC: Out get_modify_parameters().\n"),
              std::string::npos)
        << modify;
    // Row 3 has the contexts "-" and then "3". The reader may meet both but must trace only the
    // one it keeps.
    EXPECT_EQ(modify.find("Context ID from Modify - -"), std::string::npos);
    // These strings are matched letter by letter, so they have to follow the trace lines exactly
    // as the reader prints them. The jitter of -3 shows that a sign is kept as part of the value.
    EXPECT_NE(console.find("MGC: Into get_substract_parameters().\n"), std::string::npos);
    EXPECT_NE(console.find("MGC: RTP/JIT from Subtract - -3\nMGC: RTP/DELAY from Subtract - 0\n"
                           "MGC: Out get_subtract_parameters().\n"),
              std::string::npos);
}

// Every valid message cut at every position: the reader either refuses it or returns only
// values that the whole message has. Run under the sanitizer build, any read past the text or
// past a field fails the test.
TEST_F(ParserTest, TruncationAtEveryPositionIsRefusedOrReadsOnlyTrueValues) {
    for (const Message& m : messages()) {
        // Starts with the empty text and stops one character short of the whole message, which the
        // first test covers.
        for (std::size_t n = 0; n < m.text.size(); ++n) {
            const int verb = parse(m.text.substr(0, n));
            ASSERT_TRUE(verb == COMMAND_NONE || verb == m.verb) << m.name << " cut at " << n;
            // The values are checked after a refusal as well: a field flagged before the reader
            // gave up must already be right. An identifier cut in the middle, such as "1" from
            // "17", must therefore never be flagged. A field that the whole message lacks makes
            // at() throw, which gtest reports as a failure.
            for (const auto& [name, value] : values_of(params)) {
                // A Modify reply cut before its second context keeps the first.
                const bool a_context_of_the_message =
                    name == "context_id" &&
                    m.text.find("Context = " + value + " {") != std::string::npos;
                if (!a_context_of_the_message) {
                    EXPECT_EQ(value, m.values.at(name)) << m.name << " cut at " << n;
                }
            }
        }
    }
}

TEST_F(ParserTest, MalformedTextsAreRefused) {
    // The two lengths on either side of the limit of the transaction identifier: 31 characters fit
    // beside the terminator, 32 do not.
    const std::string long31(31, '9');
    const std::string long32(32, '9');
    struct Bad {
        const char* name;
        std::string text;
    };
    // Each row should fail for the reason in its name. Many texts also leave braces open, but that
    // is not what refuses them: the accepted Move text at the end of this test leaves one open
    // too.
    const Bad bad[] = {
        {"empty text", ""},
        {"no keyword", "MEGACO/1 [10.0.0.2]:2944\nReply = 1 {\n"},
        {"transaction identifier longer than its field",
         kGw + "Transaction = " + long32 + " {\nServiceChange = ROOT {\n"
               "ServiceChangeAddress=2944,\n}\n"},
        {"port longer than its field",
         "MEGACO/1 [10.0.0.2]:2944\nTransaction = 1 {\nServiceChange = ROOT {\n"
         "ServiceChangeAddress=1234567890123456,\n}\n"},
        {"address longer than its field",
         "MEGACO/1 [" + long32 + "]:2944\nReply = 1 {\nContext = - {\nMove = tr\n}\n"},
        {"anchor followed at once by its brace", kGw + "Reply ={\nContext = - {\nMove = tr\n"},
        {"value between blank and brace missing", kGw + "Reply = {\nContext = - {\nMove = tr\n"},
        {"no braces at all", kGw + "Reply = 3\nContext = 1\nMove = tr\n"},
        {"no closing bracket", "MEGACO/1 [10.0.0.2:2944\nReply = 1 {\nContext = - {\nMove = tr\n"},
        {"no line end after the header port", "MEGACO/1 [10.0.0.2]:2944 Move = tr"},
        {"first Modify termination without line end",
         kGw + "Reply = 1 {\nContext = - {\nModify = ui"},
        {"second Move termination without line end",
         kGw + "Reply = 1 {\nContext = - {\nMove = at/hf,\nMove = tr"},
        {"second Modify context without brace",
         kGw + "Reply = 1 {\nContext = - {\nModify = ui\n},\nContext = 3\n"},
        {"Add reply without Local descriptor",
         kGw + "Reply = 6 {\nContext = 1 {\nAdd = at/hf,\nAdd = tr {\nMedia {\n}\n}\n}\n}\n"},
        {"dial event without its dial line",
         mgc_test::notify_request(mgc_test::kA, 8, "dd/ce")},
        {"detection time delimiter right after the brace",
         kGw + "Transaction = 7 {\nContext = - {\nNotify = ui {\nObservedEvents = 1 {:key/kd\n"},
        {"event name longer than its field",
         mgc_test::notify_request(mgc_test::kA, 7, "key/kd" + long32)},
        {"statistic longer than its field",
         kGw + "Reply = 11 {\nContext = 1 {\nSubtract = at/hf,\nSubtract = tr {\nrtp/ps=" +
             long32 + ",\nrtp/pr=0,\nrtp/pl=0,\nrtp/jit=0,\nrtp/delay=0\n"},
    };
    for (const Bad& b : bad) {
        EXPECT_EQ(parse(b.text), COMMAND_NONE) << b.name;
    }
    // A value of exactly the field's capacity is taken whole.
    const std::string text = kGw + "Reply = " + long31 + " {\nContext = - {\nMove = tr\n}\n";
    // Guards the limit from the other side, so that the length check cannot refuse or shorten a
    // value that just fits.
    EXPECT_EQ(parse(text), COMMAND_MOVE);
    EXPECT_EQ(std::string(params.transaction_id), long31);
    // Two reports of two strings each, although many more texts were refused, so a refusal alone
    // does not raise one. The table has exactly two texts without a command keyword, its first two
    // rows. The list covers the whole life of the driver, so a new row may change it.
    EXPECT_EQ(mgc.driver.end_lines(),
              (std::vector<std::string>{"MGC ERROR: ", "Failed to evaluate the command!",
                                        "MGC ERROR: ", "Failed to evaluate the command!"}));
}

}  // namespace
