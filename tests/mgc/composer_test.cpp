// The controller's composers: every template and variant, character for character.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "codec/megaco_packet.h"
#include "mgc/mgc_composer.h"
#include "kernel/driver.h"
#include "tests/mgc/mgc_fixture.h"

namespace {

using mgc_test::Controller;

// Taking the array by reference gives its size N, so one helper serves fields of every length.
// Longer text is cut to N - 1 characters, and strncpy leaves the last byte alone: the terminator
// there comes from the zeroed parameter block made by head.
template <std::size_t N>
void set(char (&field)[N], const char* text) {
    std::strncpy(field, text, N - 1);
}

template <class Param>
Param head(const char* tid = "17") {
    // Value initialisation clears every *_exist flag, count and text, so a case sets just the
    // parts it wants to see and the rest counts as absent.
    Param p{};
    set(p.mgc_ip_address, "192.0.2.1");
    set(p.mgc_udp_port, "2944");
    set(p.transaction_id, tid);
    return p;
}

// Each composer takes its own parameter type, so a case wraps the filling and the call in a
// function that needs only the output buffer.
struct Case {
    const char* name;
    std::function<void(char*)> compose;
    const char* expected;
};

// This has to agree with the address and port that head fills in, since the header is built from
// those fields.
const char kHeader[] = "MEGACO/1 [192.0.2.1]:2944\n";

std::string with_header(const char* rest) {
    return std::string(kHeader) + rest;
}

// The expected texts leave out the common header, which the test puts in front. They differ in
// small ways from command to command, such as "Signal = {" in Modify and "Signal {" in Add and
// Move, so they cannot be shared.
const Case kCases[] = {
    {"worked Modify: events in -, signal and media in 3",
     [](char* out) {
         auto p = head<STRUCT_MEGACO_MODIFY_PARAM>();
         p.event_exist = 1;
         set(p.event_context_id, "-");
         set(p.event_termination_id, "ui");
         set(p.event_request_id, "4");
         set(p.event, "key/ku, key/kf");
         // The signal text is left empty on purpose: Modify then writes "Signal = {}" rather than
         // leaving the descriptor out.
         p.signal_exist = 1;
         set(p.signal_context_id, "3");
         set(p.signal_termination_id, "at/hf");
         // Signal and media are both in context 3 and share one Context block. The events are in
         // context "-", so their block is closed with "}}," before the second one opens.
         p.rtp_exist = 1;
         set(p.rtp_context_id, "3");
         set(p.rtp_termination_id, "tr");
         p.rtp_localcontrol_exist = 1;
         set(p.rtp_localcontrol_mode, "SendReceive");
         compose_modify(&p, out, "\n");
     },
     "Transaction = 17 {\nContext = - {\nModify = ui {\nEvents = 4 {key/ku, key/kf}\n}},\n"
     "Context = 3 {\nModify = at/hf {\nSignal = {}\n},\nModify = tr {\nMedia {\nLocalControl {\n"
     "Mode=SendReceive\n}}}}}\n"},
    {"Modify: events and signal in one context are joined by a comma",
     [](char* out) {
         auto p = head<STRUCT_MEGACO_MODIFY_PARAM>();
         p.event_exist = 1;
         set(p.event_context_id, "-");
         set(p.event_termination_id, "ui");
         set(p.event_request_id, "3");
         set(p.event, "key/ku, dd/ce");
         // The context text equals that of the events, so no second Context is opened and the two
         // Modify commands are separated by a comma inside the first.
         p.signal_exist = 1;
         set(p.signal_context_id, "-");
         set(p.signal_termination_id, "at/hf");
         set(p.signal, "cg/dt");
         compose_modify(&p, out, "\n");
     },
     "Transaction = 17 {\nContext = - {\nModify = ui {\nEvents = 3 {key/ku, dd/ce}\n},\n"
     "Modify = at/hf {\nSignal = {cg/dt}\n}}}\n"},
    {"Modify: signal and remote-form media",
     [](char* out) {
         auto p = head<STRUCT_MEGACO_MODIFY_PARAM>();
         // Without events the transaction begins directly with the signal's context, and no comma
         // or empty block is left where the events would be.
         p.signal_exist = 1;
         set(p.signal_context_id, "1");
         set(p.signal_termination_id, "at/hf");
         set(p.signal, "cg/rt");
         p.rtp_exist = 1;
         set(p.rtp_context_id, "1");
         set(p.rtp_termination_id, "tr");
         // Only the remote part is present, so Media opens straight into Remote, with neither a
         // LocalControl block nor a leading comma.
         p.rtp_remote_exist = 1;
         set(p.rtp_remote_address, "10.0.0.3");
         set(p.rtp_remote_port, "2222");
         set(p.rtp_remote_codec, "0");
         compose_modify(&p, out, "\n");
     },
     "Transaction = 17 {\nContext = 1 {\nModify = at/hf {\nSignal = {cg/rt}\n},\n"
     "Modify = tr {\nMedia {\nRemote {\nv=0\nc=IN IP4 10.0.0.3\nm=audio 2222 RTP/AVP 0\n}}}}}\n"},
    {"Modify: media block alone in bare form",
     [](char* out) {
         auto p = head<STRUCT_MEGACO_MODIFY_PARAM>();
         // Neither LocalControl nor Remote is set, and the Media braces are still written, with
         // nothing between them.
         p.rtp_exist = 1;
         set(p.rtp_context_id, "2");
         set(p.rtp_termination_id, "tr");
         compose_modify(&p, out, "\n");
     },
     "Transaction = 17 {\nContext = 2 {\nModify = tr {\nMedia {\n}}}}\n"},
    {"Add for the dialling party: no Signal descriptor, dual-codec Local",
     [](char* out) {
         auto p = head<STRUCT_MEGACO_ADD_PARAM>("6");
         set(p.context_id, "1");
         // In an Add, an empty signal text gives a bare "Add = at/hf" with no braces at all,
         // whereas Modify and Move write an empty descriptor.
         p.signal_exist = 1;
         set(p.signal_termination_id, "at/hf");
         p.rtp_exist = 1;
         set(p.rtp_termination_id, "tr");
         p.rtp_localcontrol_exist = 1;
         set(p.rtp_localcontrol_mode, "ReceiveOnly");
         // The two flags put two descriptions, for codecs 0 and 8, into one Local block. The "$"
         // stands where the gateway is to choose its own address and port.
         p.rtp_local1_exist = 1;
         p.rtp_local2_exist = 1;
         compose_add(&p, out, "\n");
     },
     "Transaction = 6 {\nContext = 1 {\nAdd = at/hf,\nAdd = tr {\nMedia {\nLocalControl {\n"
     "Mode=ReceiveOnly\n},\nLocal {\nv=0\nc=IN IP4 $\nm=audio $ RTP/AVP 0\nv=0\nc=IN IP4 $\n"
     "m=audio $ RTP/AVP 8\n}}}}}\n"},
    {"Add for the called party: ringing, single-codec Local and Remote",
     [](char* out) {
         auto p = head<STRUCT_MEGACO_ADD_PARAM>("7");
         set(p.context_id, "1");
         p.signal_exist = 1;
         set(p.signal_termination_id, "at/hf");
         set(p.signal, "cg/rt");
         p.rtp_exist = 1;
         set(p.rtp_termination_id, "tr");
         p.rtp_localcontrol_exist = 1;
         set(p.rtp_localcontrol_mode, "SendReceive");
         // With the first flag alone, Local holds the single description for codec 0.
         // LocalControl, Local and Remote follow in that order, with commas between the blocks
         // that are present.
         p.rtp_local1_exist = 1;
         p.rtp_remote_exist = 1;
         set(p.rtp_remote_address, "10.0.0.2");
         set(p.rtp_remote_port, "2222");
         set(p.rtp_remote_codec, "0");
         compose_add(&p, out, "\n");
     },
     "Transaction = 7 {\nContext = 1 {\nAdd = at/hf {\nSignal {cg/rt}\n},\nAdd = tr {\nMedia {\n"
     "LocalControl {\nMode=SendReceive\n},\nLocal {\nv=0\nc=IN IP4 $\nm=audio $ RTP/AVP 0\n},\n"
     "Remote {\nv=0\nc=IN IP4 10.0.0.2\nm=audio 2222 RTP/AVP 0\n}}}}}\n"},
    {"Add: second Local set without the first has no effect",
     [](char* out) {
         auto p = head<STRUCT_MEGACO_ADD_PARAM>("8");
         set(p.context_id, "1");
         p.rtp_exist = 1;
         set(p.rtp_termination_id, "tr");
         // The second description is looked at only when the first is present, so Media stays
         // empty here.
         p.rtp_local2_exist = 1;
         compose_add(&p, out, "\n");
     },
     "Transaction = 8 {\nContext = 1 {\nAdd = tr {\nMedia {\n}}}}\n"},
    {"Move: empty signal still writes its Signal descriptor",
     [](char* out) {
         auto p = head<STRUCT_MEGACO_MOVE_PARAM>("9");
         set(p.context_id, "2");
         // The signal text stays empty, and unlike Add the Move still writes "Signal {}" after the
         // termination.
         p.signal_exist = 1;
         set(p.signal_termination_id, "at/hf");
         p.rtp_exist = 1;
         set(p.rtp_termination_id, "tr");
         p.rtp_localcontrol_exist = 1;
         set(p.rtp_localcontrol_mode, "SendReceive");
         p.rtp_remote_exist = 1;
         set(p.rtp_remote_address, "10.0.0.4");
         set(p.rtp_remote_port, "2222");
         set(p.rtp_remote_codec, "0");
         compose_move(&p, out, "\n");
     },
     "Transaction = 9 {\nContext = 2 {\nMove = at/hf {\nSignal {}\n},\nMove = tr {\nMedia {\n"
     "LocalControl {\nMode=SendReceive\n},\nRemote {\nv=0\nc=IN IP4 10.0.0.4\n"
     "m=audio 2222 RTP/AVP 0\n}}}}}\n"},
    {"Subtract of two terminations",
     [](char* out) {
         auto p = head<STRUCT_MEGACO_SUBTRACT_PARAM>("11");
         set(p.context_id, "1");
         // num_command decides how many terminations are written, and the comma comes only between
         // two of them.
         p.num_command = 2;
         set(p.termination_id1, "at/hf");
         set(p.termination_id2, "tr");
         compose_subtract(&p, out, "\n");
     },
     "Transaction = 11 {\nContext = 1 {\nSubtract = at/hf,\nSubtract = tr\n}}\n"},
    {"Subtract of one termination",
     [](char* out) {
         auto p = head<STRUCT_MEGACO_SUBTRACT_PARAM>("11");
         set(p.context_id, "1");
         p.num_command = 1;
         set(p.termination_id1, "tr");
         set(p.termination_id2, "at/hf");
         compose_subtract(&p, out, "\n");
     },
     "Transaction = 11 {\nContext = 1 {\nSubtract = tr\n}}\n"},
    {"Subtract of no termination",
     [](char* out) {
         // num_command keeps the 0 from head. The termination below is filled in and is still not
         // written, which leaves an empty context.
         auto p = head<STRUCT_MEGACO_SUBTRACT_PARAM>("11");
         set(p.context_id, "1");
         set(p.termination_id1, "tr");
         compose_subtract(&p, out, "\n");
     },
     "Transaction = 11 {\nContext = 1 {\n}}\n"},
    {"AuditValue request",
     [](char* out) {
         // The audited items are fixed by the composer: Media and Statistics here, Events and
         // Signals for the capabilities request below.
         auto p = head<STRUCT_MEGACO_AUDITVALUE_PARAM>("12");
         set(p.context_id, "-");
         set(p.termination_id1, "tr");
         compose_auditvalue(&p, out, "\n");
     },
     "Transaction = 12 {\nContext = - {\nAuditValue = tr {\nAudit{Media, Statistics}\n}}}\n"},
    {"AuditCapabilities request",
     [](char* out) {
         auto p = head<STRUCT_MEGACO_AUDITCAPABILITY_PARAM>("1");
         set(p.context_id, "-");
         set(p.termination_id1, "ui");
         compose_auditcapability(&p, out, "\n");
     },
     "Transaction = 1 {\nContext = - {\nAuditCapabilities = ui {\nAudit{Events, Signals}\n}}}\n"},
    {"ServiceChange reply",
     [](char* out) {
         // The port in the body is the gateway's, 2945, while the header carries the controller's
         // own 2944; different values show a mix-up. The "-" context and ROOT come from the
         // template, not from the parameters.
         auto p = head<STRUCT_MEGACO_SERVICECHANGE_PARAM>("100");
         set(p.mg_udp_port, "2945");
         compose_servicechange(&p, out, "\n");
     },
     "Reply = 100 {\nContext = - {\nServiceChange = ROOT {\nServices {\n"
     "ServiceChangeAddress=2945,\nProfile=IPPhone/1\n}\n}\n}\n}\n"},
    {"Notify reply ignores num_command and the second termination",
     [](char* out) {
         auto p = head<STRUCT_MEGACO_NOTIFY_PARAM>("101");
         set(p.context_id, "-");
         // Both the count of 2 and the second termination are set so that the template is seen to
         // leave them out, unlike Subtract, which obeys the count.
         p.num_command = 2;
         set(p.termination_id1, "ui");
         set(p.termination_id2, "tr");
         compose_notify(&p, out, "\n");
     },
     "Reply = 101 {\nContext = - {\nNotify = ui\n}}\n"},
};

TEST(ControllerComposers, WriteEachTemplateExactlyOverAnyEarlierContent) {
    Controller mgc;
    mgc.driver.make_current(mgc.proc);
    for (const Case& c : kCases) {
        char out[kMegacoMsgBufferSize];
        // The buffer holds no terminator and no usable text beforehand. A composer that appended
        // to what it found, or left out its own terminator, would show x characters in the result.
        std::memset(out, 'x', sizeof(out));
        c.compose(out);
        EXPECT_EQ(std::string(out), with_header(c.expected)) << c.name;
    }
}

TEST(ControllerComposers, FieldsWithoutTerminatorAreReadOnlyToTheirSize) {
    Controller mgc;
    mgc.driver.make_current(mgc.proc);
    auto p = head<STRUCT_MEGACO_AUDITVALUE_PARAM>("1");
    // Filling the whole field leaves no room for a terminator, so the composer has to stop at the
    // field's size. The expected text has exactly 32 letters for each field, and a read past the
    // end would add more.
    std::memset(p.context_id, 'c', sizeof(p.context_id));
    std::memset(p.termination_id1, 't', sizeof(p.termination_id1));
    char out[kMegacoMsgBufferSize];
    compose_auditvalue(&p, out, "\n");
    EXPECT_EQ(std::string(out), with_header("Transaction = 1 {\nContext = ") +
                                    std::string(32, 'c') + " {\nAuditValue = " +
                                    std::string(32, 't') +
                                    " {\nAudit{Media, Statistics}\n}}}\n");
}

// Every line end is the one the caller passes (the controller's line_feed), whatever process is
// current: the composers read no state block.
TEST(ControllerComposers, WriteTheLineEndTheyAreGiven) {
    auto p = head<STRUCT_MEGACO_NOTIFY_PARAM>("5");
    set(p.context_id, "-");
    set(p.termination_id1, "ui");
    char out[kMegacoMsgBufferSize];
    // With "\r" as the line end, a line feed written directly by the template or by the header
    // would stand out in the comparison.
    compose_notify(&p, out, "\r");
    EXPECT_EQ(std::string(out),
              "MEGACO/1 [192.0.2.1]:2944\rReply = 5 {\rContext = - {\rNotify = ui\r}}\r");
}

TEST(ControllerComposers, TraceEntryExitAndTheFinishedMessage) {
    // The argument 1 switches the traces on, so the composer prints as well as fills the buffer.
    Controller mgc(1);
    mgc.driver.make_current(mgc.proc);
    auto p = head<STRUCT_MEGACO_NOTIFY_PARAM>("5");
    set(p.context_id, "-");
    set(p.termination_id1, "ui");
    char out[kMegacoMsgBufferSize];
    testing::internal::CaptureStdout();
    compose_notify(&p, out, "\n");
    const std::string console = testing::internal::GetCapturedStdout();
    // The finished message is printed after the exit trace, with the header included and two extra
    // line feeds behind it.
    EXPECT_EQ(console, "MGC: Into compose_notify().\nMGC: Out compose_notify().\n"
                       "MGC: compose_notify() returns the following:\n" +
                           with_header("Reply = 5 {\nContext = - {\nNotify = ui\n}}\n") + "\n\n");
}

}  // namespace

