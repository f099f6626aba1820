// The controller's composers: every reply and command it sends, appended piece by piece.
#include "mgc/mgc_composer.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "mgc/mgc_console.h"

namespace {

// Appends into the caller's message buffer, never past its last character, keeping it
// NUL-terminated.
class MsgWriter {
public:
    // The buffer's size is not passed, so it must really hold kMegacoMsgBufferSize characters.
    // Terminating it at once makes it a valid empty string before the first piece.
    MsgWriter(char* buffer, std::string_view line_feed) : buffer_(buffer), line_feed_(line_feed) {
        buffer_[0] = '\0';
    }

    // Returns the writer itself so that pieces can be chained in message order. A piece that does
    // not fit is cut without any signal to the caller.
    MsgWriter& put(std::string_view piece) {
        // One character is held back for the NUL. length_ never passes that limit, so the unsigned
        // subtraction cannot wrap. With 3 characters of room a 5-character piece adds its first 3,
        // and later pieces add nothing.
        const std::size_t room = kMegacoMsgBufferSize - 1 - length_;
        const std::size_t n = piece.size() < room ? piece.size() : room;
        std::memcpy(buffer_ + length_, piece.data(), n);
        length_ += n;
        buffer_[length_] = '\0';
        return *this;
    }
    // A text field of the input record, read no further than its own size.
    template <std::size_t N>
    MsgWriter& field(const char (&value)[N]) {
        // strnlen stops at N, so a field filled to its last character without a NUL is still read
        // within its array.
        return put(std::string_view(value, strnlen(value, N)));
    }
    MsgWriter& lf() { return put(line_feed_); }

private:
    // Belongs to the caller; the writer neither allocates nor frees it.
    char* buffer_;
    std::size_t length_ = 0;
    // Only a view: the characters behind it must outlive the writer.
    std::string_view line_feed_;
};

void trace_into(const char* name) {
    if (VERBOSE) {
        std::printf("MGC: Into compose_%s().\n", name);
    }
}

// Must run after the last piece, because it prints the buffer as it stands. The writer ends the
// text with NUL after each piece, so no finishing step is needed first.
void trace_out(const char* name, const char* megaco_msg) {
    if (VERBOSE) {
        std::printf("MGC: Out compose_%s().\n", name);
        std::printf("MGC: compose_%s() returns the following:\n", name);
        std::printf("%s\n\n", megaco_msg);
    }
}

// "MEGACO/1 [ip]:port" and its line end.
template <class Param>
void put_header(MsgWriter& w, const Param* p) {
    w.put("MEGACO/1 [").field(p->mgc_ip_address).put("]:").field(p->mgc_udp_port).lf();
}

// Leaves its brace open, as put_context does. The composer that calls them has to close both,
// normally with its final "}}".
template <class Param>
void put_transaction(MsgWriter& w, const Param* p) {
    w.put("Transaction = ").field(p->transaction_id).put(" {").lf();
}

// Takes the identifier instead of the record because a Modify record has three context fields, one
// per block.
template <std::size_t N>
void put_context(MsgWriter& w, const char (&context_id)[N]) {
    w.put("Context = ").field(context_id).put(" {").lf();
}

// The three request rows every command begins with.
template <class Param>
void put_request_head(MsgWriter& w, const Param* p) {
    put_header(w, p);
    put_transaction(w, p);
    // Needs a context_id member. The Modify record has none, so compose_modify writes its header
    // and transaction rows itself.
    put_context(w, p->context_id);
}

// Written in front of a following item rather than after the previous one, so the last item of a
// list has no comma behind it.
void put_separator(MsgWriter& w) {
    w.put(",").lf();
}

// Ends at "}" without a line end, so that either a "," or the closing braces can follow directly.
template <class Param>
void put_local_control(MsgWriter& w, const Param* p) {
    w.put("LocalControl {").lf().put("Mode=").field(p->rtp_localcontrol_mode).lf().put("}");
}

// Like LocalControl it stops right after its "}". The address, port and codec are copied as text
// with no check of their content.
template <class Param>
void put_remote(MsgWriter& w, const Param* p) {
    w.put("Remote {").lf().put("v=0").lf().put("c=IN IP4 ").field(p->rtp_remote_address).lf();
    w.put("m=audio ").field(p->rtp_remote_port).put(" RTP/AVP ").field(p->rtp_remote_codec).lf();
    w.put("}");
}

// The Local descriptor of an Add request's media command: the payload type 0 set and, for the
// dual-codec Local, the payload type 8 set, both with the choose wildcards.
void put_local(MsgWriter& w, const STRUCT_MEGACO_ADD_PARAM* p, bool& bPreviousDone) {
    // This flag gates the whole descriptor, the second codec set included.
    if (!p->rtp_local1_exist) {
        return;
    }
    if (bPreviousDone) {
        put_separator(w);
    }
    w.put("Local {").lf();
    w.put("v=0").lf().put("c=IN IP4 $").lf().put("m=audio $ RTP/AVP 0").lf();
    if (p->rtp_local2_exist) {
        // The second set follows inside the same braces without a comma, starting again with its
        // own "v=0" line.
        w.put("v=0").lf().put("c=IN IP4 $").lf().put("m=audio $ RTP/AVP 8").lf();
    }
    w.put("}");
    // Passed by reference so that put_media_command knows a Remote after this needs a separator.
    bPreviousDone = true;
}

// A Move request's media command has no Local descriptor.
void put_local(MsgWriter&, const STRUCT_MEGACO_MOVE_PARAM*, bool&) {}

// The media command of an Add or Move request (verb "Add = " or "Move = "), after the signal
// command when signal_done: LocalControl, Local (Add only) and Remote, each separated from the
// one before by ",".
template <class Param>
void put_media_command(MsgWriter& w, std::string_view verb, const Param* p, bool signal_done) {
    // The signal command ended without a line end, so the comma lands directly behind it.
    if (signal_done) {
        put_separator(w);
    }
    bool bPreviousDone = false;
    w.put(verb).field(p->rtp_termination_id).put(" {").lf().put("Media {").lf();
    if (p->rtp_localcontrol_exist) {
        put_local_control(w, p);
        bPreviousDone = true;
    }
    // The record type picks the overload at compile time: an Add record may write a Local, a Move
    // record writes nothing and leaves bPreviousDone unchanged.
    put_local(w, p, bPreviousDone);
    if (p->rtp_remote_exist) {
        if (bPreviousDone) {
            put_separator(w);
        }
        put_remote(w, p);
    }
    // Closes Media and the command itself. The context and the transaction stay open for the
    // composer.
    w.put("}}");
}

// The joiner in front of a later Modify block: "," in the same context, otherwise the previous
// context closed and the block's own opened.
template <std::size_t N>
void put_joiner(MsgWriter& w, bool previous_done, const char (&compared)[N],
                const char (&context_id)[N]) {
    // Nothing written yet means no context is open, so the compared field is not looked at.
    if (!previous_done) {
        put_context(w, context_id);
    } else if (strncmp(compared, context_id, N) == 0) {
        put_separator(w);
    } else {
        // Closes only the previous context; the transaction stays open. With events in "-" and a
        // signal in "5", the first Modify's "}" is followed by "}," and then by "Context = 5 {".
        w.put("},").lf();
        put_context(w, context_id);
    }
}

}  // namespace

