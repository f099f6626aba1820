// The controller's parser: keyword recognition, the received-message box, one reader per message.
#include "mgc/mgc_parser.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "mgc/mgc_console.h"
#include "codec/text_scan.h"

namespace {

// A line ends at this one character, so anything standing before it on the line counts as part of
// the value.
constexpr std::string_view kLf = "\n";

// One reader at work: the whole received text, the record it fills and the command word of its
// trace lines.
struct MsgReader {
    // A view into the message record, not a copy: the record's text must stay alive and unchanged
    // while the reader works.
    std::string_view text;
    STRUCT_MEGACO_MSG_PARAM* p;
    const char* word;
};

// Reads one value that starts start_offset characters after the anchor at position anchor and
// ends back characters before the first delimiter found after the anchor's own anchor_length
// characters. Copies it into field, sets the flag and, when trace is set, prints its trace line.
// Stores the delimiter's position in *delimiter_at. False when the delimiter is missing, stands
// before the value's start, or the value does not fit the field.
bool read_value(const MsgReader& r, std::size_t anchor, std::size_t anchor_length,
                std::size_t start_offset, std::string_view delimiter, std::size_t back, int* flag,
                char* field, std::size_t capacity, const char* label,
                std::size_t* delimiter_at = nullptr, bool trace = true) {
    // Callers pass the result of text_find straight in, so a missing keyword ends here as a failed
    // read.
    if (anchor == kTextNotFound) {
        return false;
    }
    // Starting behind the anchor keeps a delimiter that is part of the anchor text itself from
    // ending the value.
    const std::size_t found = text_find(r.text, anchor + anchor_length, delimiter);
    // Positions are unsigned, so found - back would wrap to a huge number if the delimiter stood
    // too near the start.
    if (found == kTextNotFound || found < back) {
        return false;
    }
    // In "Reply = 12 {" the anchor "Reply =" is at 0 with length 7, the start offset is 8 and "{"
    // is at 11. With back 1 the value runs from 8 up to but not including 10, which is "12".
    const auto value = text_take(r.text, anchor + start_offset, found - back);
    // The flag is raised only after the copy worked, so a flag of 1 means a filled field. Values
    // read before a failure stay in the record.
    if (!value || !text_copy(*value, field, capacity)) {
        return false;
    }
    *flag = 1;
    if (trace && VERBOSE) {
        std::printf("MGC: %s from %s - %s\n", label, r.word, field);
    }
    // Lets the caller start its next read at this delimiter. After a failure the variable keeps
    // its old value, so it may only be used once the read returned true.
    if (delimiter_at != nullptr) {
        *delimiter_at = found;
    }
    return true;
}

// Deduces the capacity from the array, so a field and its size cannot be mismatched.
template <std::size_t N>
bool read_field(const MsgReader& r, std::size_t anchor, std::size_t anchor_length,
                std::size_t start_offset, std::string_view delimiter, std::size_t back, int& flag,
                char (&field)[N], const char* label, std::size_t* delimiter_at = nullptr,
                bool trace = true) {
    return read_value(r, anchor, anchor_length, start_offset, delimiter, back, &flag, field, N,
                      label, delimiter_at, trace);
}

// A value after name + " =": from after the blank that follows "=" to the blank before the next
// "{". Stores the position of that "{" in *brace_at.
template <std::size_t N>
bool read_after_equals(const MsgReader& r, std::string_view anchor_text, std::size_t from,
                       int& flag, char (&field)[N], const char* label,
                       std::size_t* brace_at = nullptr, bool trace = true) {
    // from limits the search to the rest of the message, which is how a second occurrence of the
    // same keyword is reached.
    const std::size_t anchor = text_find(r.text, from, anchor_text);
    // The extra 1 in the start offset skips the blank after "=", and back 1 drops the blank before
    // "{".
    return read_field(r, anchor, anchor_text.size(), anchor_text.size() + 1, "{", 1, flag, field,
                      label, brace_at, trace);
}

// Takes the first "[" of the whole message, so it relies on the header line coming first.
bool read_mg_ip_address(const MsgReader& r) {
    return read_field(r, text_find(r.text, 0, "["), 1, 1, "]", 0, r.p->mg_ip_address_valid,
                      r.p->mg_ip_address, "MG IP Address");
}

// The port of the header line: from the first ":" of the message to the end of that line.
bool read_mg_udp_port(const MsgReader& r) {
    return read_field(r, text_find(r.text, 0, ":"), 1, 1, kLf, 0, r.p->mg_udp_port_valid,
                      r.p->mg_udp_port, "MG UDP Port");
}

// Shared by the Move, Add, Subtract and audit replies. The chain stops at the first missing value,
// so later fields stay zero.
bool read_reply_header(const MsgReader& r) {
    return read_mg_ip_address(r) && read_mg_udp_port(r) &&
           read_after_equals(r, "Reply =", 0, r.p->transaction_id_valid, r.p->transaction_id,
                             "Transaction ID") &&
           read_after_equals(r, "Context =", 0, r.p->context_id_valid, r.p->context_id,
                             "Context ID");
}

// Outcome of reading a termination that fills its whole line (Modify and Move replies).
enum LineTermination { TERMINATION_READ, TERMINATION_ABSENT, TERMINATION_BAD };

// A termination after anchor_text (searched from from): from after the blank that follows "=" to
// the end of its line, or to the "," right before the line end. *end_at is the value's end.
template <std::size_t N>
LineTermination read_line_termination(const MsgReader& r, std::string_view anchor_text,
                                      std::size_t from, int& flag, char (&field)[N],
                                      const char* label, std::size_t* end_at) {
    const std::size_t anchor = text_find(r.text, from, anchor_text);
    if (anchor == kTextNotFound) {
        // Kept apart from TERMINATION_BAD so the caller can treat a missing later keyword as the
        // normal end of the list.
        return TERMINATION_ABSENT;
    }
    const std::size_t lf = text_find(r.text, anchor + anchor_text.size(), kLf);
    if (lf == kTextNotFound) {
        return TERMINATION_BAD;
    }
    // The line end lies behind the anchor text, so lf - 1 cannot fall below zero. For "Modify =
    // ui," the comma is at 11 and the line end at 12; the value runs from 9 up to 11, which is
    // "ui".
    const std::size_t end = r.text[lf - 1] == ',' ? lf - 1 : lf;
    const auto value = text_take(r.text, anchor + anchor_text.size() + 1, end);
    if (!value || !text_copy(*value, field)) {
        return TERMINATION_BAD;
    }
    flag = 1;
    if (VERBOSE) {
        std::printf("MGC: %s from %s - %s\n", label, r.word, field);
    }
    *end_at = end;
    // Only this outcome moves *end_at; the other two leave the caller's position as it was.
    return TERMINATION_READ;
}

// Steps shared by every reader before its values: entry line, the received-message box, the
// record zero-filled and stamped with the reader's command number. False without a text or
// record to work on.
bool begin_reader(const char* entry_line, int command, STRUCT_MEGACO_MSG_PARAM* parameters,
                  STRUCT_MEGACO_MSG* ptr_megaco_msg, int* msg_no, MsgReader* reader,
                  const char* word) {
    if (VERBOSE) {
        std::printf("%s\n", entry_line);
    }
    // Checked before the counter and the box, so a refused call uses up no message number and
    // prints no box.
    if (parameters == nullptr || ptr_megaco_msg == nullptr || ptr_megaco_msg->msg == nullptr) {
        return false;
    }
    // The box shows the number before the increment. The counter moves on even if a value later
    // fails to parse; a null msg_no shows 0.
    const int box_no = msg_no != nullptr ? (*msg_no)++ : 0;
    // The box is printed whatever VERBOSE says; only the entry, exit and value lines depend on the
    // switch.
    std::printf("\n|%s|\n", kMgcRuleDashes);
    std::printf("| [%d] MGC received the following message:                                    |\n",
                box_no);
    std::printf("|%s|\n", kMgcRuleDashes);
    // fputs writes the text as it is, so a "%" in a received message is not taken as a format. It
    // adds no line end, so the closing rule follows the message's own last character.
    std::fputs(ptr_megaco_msg->msg, stdout);
    std::printf("|%s|\n\n", kMgcRuleDashes);
    // Clears the flags and values of the previous message, so that a value missing from this one
    // cannot appear as found. message_type has to be set after this.
    std::memset(parameters, 0, sizeof(*parameters));
    parameters->message_type = command;
    *reader = MsgReader{std::string_view(ptr_megaco_msg->msg), parameters, word};
    return true;
}

// Always returns true, so a reader can finish with it in its return statement. The exit line
// therefore appears only after a successful read.
Boolean end_reader(const char* exit_line) {
    if (VERBOSE) {
        std::printf("%s\n", exit_line);
    }
    return true;
}

// Modify and Move replies: up to count terminations, each on its own line after anchor_text;
// the first is required, a missing later one ends the list.
Boolean read_termination_lines(const MsgReader& r, std::string_view anchor_text, int count,
                               const char* exit_line) {
    STRUCT_MEGACO_MSG_PARAM* p = r.p;
    struct Slot {
        int* flag;
        // A pointer to the whole array rather than to its first character, so that
        // read_line_termination can still deduce the size 32.
        char (*field)[32];
        const char* label;
    };
    // Three slots, so count must not be greater than 3; the callers pass 3 for Modify and 2 for
    // Move.
    const Slot slots[3] = {
        {&p->termination_id1_valid, &p->termination_id1, "First Termination ID"},
        {&p->termination_id2_valid, &p->termination_id2, "Second Termination ID"},
        {&p->termination_id3_valid, &p->termination_id3, "Third Termination ID"},
    };
    std::size_t from = 0;
    for (int i = 0; i < count; ++i) {
        // from goes in by value as the search start and by address as the place for the value's
        // end, so each round continues behind the termination just read.
        const LineTermination got = read_line_termination(r, anchor_text, from, *slots[i].flag,
                                                          *slots[i].field, slots[i].label, &from);
        // A malformed line fails the message at any position, while a missing keyword fails it
        // only in the first round.
        if (got == TERMINATION_BAD || (got == TERMINATION_ABSENT && i == 0)) {
            return false;
        }
        if (got == TERMINATION_ABSENT) {
            // The remaining slots keep the zero flags set by begin_reader, which tells the handler
            // how many terminations came.
            break;
        }
    }
    return end_reader(exit_line);
}

}  // namespace

