// The report's Megaco scanner: facts and labels of each kind of message, values that do not fit,
// and every truncation of real texts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "report/megaco_scan.h"

namespace {

using kv::report::MessageKind;
using kv::report::scan_message;

const std::string kServiceChange =
    "MEGACO/1 [10.0.0.2]:2944\nTransaction = 100 {\nContext = - {\nServiceChange = ROOT {\nService "
    "{\n"
    "Method=Restart,\nServiceChangeAddress=2944,\nProfile=IPPhone/1\n}\n}\n}\n}\n";
// The word ObservedEvents ends in Events, so this text also shows whether the scanner keeps
// observed events apart from requested ones.
const std::string kDialNotify =
    "MEGACO/1 [10.0.0.2]:2944\nTransaction = 102 {\nContext = - {\nNotify = ui {\nObservedEvents = "
    "3 {\n"
    "20101210T416520:dd/ce\n{ds=\"10.0.0.3\"}\n}\n}\n}\n}\n";
// Two commands share one context here, and the signal belongs to the second one. The label
// therefore lists both terminations before the signal: ui, at/hf cg/dt.
const std::string kDialTone =
    "MEGACO/1 [10.0.0.1]:2944\nTransaction = 5 {\nContext = - {\nModify = ui {\nEvents = 3 "
    "{key/ku, dd/ce}\n"
    "},\nModify = at/hf {\nSignal = {cg/dt}\n}}}\n";
// Signal is written without an equals sign here and with one in kDialTone, and both forms have to
// be read. The Local block holds $ where the Remote block holds a real address and port.
const std::string kRingingAdd =
    "MEGACO/1 [10.0.0.1]:2944\nTransaction = 7 {\nContext = 1 {\nAdd = at/hf {\nSignal "
    "{cg/rt}\n},\n"
    "Add = tr {\nMedia {\nLocalControl {\nMode=SendReceive\n},\nLocal {\nv=0\nc=IN IP4 $\n"
    "m=audio $ RTP/AVP 0\n},\nRemote {\nv=0\nc=IN IP4 10.0.0.2\nm=audio 2222 RTP/AVP 0\n}}}}}\n";
// The one transaction spans two contexts: the events are in context - and the mode is in context
// 1. That makes it the text for checking that facts land in the right context.
const std::string kAnswerModify =
    "MEGACO/1 [10.0.0.1]:2944\nTransaction = 10 {\nContext = - {\nModify = ui {\nEvents = 5 "
    "{key/ku, key/kf}\n"
    "}},\nContext = 1 {\nModify = at/hf {\nSignal = {}\n},\nModify = tr {\nMedia {\nLocalControl "
    "{\n"
    "Mode=SendReceive\n}}}}}\n";
// The delay is negative, so reading it needs a signed value.
const std::string kSubtractReply =
    "MEGACO/1 [10.0.0.2]:2944\nReply = 13 {\nContext = 1 {\nSubtract = at/hf,\nSubtract = tr {\n"
    "Statistics {\nrtp/ps=17,\nrtp/pr=16,\nrtp/pl=1,\nrtp/jit=0,\nrtp/delay=-2\n}\n}\n}\n}\n";

// A request label is built from command, transaction, context and terminations, followed by a
// signal or observed event if there is one, with contexts separated by a semicolon. A reply label
// holds only the transaction and the command, as in Reply T13 Subtract.
TEST(MegacoScan, ReadsHeaderTransactionCommandAndLabelOfEachKind) {
    struct Case {
        const std::string* text;
        MessageKind kind;
        std::string ip;
        int port;
        std::string transaction;
        std::string command;
        std::string first_context;
        std::string label;
    };
    const std::vector<Case> cases = {
        {&kServiceChange, MessageKind::Request, "10.0.0.2", 2944, "100", "ServiceChange", "-",
         "ServiceChange T100 C- ROOT"},
        {&kDialNotify, MessageKind::Request, "10.0.0.2", 2944, "102", "Notify", "-",
         "Notify T102 C- ui dd/ce"},
        {&kDialTone, MessageKind::Request, "10.0.0.1", 2944, "5", "Modify", "-",
         "Modify T5 C- ui, at/hf cg/dt"},
        {&kRingingAdd, MessageKind::Request, "10.0.0.1", 2944, "7", "Add", "1",
         "Add T7 C1 at/hf, tr cg/rt"},
        {&kAnswerModify, MessageKind::Request, "10.0.0.1", 2944, "10", "Modify", "-",
         "Modify T10 C- ui; C1 at/hf, tr"},
        {&kSubtractReply, MessageKind::Reply, "10.0.0.2", 2944, "13", "Subtract", "1",
         "Reply T13 Subtract"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto f = scan_message(*c.text);
        EXPECT_EQ(f.kind, c.kind);
        EXPECT_EQ(f.sender_ip, c.ip);
        // The port is optional, so its presence is asserted before it is dereferenced.
        ASSERT_TRUE(f.sender_port.has_value());
        EXPECT_EQ(*f.sender_port, c.port);
        EXPECT_EQ(f.transaction, c.transaction);
        EXPECT_EQ(f.command, c.command);
        EXPECT_EQ(f.first_context, c.first_context);
        EXPECT_EQ(kv::report::label_of(f), c.label);
    }
}

// The last two cases stop right after the opening brace of the transaction. With no command to
// name, the label falls back to the kind and the id: Reply T4 and Transaction T4.
TEST(MegacoScan, LabelOfEveryOtherCommandAndReplyNamesContextsAndTerminations) {
    const std::string head = "MEGACO/1 [10.0.0.1]:2944\n";
    const std::string gw = "MEGACO/1 [10.0.0.3]:2944\n";
    struct Case {
        std::string text;
        std::string label;
    };
    const std::vector<Case> cases = {
        {head + "Transaction = 8 {\nContext = 2 {\nAdd = at/hf,\nAdd = tr {\nMedia {\n"
                "LocalControl {\nMode=ReceiveOnly\n},\nLocal {\nv=0\nc=IN IP4 $\n"
                "m=audio $ RTP/AVP 0\n}}}}}\n",
         "Add T8 C2 at/hf, tr"},
        {head + "Transaction = 12 {\nContext = 1 {\nSubtract = at/hf,\nSubtract = tr\n}}\n",
         "Subtract T12 C1 at/hf, tr"},
        {head + "Transaction = 20 {\nContext = 2 {\nMove = at/hf {\nSignal {}\n},\n"
                "Move = tr {\nMedia {\nLocalControl {\nMode=SendReceive\n},\nRemote {\nv=0\n"
                "c=IN IP4 10.0.0.4\nm=audio 2222 RTP/AVP 0\n}}}}}\n",
         "Move T20 C2 at/hf, tr"},
        {head + "Transaction = 1 {\nContext = - {\nAuditCapabilities = ui {\n"
                "Audit{Events, Signals}\n}}}\n",
         "AuditCapabilities T1 C- ui"},
        {head + "Transaction = 3 {\nContext = - {\nAuditValue = tr {\n"
                "Audit{Media, Statistics}\n}}}\n",
         "AuditValue T3 C- tr"},
        {head + "Transaction = 9 {\nContext = 1 {\nModify = at/hf {\nSignal = {cg/rt}\n}}}\n",
         "Modify T9 C1 at/hf cg/rt"},
        {head + "Reply = 100 {\nContext = - {\nServiceChange = ROOT {\nServices {\n"
                "ServiceChangeAddress=2944,\nProfile=IPPhone/1\n}\n}\n}\n}\n",
         "Reply T100 ServiceChange"},
        {head + "Reply = 101 {\nContext = - {\nNotify = ui\n}}\n", "Reply T101 Notify"},
        {gw + "Reply = 10 {\nContext = - {\nModify = ui\n},\nContext = 1 {\n"
              "Modify = at/hf,\nModify = tr\n}\n}\n",
         "Reply T10 Modify"},
        {gw + "Reply = 7 {\nContext = 1 {\nAdd = at/hf,\nAdd = tr {\nMedia {\n}\n}\n}\n}\n",
         "Reply T7 Add"},
        {gw + "Reply = 4 {\n", "Reply T4"},
        {head + "Transaction = 4 {\n", "Transaction T4"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kv::report::label_of(scan_message(c.text)), c.label) << c.text;
    }
    // Terminations past the kept number are left out; names that do not fit are not read.
    const std::string text = head +
                             "Transaction = 2 {\nContext = - {\nModify = a {\nModify = b {\n"
                             "Modify = c {\nModify = d {\nModify = e {\n"
                             "Modify = abcdefghijklmnopq {\n";
    // The text has to be a named string that lives to the end of the test. Passing the
    // concatenation directly would destroy it after this statement and leave the views dangling
    // for the checks below.
    const auto many = scan_message(text);  // views into text
    ASSERT_EQ(many.context_count, 1u);
    // The names a to d fill the four places, so e, the fifth, is dropped and the label ends at d.
    EXPECT_EQ(many.contexts[0].termination_count, 4u);
    EXPECT_EQ(kv::report::label_of(many), "Modify T2 C- a, b, c, d");
}

TEST(MegacoScan, ReadsEventsDialledAddressSignalsModesPerContextAndStatistics) {
    const auto dial = scan_message(kDialNotify);
    EXPECT_EQ(dial.observed_event, "dd/ce");
    // The list after ObservedEvents must not be taken for an Events list, although it contains the
    // same word.
    EXPECT_EQ(dial.requested_events, "");
    EXPECT_EQ(scan_message(kDialTone).requested_events, "key/ku, dd/ce");
    EXPECT_EQ(scan_message(kAnswerModify).requested_events, "key/ku, key/kf");
    EXPECT_EQ(dial.dialled, "10.0.0.3");

    const auto tone = scan_message(kDialTone);
    ASSERT_EQ(tone.context_count, 1u);
    EXPECT_TRUE(tone.contexts[0].dial_tone);
    EXPECT_FALSE(tone.contexts[0].ring);

    const auto ring = scan_message(kRingingAdd);
    ASSERT_EQ(ring.context_count, 1u);
    EXPECT_EQ(ring.contexts[0].context, "1");
    // The ring comes from the Add of at/hf, while the mode and the remote description come from
    // the Add of tr. The facts of a context are gathered over all of its commands.
    EXPECT_TRUE(ring.contexts[0].ring && ring.contexts[0].send_receive && ring.contexts[0].remote);

    // The mode belongs to the context its block is in, not to the first one.
    const auto answer = scan_message(kAnswerModify);
    ASSERT_EQ(answer.context_count, 2u);
    EXPECT_EQ(answer.contexts[0].context, "-");
    EXPECT_FALSE(answer.contexts[0].send_receive);
    EXPECT_EQ(answer.contexts[1].context, "1");
    EXPECT_TRUE(answer.contexts[1].send_receive);
    // The Signal braces are empty in this context, so no ring may be reported.
    EXPECT_FALSE(answer.contexts[1].ring);

    const auto stats = scan_message(kSubtractReply);
    // The order follows the lines of kSubtractReply: ps, pr, pl, jit, delay. The loop runs to
    // kRtpStatistics, so a statistic added there needs a value here too, or the loop reads past
    // this array.
    const std::int64_t expected[] = {17, 16, 1, 0, -2};
    for (std::size_t i = 0; i < kv::report::kRtpStatistics; ++i) {
        ASSERT_TRUE(stats.statistics[i].has_value()) << i;
        EXPECT_EQ(*stats.statistics[i], expected[i]);
    }
}

// A value out of its bound is left out whole, not shortened to fit. How much goes with it differs:
// port 65536 loses only the port and the address stays, while an octet of 256 loses both.
TEST(MegacoScan, RefusesValuesThatDoNotFitTheirBound) {
    using kv::report::MessageFacts;
    struct Case {
        std::string what;
        std::string text;
        std::function<bool(const MessageFacts&)> refused;
    };
    const auto no_sender = [](const MessageFacts& f) {
        return f.sender_ip.empty() && !f.sender_port;
    };
    // Refusing the id also leaves the kind Unknown, even though the word Transaction or Reply was
    // there to read.
    const auto no_transaction = [](const MessageFacts& f) {
        return f.kind == MessageKind::Unknown && f.transaction.empty();
    };
    const std::string head = "MEGACO/1 [10.0.0.2]:2944\n";
    // Several bounds are on the number of characters and not on the value: 1234567890123 would fit
    // a 64-bit integer, but is refused as a statistic for its 13 characters. The last case has a
    // short list that is refused only because its closing brace never comes.
    const std::vector<Case> cases = {
        {"address of 16 characters", "MEGACO/1 [10.0.0.2222222222]:2944\nTransaction = 1 {\n",
         no_sender},
        {"octet above 255", "MEGACO/1 [10.0.0.256]:2944\nTransaction = 1 {\n", no_sender},
        {"port above 65535", "MEGACO/1 [10.0.0.2]:65536\nTransaction = 1 {\n",
         [](const MessageFacts& f) { return f.sender_ip == "10.0.0.2" && !f.sender_port; }},
        {"transaction of 11 digits", head + "Transaction = 12345678901 {\n", no_transaction},
        {"transaction not decimal", head + "Reply = 1x {\n", no_transaction},
        {"context of 17 characters", head + "Transaction = 1 {\nContext = 12345678901234567 {\n",
         [](const MessageFacts& f) { return f.context_count == 0 && f.first_context.empty(); }},
        {"statistic of 13 characters", head + "Reply = 1 {\nrtp/ps=1234567890123,\n",
         [](const MessageFacts& f) { return !f.statistics[kv::report::kPs]; }},
        {"dialled address of 16 characters",
         head + "Transaction = 1 {\n{ds=\"1234567890123456\"}\n",
         [](const MessageFacts& f) { return f.dialled.empty(); }},
        {"no header line", "Transaction = 1 {\n",
         [](const MessageFacts& f) { return f.sender_ip.empty(); }},
        {"event list of 35 characters",
         head + "Transaction = 1 {\nEvents = 1 {key/ku, dd/ce, key/kf, key/kd, xx/y}\n",
         [](const MessageFacts& f) { return f.requested_events.empty(); }},
        {"event list without its brace", head + "Transaction = 1 {\nEvents = 1 {key/kd\n",
         [](const MessageFacts& f) { return f.requested_events.empty(); }},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(c.refused(scan_message(c.text))) << c.what;
    }
    // A text in which nothing is recognised still gets a label, the plain word message.
    EXPECT_EQ(kv::report::label_of(scan_message("not a megaco text")), "message");
}

TEST(MegacoScan, EveryTruncationOfARealTextReadsOnlyWhatIsThere) {
    for (const std::string* text :
         {&kServiceChange, &kDialNotify, &kDialTone, &kRingingAdd, &kAnswerModify,
          &kSubtractReply}) {
        // The bound is inclusive, so the run goes from the empty text, n of 0, to the complete
        // one.
        for (std::size_t n = 0; n <= text->size(); ++n) {
            // A copy of exactly n bytes, so that a read past the cut is a read past the buffer.
            const std::vector<char> cut(text->begin(),
                                        text->begin() + static_cast<std::ptrdiff_t>(n));
            // The facts point into cut, so they may be used only within this round of the loop,
            // before cut is destroyed.
            const auto f = scan_message(std::string_view(cut.data(), cut.size()));
            const std::string_view whole(*text);
            for (const std::string_view v : {f.sender_ip, f.transaction, f.command, f.first_context,
                                             f.observed_event, f.dialled, f.requested_events}) {
                // The search compares characters, since the views point into cut and not into
                // whole. A fact that was not read is an empty view, which find reports at position
                // 0, so it passes.
                EXPECT_NE(whole.find(v), std::string_view::npos) << n;
            }
            // The loop below uses this count to index the contexts, so it must stay within the
            // number the facts can hold.
            EXPECT_LE(f.context_count, kv::report::MessageFacts::kMaxContexts);
            for (std::size_t i = 0; i < f.context_count; ++i) {
                for (std::size_t t = 0; t < f.contexts[i].termination_count; ++t) {
                    EXPECT_NE(whole.find(f.contexts[i].terminations[t]), std::string_view::npos);
                }
            }
        }
    }
}

// The one reader of a gateway's Subtract reply, which the report and the study both use: every
// cut of a real reply short of the line feed after the delay is refused, each cut read from a
// buffer of exactly its size, and so is a reply whose statistic lines are out of their bound.
TEST(SubtractReply, StatisticsAreReadAndEveryTruncationIsRefused) {
    using kv::report::parse_subtract_reply;
    const std::string reply =
        "MEGACO/1 [10.0.0.2]:2944\nReply = 7 {\nContext = 1 {\nSubtract = at/hf,\nSubtract = tr {\n"
        "Statistics "
        "{\nrtp/ps=2900,\nrtp/pr=2899,\nrtp/pl=3,\nrtp/jit=1,\nrtp/delay=42\n}\n}\n}\n}\n";
    const auto stats = parse_subtract_reply(reply);
    // The result is optional and is dereferenced below, so the test stops here if the reply was
    // refused.
    ASSERT_TRUE(stats);
    EXPECT_EQ((*stats)[kv::report::kPs], 2900);
    EXPECT_EQ((*stats)[kv::report::kPr], 2899);
    EXPECT_EQ((*stats)[kv::report::kPl], 3);
    EXPECT_EQ((*stats)[kv::report::kJit], 1);
    EXPECT_EQ((*stats)[kv::report::kDelay], 42);
    // The searched text is 13 characters long, 12 for the statistic and one for the line feed, so
    // this is the offset just past that line feed. Without the line feed a delay cut to 4 could
    // not be told from a complete one.
    const std::size_t complete = reply.find("rtp/delay=42\n") + 13;
    for (std::size_t n = 0; n <= reply.size(); ++n) {
        const std::vector<char> cut(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(n));
        // Cuts from this offset on are accepted although closing braces are still missing, so the
        // reader needs nothing after the delay line.
        EXPECT_EQ(parse_subtract_reply(std::string_view(cut.data(), cut.size())).has_value(),
                  n >= complete)
            << n;
    }
    // Each entry damages the good reply in a single place, so a refusal can be put down to that
    // one change. In the last entry the statistics stay intact but stand under at/hf instead of
    // tr.
    const struct {
        std::string_view what, from, to;
    } bad[] = {
        {"a value that is no number", "2899", "28x9"},
        {"a value of 13 characters", "2899", "2899000000000"},
        {"an empty value", "rtp/pl=3,", "rtp/pl=,"},
        {"statistics out of order", "rtp/pr=2899,\nrtp/pl=3,", "rtp/pl=3,\nrtp/pr=2899,"},
        {"a statistic missing", "rtp/jit=1,\n", ""},
        {"a comma missing", "rtp/pl=3,", "rtp/pl=3"},
        {"a comma after the delay", "rtp/delay=42", "rtp/delay=42,"},
        {"no Subtract of the termination", "Subtract = tr {", "Subtract = at/hf {"},
    };
    for (const auto& b : bad) {
        std::string text = reply;
        // The text in from has to occur in reply: otherwise find returns npos and replace throws
        // std::out_of_range. Only the first occurrence is replaced, so from must also be specific
        // enough to hit the intended line.
        text.replace(text.find(b.from), b.from.size(), b.to);
        EXPECT_FALSE(parse_subtract_reply(text)) << b.what;
    }
}

}  // namespace