// Answers a gateway's registration with a Reply carrying the received transaction identifier.
// Context and termination are fixed as "-" and "ROOT", so the record has no fields for them.
void compose_servicechange(STRUCT_MEGACO_SERVICECHANGE_PARAM* parameters, char* megaco_msg,
    std::string_view line_feed) {
    trace_into("servicechange");
    MsgWriter w(megaco_msg, line_feed);
    put_header(w, parameters);
    w.put("Reply = ").field(parameters->transaction_id).put(" {").lf();
    w.put("Context = - {").lf();
    w.put("ServiceChange = ROOT {").lf();
    w.put("Services {").lf();
    w.put("ServiceChangeAddress=").field(parameters->mg_udp_port).put(",").lf();
    w.put("Profile=IPPhone/1").lf();
    // One brace each for Services, ServiceChange, Context and Reply, every one on its own line.
    for (int i = 0; i < 4; ++i) {
        w.put("}").lf();
    }
    trace_out("servicechange", megaco_msg);
}

void compose_notify(STRUCT_MEGACO_NOTIFY_PARAM* parameters, char* megaco_msg, std::string_view line_feed) {
    trace_into("notify");
    MsgWriter w(megaco_msg, line_feed);
    put_header(w, parameters);
    w.put("Reply = ").field(parameters->transaction_id).put(" {").lf();
    put_context(w, parameters->context_id);
    // The Notify row opens no brace, so the "}}" below closes Context and Reply. Only
    // termination_id1 is used; num_command and termination_id2 matter to Subtract alone.
    w.put("Notify = ").field(parameters->termination_id1).lf();
    w.put("}}").lf();
    trace_out("notify", megaco_msg);
}