int find_command_verb(STRUCT_MEGACO_MSG* ptr_megaco_msg) {
    if (VERBOSE) {
        std::printf("MGC: Into find_command_verb().\n");
    }
    if (ptr_megaco_msg == nullptr || ptr_megaco_msg->msg == nullptr) {
        return COMMAND_NONE;
    }
    struct Keyword {
        const char* word;
        int command;
        const char* found_line;
    };
    // The order of the table decides, not the order in the message. ServiceChange has to stand
    // before Add, because "ServiceChangeAddress" contains "Add" and would otherwise be recognised
    // as an Add command.
    static const Keyword keywords[] = {
        {"ServiceChange", COMMAND_SERVICECHANGE, "MGC: Find ServiceChange command."},
        {"Notify", COMMAND_NOTIFY, "MGC: Find Notify command."},
        {"Modify", COMMAND_MODIFY, "MGC: Find Modify command."},
        {"Add", COMMAND_ADD, "MGC: Find Add command."},
        {"Subtract", COMMAND_SUBTRACT, "MGC: Find Subtract command."},
        {"Move", COMMAND_MOVE, "MGC: Find Move command."},
        {"AuditValue", COMMAND_AUDITVALUE, "MGC: Find AuditValue command."},
        {"AuditCapabilities", COMMAND_AUDITCAPABILITY, "MGC: Find AuditCapabilities command."},
    };
    const std::string_view text(ptr_megaco_msg->msg);
    for (const Keyword& k : keywords) {
        // The word may stand anywhere in the text, not just where a command is expected, so a
        // message holding several of these words gets the earliest table entry.
        if (text_find(text, 0, k.word) != kTextNotFound) {
            if (VERBOSE) {
                std::printf("%s\n", k.found_line);
            }
            return k.command;
        }
    }
    return COMMAND_NONE;
}