namespace {

// The record copy procedure: a plain record and its text in one block, a larger record (or one
// without text) in the older layout; the free procedure releases either without a refused free,
// and leaves no block behind; the text length a copy reports is its text's, whichever layout.
TEST(RecordCopy, OneBlockOrTwoAndEitherIsReleased) {
    kv::Driver driver;
    driver.make_current(driver.create("megaco_hub_node", {}, "hub"));
    // The number of reports before the test is the baseline, so anything reported while the node
    // was created does not count against the copies.
    const std::size_t reports = driver.kernel_reports().size();
    // The record is the first member, so a pointer to Wide can also be read as a pointer to the
    // record. The extra int makes the size larger than a plain record, which selects the two-block
    // layout.
    struct Wide {
        MegacoMsgRecord record;
        int extra;
    };
    char text[] = "10.0.0.2";
    char longer[] = "192.168.100.200 and more";
    const MegacoMsgRecord plain{text};
    const MegacoMsgRecord empty{nullptr};
    const Wide wide{{text}, 7};
    struct Case {
        const void* record;
        std::size_t size;
        const char* copied;  // null: no text
    };
    const Case cases[] = {{&plain, sizeof plain, "10.0.0.2"},
                          {&empty, sizeof empty, nullptr},
                          {&wide, sizeof wide, "10.0.0.2"}};
    for (const Case& c : cases) {
        // The size passed in, together with whether there is a text, selects the layout. The
        // checks below are the same for each, because a caller is not meant to notice the
        // difference.
        auto* copy = static_cast<MegacoMsgRecord*>(megaco_msg_record_copy_create(c.record, c.size));
        ASSERT_NE(copy, nullptr);
        if (c.copied == nullptr) {
            EXPECT_EQ(copy->msg, nullptr);
        } else {
            ASSERT_NE(copy->msg, nullptr);
            // The copy must own its text: another address with equal content, so that either
            // record can be released without affecting the other.
            EXPECT_NE(copy->msg, text);
            EXPECT_STREQ(copy->msg, c.copied);
        }
        EXPECT_EQ(megaco_msg_record_text_length(copy), c.copied ? std::strlen(c.copied) : 0U);
        // The bytes behind the record must be copied too, not just the record at its start.
        if (c.size == sizeof(Wide)) {
            EXPECT_EQ(static_cast<Wide*>(static_cast<void*>(copy))->extra, 7);
        }
        megaco_msg_record_free(copy);
    }
    // A record whose text is a block of its own, as every record the models make themselves, is
    // measured. Both are kernel blocks, as in the models: of two objects on the stack, the text
    // may lie where a copy's would (an optimised build put it there).
    auto* other = static_cast<MegacoMsgRecord*>(prim_prg_mem_alloc(sizeof(MegacoMsgRecord)));
    ASSERT_NE(other, nullptr);
    other->msg = static_cast<char*>(prim_prg_mem_alloc(sizeof longer));
    ASSERT_NE(other->msg, nullptr);
    // sizeof includes the terminator, 25 bytes for 24 characters, so the text in the new block can
    // be measured.
    std::memcpy(other->msg, longer, sizeof longer);
    EXPECT_EQ(megaco_msg_record_text_length(other), std::strlen(longer));
    // The free procedure takes this layout as well and releases the text block along with the
    // record, so the test must not free other->msg itself.
    megaco_msg_record_free(other);
    EXPECT_EQ(megaco_msg_record_text_length(nullptr), 0U);
    // A size smaller than the record cannot hold its text pointer, so the copy is refused with
    // null instead of being made in part.
    EXPECT_EQ(megaco_msg_record_copy_create(&plain, sizeof plain - 1), nullptr);
    megaco_msg_record_free(nullptr);
    // The kernel reports a free it refuses, for instance of an address that is not the start of a
    // block. An unchanged count covers all the releases above, the one of null included.
    EXPECT_EQ(driver.kernel_reports().size(), reports);  // no refused free
}

}  // namespace