// Writes up to three Modify blocks in the fixed order events, signal, media. put_joiner decides
// before the second and third whether they share the open context or start a new one.
void compose_modify(STRUCT_MEGACO_MODIFY_PARAM* parameters, char* megaco_msg, std::string_view line_feed) {
    trace_into("modify");
    const STRUCT_MEGACO_MODIFY_PARAM* p = parameters;
    MsgWriter w(megaco_msg, line_feed);
    put_header(w, p);
    put_transaction(w, p);
    bool bPreviousDone = false;
    if (p->event_exist) {
        put_context(w, p->event_context_id);
        w.put("Modify = ").field(p->event_termination_id).put(" {").lf();
        w.put("Events = ").field(p->event_request_id).put(" {").field(p->event).put("}").lf();
        w.put("}");
        bPreviousDone = true;
    }
    if (p->signal_exist) {
        put_joiner(w, bPreviousDone, p->event_context_id, p->signal_context_id);
        w.put("Modify = ").field(p->signal_termination_id).put(" {").lf();
        w.put("Signal = {").field(p->signal).put("}").lf();
        w.put("}");
        bPreviousDone = true;
    }
    if (p->rtp_exist) {
        // queue_event_request gives signal and media the same context, so there the media block
        // follows after a plain comma.
        put_joiner(w, bPreviousDone, p->signal_context_id, p->rtp_context_id);
        w.put("Modify = ").field(p->rtp_termination_id).put(" {").lf();
        w.put("Media {").lf();
        if (p->rtp_localcontrol_exist) {
            // One descriptor per Modify: when both flags are set, LocalControl is written and
            // Remote is not. Add and Move can carry both.
            put_local_control(w, p);
        } else if (p->rtp_remote_exist) {
            put_remote(w, p);
        }
        // Closes Media and Modify; the "}}" after it closes the context and the transaction.
        w.put("}}");
    }
    w.put("}}").lf();
    trace_out("modify", megaco_msg);
}

void compose_add(STRUCT_MEGACO_ADD_PARAM* parameters, char* megaco_msg, std::string_view line_feed) {
    trace_into("add");
    const STRUCT_MEGACO_ADD_PARAM* p = parameters;
    MsgWriter w(megaco_msg, line_feed);
    put_request_head(w, p);
    bool bPreviousDone = false;
    if (p->signal_exist) {
        w.put("Add = ").field(p->signal_termination_id);
        // An empty signal leaves the bare termination with no braces, which is how queue_call_add
        // uses it.
        if (p->signal[0] != '\0') {
            w.put(" {").lf().put("Signal {").field(p->signal).put("}").lf().put("}");
        }
        // Set for the bare form too, because the media command needs its comma either way.
        bPreviousDone = true;
    }
    if (p->rtp_exist) {
        put_media_command(w, "Add = ", p, bPreviousDone);
    }
    w.put("}}").lf();
    trace_out("add", megaco_msg);
}

void compose_move(STRUCT_MEGACO_MOVE_PARAM* parameters, char* megaco_msg, std::string_view line_feed) {
    trace_into("move");
    const STRUCT_MEGACO_MOVE_PARAM* p = parameters;
    MsgWriter w(megaco_msg, line_feed);
    put_request_head(w, p);
    bool bPreviousDone = false;
    if (p->signal_exist) {
        w.put("Move = ").field(p->signal_termination_id).put(" {").lf();
        // The braces are written even for an empty signal, giving "Signal {}".
        w.put("Signal {").field(p->signal).put("}").lf().put("}");
        bPreviousDone = true;
    }
    if (p->rtp_exist) {
        put_media_command(w, "Move = ", p, bPreviousDone);
    }
    w.put("}}").lf();
    trace_out("move", megaco_msg);
}

void compose_subtract(STRUCT_MEGACO_SUBTRACT_PARAM* parameters, char* megaco_msg,
    std::string_view line_feed) {
    trace_into("subtract");
    const STRUCT_MEGACO_SUBTRACT_PARAM* p = parameters;
    MsgWriter w(megaco_msg, line_feed);
    put_request_head(w, p);
    // One termination gives one line, two or more give exactly two lines joined by a comma, and
    // zero or less gives none.
    if (p->num_command == 1) {
        w.put("Subtract = ").field(p->termination_id1).lf();
    } else if (p->num_command >= 2) {
        w.put("Subtract = ").field(p->termination_id1).put(",").lf();
        w.put("Subtract = ").field(p->termination_id2).lf();
    }
    w.put("}}").lf();
    trace_out("subtract", megaco_msg);
}

void compose_auditvalue(STRUCT_MEGACO_AUDITVALUE_PARAM* parameters, char* megaco_msg,
    std::string_view line_feed) {
    trace_into("auditvalue");
    MsgWriter w(megaco_msg, line_feed);
    put_request_head(w, parameters);
    w.put("AuditValue = ").field(parameters->termination_id1).put(" {").lf();
    w.put("Audit{Media, Statistics}").lf();
    // Closes AuditValue, Context and Transaction; the Audit braces were already closed on their
    // own row.
    w.put("}}}").lf();
    trace_out("auditvalue", megaco_msg);
}

// Takes the same record layout as compose_auditvalue through a typedef, and differs in the command
// word and the audited descriptors.
void compose_auditcapability(STRUCT_MEGACO_AUDITCAPABILITY_PARAM* parameters, char* megaco_msg,
    std::string_view line_feed) {
    trace_into("auditcapability");
    MsgWriter w(megaco_msg, line_feed);
    put_request_head(w, parameters);
    w.put("AuditCapabilities = ").field(parameters->termination_id1).put(" {").lf();
    w.put("Audit{Events, Signals}").lf();
    w.put("}}}").lf();
    trace_out("auditcapability", megaco_msg);
}