Boolean get_servicechange_parameters(STRUCT_MEGACO_MSG_PARAM* parameters,
                                     STRUCT_MEGACO_MSG* ptr_megaco_msg, int* msg_no) {
    MsgReader r{};
    if (!begin_reader("MGC: Into get_servicechange_parameters().", COMMAND_SERVICECHANGE,
                      parameters, ptr_megaco_msg, msg_no, &r, "ServiceChange")) {
        return false;
    }
    // No blank follows this "=", so the value starts right at the anchor's length, without the
    // extra 1 used for the other keywords.
    constexpr std::string_view kAddress = "ServiceChangeAddress=";
    // The gateway's port comes from ServiceChangeAddress and not from the header line:
    // "ServiceChangeAddress=2944," gives "2944". The identifier follows "Transaction =" because
    // this message is a request; replies carry "Reply =".
    if (!read_mg_ip_address(r) ||
        !read_field(r, text_find(r.text, 0, kAddress), kAddress.size(), kAddress.size(), ",", 0,
                    parameters->mg_udp_port_valid, parameters->mg_udp_port, "MG UDP Port") ||
        !read_after_equals(r, "Transaction =", 0, parameters->transaction_id_valid,
                           parameters->transaction_id, "Transaction ID")) {
        return false;
    }
    return end_reader("MGC: Out get_servicechange_parameters().");
}

