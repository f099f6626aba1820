// The bounded line scanner of delivered Megaco texts.
#include "report/megaco_scan.h"

#include <charconv>

namespace kv::report {

namespace {

// Reads a message in one forward pass over its lines and turns the collected facts into a label.
// The pass carries state from line to line: the context that commands, signals and modes belong
// to, and whether the next line holds an observed event. Many tests end the work on a line once
// they accept it, so their order matters. The general scan and the stricter Subtract parse share
// one reader for statistic lines. Apart from the command name, the text facts are views into the
// scanned message, which must outlive them; the label is a string of its own.
constexpr std::size_t kMaxIp = 15;
constexpr std::size_t kMaxPort = 5;
constexpr std::size_t kMaxTransaction = 10;
constexpr std::size_t kMaxContext = 16;
constexpr std::size_t kMaxEvent = 16;
constexpr std::size_t kMaxEventList = 32;  // the longest list a controller requests is 14
constexpr std::size_t kMaxTermination = 16;
constexpr std::size_t kMaxNumber = 12;  // a signed 32-bit value with room to spare

constexpr std::string_view kCommands[] = {
    "ServiceChange",     "Notify", "Modify",   "AuditValue",
    "AuditCapabilities", "Add",    "Subtract", "Move",
};

bool all_digits(std::string_view s) {
    if (s.empty()) {
        return false;
    }
    for (const char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// The part of line between prefix and suffix when the line is exactly prefix + value + suffix and
// the value has 1 to max characters; empty otherwise.
std::string_view between(std::string_view line, std::string_view prefix, std::string_view suffix,
                         std::size_t max) {
    // The + 1 demands a value of at least one character, and the sum keeps prefix and suffix from
    // overlapping: in "Context = {" one blank would otherwise serve both, and the length computed
    // below would wrap.
    if (line.size() < prefix.size() + suffix.size() + 1 || !line.starts_with(prefix) ||
        !line.ends_with(suffix)) {
        return {};
    }
    const std::string_view value =
        line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    return value.size() <= max ? value : std::string_view{};
}

std::optional<std::int64_t> parse_signed(std::string_view s) {
    if (s.empty() || s.size() > kMaxNumber) {
        return std::nullopt;
    }
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The end check refuses trailing characters, and from_chars accepts a minus but no plus sign:
    // "-3" gives -3, while "+3" and "3x" give nothing.
    if (ec != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return v;
}

void read_header(std::string_view line, MessageFacts& f) {
    constexpr std::string_view kStart = "MEGACO/1 [";
    if (!line.starts_with(kStart)) {
        return;
    }
    const std::size_t close = line.find(']', kStart.size());
    if (close == std::string_view::npos || close - kStart.size() > kMaxIp) {
        return;
    }
    const std::string_view ip = line.substr(kStart.size(), close - kStart.size());
    if (!parse_ipv4(ip)) {
        return;
    }
    f.sender_ip = ip;
    const std::string_view rest = line.substr(close + 1);
    if (rest.size() < 2 || rest[0] != ':' || rest.size() - 1 > kMaxPort ||
        !all_digits(rest.substr(1))) {
        return;
    }
    unsigned port = 0;
    std::from_chars(rest.data() + 1, rest.data() + rest.size(), port);
    if (port <= 65535) {
        f.sender_port = static_cast<std::uint16_t>(port);
    }
}

// The termination after a command's " =": " at/hf {", " tr", " ui," give "at/hf", "tr", "ui".
void add_termination(ContextFacts& context, std::string_view rest) {
    if (rest.size() < 2 || rest[0] != ' ') {
        return;
    }
    rest.remove_prefix(1);
    // When no blank, comma or brace follows, the search gives npos and the name runs to the end of
    // the line.
    const std::string_view name = rest.substr(0, rest.find_first_of(" ,{"));
    if (name.empty() || name.size() > kMaxTermination) {
        return;
    }
    for (std::size_t i = 0; i < context.termination_count; ++i) {
        if (context.terminations[i] == name) {
            return;
        }
    }
    if (context.termination_count < ContextFacts::kMaxTerminations) {
        context.terminations[context.termination_count++] = name;
    }
}

}  // namespace

std::optional<StatisticLine> read_statistic_line(std::string_view line) {
    for (std::size_t i = 0; i < kRtpStatistics; ++i) {
        const std::string_view name = models::kRtpStatisticNames[i];
        // Asking for '=' right behind the name keeps a longer name that merely begins with a
        // catalogued one from matching.
        if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == '=') {
            std::string_view value = line.substr(name.size() + 1);
            if (value.ends_with(',')) {
                value.remove_suffix(1);
            }
            // The line is reported even when its value cannot be read, so a caller can tell a bad
            // statistic from an unrelated line: parse_subtract_reply gives up on the first and
            // passes over the second.
            return StatisticLine{static_cast<RtpStatistic>(i), parse_signed(value)};
        }
    }
    return std::nullopt;
}

std::optional<SubtractStatistics> parse_subtract_reply(std::string_view text) {
    const std::size_t anchor = text.find(models::kSubtractReplyAnchor);
    if (anchor == std::string_view::npos) {
        return std::nullopt;
    }
    // Starts at the line feed after the anchor, so the rest of the anchor's own line is not read
    // as a statistic. From here on pos rests on a line feed and each line begins at pos + 1.
    std::size_t pos = text.find('\n', anchor);
    SubtractStatistics values{};
    std::size_t next = 0;  // the statistic the next statistic line must give
    while (pos != std::string_view::npos && next < kRtpStatistics) {
        const std::size_t end = text.find('\n', pos + 1);
        if (end == std::string_view::npos) {
            return std::nullopt;  // a last line without its line feed
        }
        const std::string_view line = text.substr(pos + 1, end - pos - 1);
        pos = end;
        const auto statistic = read_statistic_line(line);
        if (!statistic) {
            continue;
        }
        // The gateway writes a comma after every value but the delay's.
        const bool comma = line.ends_with(',');
        // next is both the number of values read and the index of the one due, so a repeated or
        // swapped statistic ends the parse: a second ps line arrives where pr is due. The comma
        // must be present on all but the last statistic and absent there.
        if (statistic->statistic != next || !statistic->value ||
            comma != (next + 1 < kRtpStatistics)) {
            return std::nullopt;
        }
        values[next++] = *statistic->value;
    }
    // Reached short of values only when no line feed follows the anchor; a text that runs out
    // later has already returned inside the loop.
    if (next < kRtpStatistics) {
        return std::nullopt;
    }
    return values;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    std::uint32_t value = 0;
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        std::size_t end = pos;
        // Counts as far as a fourth digit so that the check below can refuse the part as too long.
        while (end < text.size() && end - pos < 4 && text[end] >= '0' && text[end] <= '9') {
            ++end;
        }
        const std::size_t digits = end - pos;
        if (digits == 0 || digits > 3) {
            return std::nullopt;
        }
        unsigned octet = 0;
        // Reads decimal whatever the leading zeros: "010" gives 10.
        std::from_chars(text.data() + pos, text.data() + end, octet);
        if (octet > 255) {
            return std::nullopt;
        }
        value = (value << 8) | octet;
        if (part < 3) {
            if (end >= text.size() || text[end] != '.') {
                return std::nullopt;
            }
            pos = end + 1;
        } else if (end != text.size()) {
            return std::nullopt;
        }
    }
    return value;
}

MessageFacts scan_message(std::string_view text) {
    MessageFacts f;
    ContextFacts* current = nullptr;
    bool event_line_next = false;
    bool first = true;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        // Unlike parse_subtract_reply, the scan also reads a last line without a line feed; pos
        // then passes the end of the text and the loop stops.
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (first) {
            first = false;
            read_header(line, f);
            continue;
        }
        // The line after "ObservedEvents = " is used up here whatever it holds, so it reaches none
        // of the tests below. The event is what follows its first colon, and a later event
        // replaces an earlier one.
        if (event_line_next) {
            event_line_next = false;
            const std::size_t colon = line.find(':');
            if (colon != std::string_view::npos) {
                const std::string_view event = line.substr(colon + 1);
                if (!event.empty() && event.size() <= kMaxEvent) {
                    f.observed_event = event;
                }
            }
            continue;
        }
        // Only the first transaction or reply line sets the kind and identifier. When a line does
        // not match, between gives an empty view, which all_digits refuses.
        if (f.kind == MessageKind::Unknown) {
            if (const auto tid = between(line, "Transaction = ", " {", kMaxTransaction);
                all_digits(tid)) {
                f.kind = MessageKind::Request;
                f.transaction = tid;
                continue;
            }
            if (const auto tid = between(line, "Reply = ", " {", kMaxTransaction);
                all_digits(tid)) {
                f.kind = MessageKind::Reply;
                f.transaction = tid;
                continue;
            }
        }
        if (const auto ctx = between(line, "Context = ", " {", kMaxContext); !ctx.empty()) {
            if (f.first_context.empty()) {
                f.first_context = ctx;
            }
            // Cleared before the search so that a context beyond the kept ones leaves it null;
            // otherwise its commands and signals would be booked on the context before it. A
            // context that comes again goes on filling its earlier entry.
            current = nullptr;
            for (std::size_t i = 0; i < f.context_count; ++i) {
                if (f.contexts[i].context == ctx) {
                    current = &f.contexts[i];
                }
            }
            if (current == nullptr) {
                if (f.context_count < MessageFacts::kMaxContexts) {
                    current = &f.contexts[f.context_count++];
                    current->context = ctx;
                } else {
                    f.truncated_contexts = true;
                }
            }
            continue;
        }
        for (const std::string_view c : kCommands) {
            if (line.size() > c.size() + 1 && line.starts_with(c) &&
                line.substr(c.size(), 2) == " =") {
                // The first command names the message, but the terminations of later command lines
                // are still collected.
                if (f.command.empty()) {
                    f.command = c;
                }
                if (current != nullptr) {
                    // For "Modify = at/hf {" this passes " at/hf {", with the leading blank that
                    // add_termination asks for.
                    add_termination(*current, line.substr(c.size() + 2));
                }
                break;
            }
        }
        if (line.starts_with("ObservedEvents = ")) {
            event_line_next = true;
            continue;
        }
        if (line.starts_with("Events = ") && f.requested_events.empty()) {
            const std::size_t open = line.find(" {");
            // The 9 is the length of "Events = ". In "Events = 5 {al/of}" the blank before the
            // brace is at 10, the digits are "5" and the list is "al/of". In "Events = {al/of}" it
            // is at 8 and open - 9 wraps, but the piece taken is then "{al/of}", which fails the
            // digit test before the length is compared.
            if (open != std::string_view::npos && line.ends_with("}") &&
                all_digits(line.substr(9, open - 9)) && open - 9 <= kMaxTransaction) {
                f.requested_events =
                    between(line.substr(open), " {", "}", kMaxEventList);
            }
            continue;
        }
        if (const auto ds = between(line, "{ds=\"", "\"}", kMaxIp); !ds.empty()) {
            f.dialled = ds;
            continue;
        }
        if (line.starts_with("Signal")) {
            if (current != nullptr) {
                // Combined with the earlier value, so a later Signal line without the tone does
                // not clear it.
                current->dial_tone =
                    current->dial_tone || line.find("cg/dt") != std::string_view::npos;
                current->ring = current->ring || line.find("cg/rt") != std::string_view::npos;
            }
            continue;
        }
        // Modes and remote descriptors count only within a kept context; before the first context
        // line they are dropped.
        if (current != nullptr) {
            if (line == "Mode=SendReceive") {
                current->send_receive = true;
            } else if (line == "Mode=ReceiveOnly") {
                current->receive_only = true;
            } else if (line.starts_with("Remote {")) {
                current->remote = true;
            }
        }
        if (const auto statistic = read_statistic_line(line)) {
            // The last line for a statistic wins, and one with an unreadable value unsets what an
            // earlier line gave.
            f.statistics[statistic->statistic] = statistic->value;
        }
    }
    return f;
}

std::string label_of(const MessageFacts& facts) {
    std::string label;
    if (facts.kind == MessageKind::Reply) {
        label = "Reply T";
        label += facts.transaction;
        if (!facts.command.empty()) {
            label += ' ';
            label += facts.command;
        }
        return label;
    }
    if (facts.kind != MessageKind::Request) {
        return "message";
    }
    // A request without a recognised command still gets a label, such as "Transaction T12 C1".
    label = facts.command.empty() ? std::string_view("Transaction") : facts.command;
    label += " T";
    label += facts.transaction;
    bool dial_tone = false;
    bool ring = false;
    for (std::size_t i = 0; i < facts.context_count; ++i) {
        const ContextFacts& c = facts.contexts[i];
        label += i == 0 ? " C" : "; C";
        label += c.context;
        for (std::size_t t = 0; t < c.termination_count; ++t) {
            label += t == 0 ? " " : ", ";
            label += c.terminations[t];
        }
        // Signals are gathered over all kept contexts and added once at the end, so two ringing
        // contexts give a single " cg/rt" and the label does not show which context rings.
        dial_tone = dial_tone || c.dial_tone;
        ring = ring || c.ring;
    }
    if (facts.truncated_contexts) {
        label += "; ...";
    }
    if (!facts.observed_event.empty()) {
        label += ' ';
        label += facts.observed_event;
    }
    if (dial_tone) {
        label += " cg/dt";
    }
    if (ring) {
        label += " cg/rt";
    }
    return label;
}

}  // namespace kv::report
