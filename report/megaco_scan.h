// Reading the facts a report needs out of a delivered Megaco text, line by line and bounded.
//
// The text is outside input: every value is a view into it, taken only between anchors found
// inside the text and only when it fits its bound (an address of at most 15 characters, a
// transaction identifier of at most 10 digits, ...). A value that is missing or too long is
// left empty (or unset); nothing is ever read past the end of the view.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "scenario/model_catalogue.h"

namespace kv::report {

enum class MessageKind : std::uint8_t { Unknown, Request, Reply };

// Facts about one context of a command text: the signals and modes its lines name.
struct ContextFacts {
    std::string_view context;   // "-" or the decimal identifier
    bool dial_tone = false;     // a Signal line with "cg/dt"
    bool ring = false;          // a Signal line with "cg/rt"
    bool send_receive = false;  // "Mode=SendReceive"
    bool receive_only = false;  // "Mode=ReceiveOnly"
    bool remote = false;        // a "Remote {" descriptor
    // The terminations its command lines name ("Modify = at/hf {" names "at/hf"), in order, each
    // once; further ones are not kept.
    static constexpr std::size_t kMaxTerminations = 4;
    std::array<std::string_view, kMaxTerminations> terminations{};
    std::size_t termination_count = 0;
};

// The five statistics of a Subtract or AuditValue reply, in the order ps, pr, pl, jit, delay
// (the catalogue's names).
using models::RtpStatistic;
using models::kPs;
using models::kPr;
using models::kPl;
using models::kJit;
using models::kDelay;
using models::kRtpStatistics;

struct MessageFacts {
    MessageKind kind = MessageKind::Unknown;
    std::string_view sender_ip;  // from the header line "MEGACO/1 [ip]:port"
    std::optional<std::uint16_t> sender_port;
    std::string_view transaction;  // digits after "Transaction = " or "Reply = "
    std::string_view command;      // first command line: "Notify", "Modify", ...
    std::string_view first_context;
    std::string_view observed_event;  // Notify request: the event after the timestamp
    std::string_view dialled;         // Notify request: the address in {ds="..."}
    std::string_view requested_events;  // the first "Events = N {...}" line: the list in braces
    static constexpr std::size_t kMaxContexts = 4;
    std::array<ContextFacts, kMaxContexts> contexts{};
    std::size_t context_count = 0;  // further contexts are not kept
    std::array<std::optional<std::int64_t>, kRtpStatistics> statistics{};
    bool truncated_contexts = false;
};

// The facts of one message text. Never fails: what cannot be read stays empty.
MessageFacts scan_message(std::string_view text);

// One statistic line of a reply: "rtp/pl=3," or "rtp/delay=42" (a catalogued name, '=', a
// signed value of at most 12 characters, the comma the gateway writes after all but the last).
// Which statistic the line names, with its value (unset when the value does not fit); nothing
// when the line is no statistic line.
struct StatisticLine {
    RtpStatistic statistic;
    std::optional<std::int64_t> value;
};
std::optional<StatisticLine> read_statistic_line(std::string_view line);

// The five statistics of a gateway's Subtract reply, in the catalogue's order.
using SubtractStatistics = std::array<std::int64_t, kRtpStatistics>;

// The statistics of a Subtract reply text: after the line that holds the reply's anchor
// ("Subtract = tr {"), the five statistic lines in the gateway's order, each with its value and
// ended by a line feed (other lines between them are passed over). Nothing when the text is not
// one, or a statistic line, its value or its line feed is missing: a text cut anywhere before
// the line feed after the delay gives nothing.
std::optional<SubtractStatistics> parse_subtract_reply(std::string_view text);

// Dotted a.b.c.d (each part 1 to 3 digits, at most 255) to the address integer.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);

// The label of an arrow: the command, the transaction, each context with the terminations its
// commands name, the observed event and the signals: "Notify T101 C- ui key/kd",
// "Modify T10 C- ui; C1 at/hf, tr", "Add T7 C1 at/hf, tr cg/rt". A reply names the transaction
// and the command it answers: "Reply T13 Subtract". "message" when the text is neither.
std::string label_of(const MessageFacts& facts);

}  // namespace kv::report