Boolean get_notify_parameters(STRUCT_MEGACO_MSG_PARAM* parameters,
                              STRUCT_MEGACO_MSG* ptr_megaco_msg, int* msg_no) {
    MsgReader r{};
    if (!begin_reader("MGC: Into get_notify_parameters().", COMMAND_NOTIFY, parameters,
                      ptr_megaco_msg, msg_no, &r, "Notify")) {
        return false;
    }
    STRUCT_MEGACO_MSG_PARAM* p = parameters;
    // Position of the "{" after the request identifier, from which the detection time is read.
    std::size_t brace = 0;
    // Position of the ":" that ends the detection time, and the anchor for the event name.
    std::size_t colon = 0;
    // The order matters: brace and colon are filled by the reads just before their use, and ||
    // stops the chain before an unset one is reached. The time starts 2 characters after the
    // brace, skipping one character behind it, and the event runs from the colon to the line end.
    if (!read_mg_ip_address(r) || !read_mg_udp_port(r) ||
        !read_after_equals(r, "Transaction =", 0, p->transaction_id_valid, p->transaction_id,
                           "Transaction ID") ||
        !read_after_equals(r, "Context =", 0, p->context_id_valid, p->context_id, "Context ID") ||
        !read_after_equals(r, "Notify =", 0, p->termination_id1_valid, p->termination_id1,
                           "Termination ID") ||
        !read_after_equals(r, "ObservedEvents =", 0, p->request_id_valid, p->request_id,
                           "Request ID", &brace) ||
        !read_field(r, brace, 1, 2, ":", 0, p->detection_time_valid, p->detection_time,
                    "Detection Time", &colon) ||
        !read_field(r, colon, 1, 1, kLf, 0, p->detection_event_valid, p->detection_event,
                    "Detection Event")) {
        return false;
    }
    // Only this event carries a dialled address, and without it the message is refused. One
    // character is dropped on each side of the value, so ds="42"} would give 42. For other events
    // dest_ip_address_valid stays 0.
    if (std::strcmp(p->detection_event, "dd/ce") == 0 &&
        !read_field(r, text_find(r.text, 0, "ds="), 3, 4, "}", 1, p->dest_ip_address_valid,
                    p->dest_ip_address, "Dial IP Address")) {
        return false;
    }
    return end_reader("MGC: Out get_notify_parameters().");
}

Boolean get_modify_parameters(STRUCT_MEGACO_MSG_PARAM* parameters,
                              STRUCT_MEGACO_MSG* ptr_megaco_msg, int* msg_no) {
    MsgReader r{};
    if (!begin_reader("MGC: Into get_modify_parameters().", COMMAND_MODIFY, parameters,
                      ptr_megaco_msg, msg_no, &r, "Modify")) {
        return false;
    }
    STRUCT_MEGACO_MSG_PARAM* p = parameters;
    // Marks the end of the first context's row. The second search begins behind it, as it would
    // otherwise find the first "Context =" again.
    std::size_t brace = 0;
    // The first context is read with its trace off, because a second one may still replace it.
    if (!read_mg_ip_address(r) || !read_mg_udp_port(r) ||
        !read_after_equals(r, "Reply =", 0, p->transaction_id_valid, p->transaction_id,
                           "Transaction ID") ||
        !read_after_equals(r, "Context =", 0, p->context_id_valid, p->context_id, "Context ID",
                           &brace, false)) {
        return false;
    }
    // A reply that changes context after its events block names the second context, which
    // replaces the first.
    if (text_find(r.text, brace + 1, "Context =") != kTextNotFound &&
        !read_after_equals(r, "Context =", brace + 1, p->context_id_valid, p->context_id,
                           "Context ID", nullptr, false)) {
        return false;
    }
    // Prints the context that finally holds: for a reply with "-" first and "5" later, the line
    // shows 5.
    if (VERBOSE) {
        std::printf("MGC: Context ID from Modify - %s\n", p->context_id);
    }
    // Up to three, matching the events, signal and media blocks that compose_modify can send in
    // one request.
    return read_termination_lines(r, "Modify =", 3, "MGC: Out get_modify_parameters().");
}

Boolean get_move_parameters(STRUCT_MEGACO_MSG_PARAM* parameters,
                            STRUCT_MEGACO_MSG* ptr_megaco_msg, int* msg_no) {
    MsgReader r{};
    // The || keeps read_reply_header from running on an unset reader when begin_reader refused the
    // call.
    if (!begin_reader("MGC: Into get_move_parameters().", COMMAND_MOVE, parameters,
                      ptr_megaco_msg, msg_no, &r, "Move") ||
        !read_reply_header(r)) {
        return false;
    }
    // Two terminations at most, for the signal command and the media command of a Move request.
    return read_termination_lines(r, "Move =", 2, "MGC: Out get_move_parameters().");
}

Boolean get_add_parameters(STRUCT_MEGACO_MSG_PARAM* parameters, STRUCT_MEGACO_MSG* ptr_megaco_msg, int* msg_no) {
    MsgReader r{};
    if (!begin_reader("MGC: Into get_add_parameters().", COMMAND_ADD, parameters, ptr_megaco_msg,
                      msg_no, &r, "Add") ||
        !read_reply_header(r)) {
        return false;
    }
    // The rest of the reply is read strictly forwards, each search starting at or behind the
    // previous anchor, so the address, port and codec belong to the second Add.
    STRUCT_MEGACO_MSG_PARAM* p = parameters;
    constexpr std::string_view kAdd = "Add =";
    constexpr std::string_view kIp4 = "IP4 ";
    constexpr std::string_view kAudio = "audio ";
    constexpr std::string_view kAvp = "RTP/AVP ";
    std::size_t comma = 0;
    // The first termination has no braces and ends at its comma, whose position is kept to find
    // the second "Add =".
    if (!read_field(r, text_find(r.text, 0, kAdd), kAdd.size(), kAdd.size() + 1, ",", 0,
                    p->termination_id1_valid, p->termination_id1, "First Termination ID",
                    &comma)) {
        return false;
    }
    const std::size_t second = text_find(r.text, comma + 1, kAdd);
    // second may be kTextNotFound here. read_field then fails, so it is never used as a search
    // start below.
    if (!read_field(r, second, kAdd.size(), kAdd.size() + 1, "{", 1, p->termination_id2_valid,
                    p->termination_id2, "Second Termination ID")) {
        return false;
    }
    // This anchor ends with its own blank, so the value begins directly behind it. The first
    // address after the second Add is the one taken.
    const std::size_t ip4 = text_find(r.text, second, kIp4);
    if (!read_field(r, ip4, kIp4.size(), kIp4.size(), kLf, 0, p->audio_ip_address_valid,
                    p->audio_ip_address, "RTP IP Address")) {
        return false;
    }
    // In "m=audio 2222 RTP/AVP 0" the port runs from behind "audio " to the next blank, giving
    // "2222".
    const std::size_t audio = text_find(r.text, ip4, kAudio);
    if (!read_field(r, audio, kAudio.size(), kAudio.size(), " ", 0, p->audio_udp_port_valid,
                    p->audio_udp_port, "RTP UDP Port")) {
        return false;
    }
    // The codec is everything from behind "RTP/AVP " to the line end, so a list of several payload
    // types would be stored as one text.
    const std::size_t avp = text_find(r.text, audio, kAvp);
    if (!read_field(r, avp, kAvp.size(), kAvp.size(), kLf, 0, p->codec_valid, p->codec,
                    "RTP Codec")) {
        return false;
    }
    return end_reader("MGC: Out get_add_parameters().");
}

Boolean get_subtract_parameters(STRUCT_MEGACO_MSG_PARAM* parameters,
                                STRUCT_MEGACO_MSG* ptr_megaco_msg, int* msg_no) {
    MsgReader r{};
    if (!begin_reader("MGC: Into get_substract_parameters().", COMMAND_SUBTRACT, parameters,
                      ptr_megaco_msg, msg_no, &r, "Subtract") ||
        !read_reply_header(r)) {
        return false;
    }
    STRUCT_MEGACO_MSG_PARAM* p = parameters;
    constexpr std::string_view kSubtract = "Subtract =";
    std::size_t comma = 0;
    if (!read_field(r, text_find(r.text, 0, kSubtract), kSubtract.size(), kSubtract.size() + 1,
                    ",", 0, p->termination_id1_valid, p->termination_id1, "First Termination ID",
                    &comma)) {
        return false;
    }
    // Serves first as the anchor of the second termination and then as the running position for
    // the statistics.
    std::size_t from = text_find(r.text, comma + 1, kSubtract);
    if (!read_field(r, from, kSubtract.size(), kSubtract.size() + 1, "{", 1,
                    p->termination_id2_valid, p->termination_id2, "Second Termination ID")) {
        return false;
    }
    // The five statistics, each searched from the anchor of the one before.
    struct Statistic {
        std::string_view anchor;
        std::string_view delimiter;
        int* flag;
        // A plain pointer carries no array size, so the loop has to supply the capacity itself.
        char* field;
        const char* label;
    };
    // The order is part of the format: each name is searched behind the one before it, so a reply
    // listing them differently is refused. The last value ends at the line end because no comma
    // follows it.
    const Statistic statistics[] = {
        {"rtp/ps=", ",", &p->rtp_ps_valid, p->rtp_ps, "RTP/PS"},
        {"rtp/pr=", ",", &p->rtp_pr_valid, p->rtp_pr, "RTP/PR"},
        {"rtp/pl=", ",", &p->rtp_pl_valid, p->rtp_pl, "RTP/PL"},
        {"rtp/jit=", ",", &p->rtp_jit_valid, p->rtp_jit, "RTP/JIT"},
        {"rtp/delay=", kLf, &p->rtp_delay_valid, p->rtp_delay, "RTP/DELAY"},
    };
    for (const Statistic& s : statistics) {
        // If the name is missing, from becomes kTextNotFound and read_value returns false, so the
        // loop ends before it is used as a search start.
        from = text_find(r.text, from, s.anchor);
        // The size of rtp_ps stands for all five fields, which holds as long as they are declared
        // with the same length.
        if (!read_value(r, from, s.anchor.size(), s.anchor.size(), s.delimiter, 0, s.flag,
                        s.field, sizeof(p->rtp_ps), s.label)) {
            return false;
        }
    }
    return end_reader("MGC: Out get_subtract_parameters().");
}

// Reads the identifiers and the audited termination only; the audit results in the reply are shown
// in the box but not stored.
Boolean get_auditvalue_parameters(STRUCT_MEGACO_MSG_PARAM* parameters,
                                  STRUCT_MEGACO_MSG* ptr_megaco_msg, int* msg_no) {
    MsgReader r{};
    if (!begin_reader("MGC: Into get_auditvalue_parameters().", COMMAND_AUDITVALUE, parameters,
                      ptr_megaco_msg, msg_no, &r, "AuditValue") ||
        !read_reply_header(r) ||
        !read_after_equals(r, "AuditValue =", 0, parameters->termination_id1_valid,
                           parameters->termination_id1, "Termination ID")) {
        return false;
    }
    return end_reader("MGC: Out get_auditvalue_parameters().");
}

// Follows the same steps as the AuditValue reader, with its own keyword and command number.
Boolean get_auditcapability_parameters(STRUCT_MEGACO_MSG_PARAM* parameters,
                                       STRUCT_MEGACO_MSG* ptr_megaco_msg, int* msg_no) {
    MsgReader r{};
    if (!begin_reader("MGC: Into get_auditcapability_parameters().", COMMAND_AUDITCAPABILITY,
                      parameters, ptr_megaco_msg, msg_no, &r, "AuditCapability") ||
        !read_reply_header(r) ||
        !read_after_equals(r, "AuditCapabilities =", 0, parameters->termination_id1_valid,
                           parameters->termination_id1, "Termination ID")) {
        return false;
    }
    return end_reader("MGC: Out get_auditcapability_parameters().");
}

// Finds the command word, runs its reader and returns the command number, or COMMAND_NONE when
// there is nothing to hand to a handler. parameters is filled completely only when a real number
// is returned.
int parse_megaco_msg(STRUCT_MEGACO_MSG_PARAM* parameters, STRUCT_MEGACO_MSG* ptr_megaco_msg,
                     int* msg_no) {
    if (VERBOSE) {
        std::printf("MGC: Into parse_megaco_msg().\n");
    }
    using Reader = Boolean (*)(STRUCT_MEGACO_MSG_PARAM*, STRUCT_MEGACO_MSG*, int*);
    // Indexed by the command number, so the order must match MgcCommandVerb. The numbers start at
    // 1, which is why slot 0 is empty; Subtract is 5 and Move is 6.
    static const Reader readers[] = {
        nullptr,
        get_servicechange_parameters,
        get_notify_parameters,
        get_modify_parameters,
        get_add_parameters,
        get_subtract_parameters,
        get_move_parameters,
        get_auditvalue_parameters,
        get_auditcapability_parameters,
    };
    int command_verb = find_command_verb(ptr_megaco_msg);
    // The range check keeps COMMAND_NONE, which is -1, from being used as an index.
    if (command_verb >= COMMAND_SERVICECHANGE && command_verb <= COMMAND_AUDITCAPABILITY) {
        if (!readers[command_verb](parameters, ptr_megaco_msg, msg_no)) {
            // A known command with a missing or oversized value is reported only through the
            // return value; the simulation is not ended here.
            command_verb = COMMAND_NONE;
        }
    } else {
        command_verb = COMMAND_NONE;
        // Reached when no keyword was found, and also for a null record or text, for which
        // find_command_verb returns COMMAND_NONE.
        prim_sim_end("MGC ERROR: ", "Failed to evaluate the command!");
    }
    if (VERBOSE) {
        std::printf("MGC: Out parse_megaco_msg().\n");
    }
    return command_verb;
}
