// The run report as one self-contained HTML page: the call table first, then the call flow of
// the whole network or of one call, then the voice plots.
//
// The page carries the run's data as one JSON object (element kv-data) and draws it with the
// script and style sheet of report/assets, which the build embeds (report_assets.h): nothing is
// fetched. The data is what the recorder kept, with what the page needs worked out here once:
// each message's label and command, whether a request got its reply, the outcome and delays of
// each call and the messages that belong to it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <tuple>

#include "report/call_outcome.h"
#include "report/html_text.h"
#include "report/report_assets.h"
#include "report/report_data.h"

namespace kv::report {

namespace {

// A JSON string that is safe inside a script element: control characters other than line feed
// and tab become '?' and well-formed UTF-8 is kept (as on the rest of the page; other bytes
// become U+FFFD), and '<', '>' and '&' are written as escapes, so that no "</script" or "<!--"
// can occur in the data.
void json_string(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char ch = s[i];
        // A plain char may be signed, so a byte from 0x80 up could be negative there, pass the
        // test for less than 0x20 and come out as '?'. The unsigned copy sends it on to
        // append_utf8.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            // HTML does not decode entities such as &lt; inside a script element, so the escape
            // has to be a JSON one: the HTML parser sees no '<', and the JSON parser gives the
            // character back.
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += '?';
                } else if (c < 0x80) {
                    out += ch;
                } else {
                    // The replacement is handed over as the six characters of a JSON escape, not
                    // as encoded bytes, because it lands inside a JSON string.
                    append_utf8(out, s, i, "\\ufffd");
                }
        }
    }
    out += '"';
}

// A number with at most `decimals` decimals, trailing zeros dropped; null when not finite.
void json_number(std::string& out, double v, int decimals = 6) {
    // JSON has no notation for NaN or infinity; writing what printf gives for them would make the
    // whole object unparsable.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // Room for 47 characters: at 6 decimals a non-negative value of up to 40 integer digits fits
    // whole.
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    std::string_view s(buf);
    // Only zeros behind a decimal point may go. With `decimals` 0, 100 prints as "100" and
    // stripping it would leave "1".
    if (s.find('.') != std::string_view::npos) {
        while (s.ends_with('0')) {
            s.remove_suffix(1);
        }
        // 2.500000 has become "2.5" by now, but 3.000000 has become "3.", which JSON does not
        // accept, so the bare point goes too.
        if (s.ends_with('.')) {
            s.remove_suffix(1);
        }
    }
    // A tiny negative value rounds to a signed zero: -0.0000001 at 6 decimals prints "-0.000000"
    // and is stripped to "-0".
    if (s == "-0") {
        s = "0";
    }
    out += s;
}

// An empty optional and one holding a NaN both reach the page as null, so the page cannot tell
// them apart.
void json_optional(std::string& out, const std::optional<double>& v, int decimals = 6) {
    if (v) {
        json_number(out, *v, decimals);
    } else {
        out += "null";
    }
}

// For the HTML text, not the JSON data: the decimals are fixed and trailing zeros stay, so
// seconds(0.1, 3) gives "0.100" where json_number would write 0.1.
std::string seconds(double v, int decimals = 6) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

char role_letter(const ReportData& d, std::size_t node) {
    // The role list may be shorter than the node list. This test also catches a negative node
    // number cast to size_t by the caller, since it becomes a huge index.
    if (node >= d.roles.size()) {
        return 'o';
    }
    switch (d.roles[node]) {
        case NodeRole::Controller: return 'c';
        case NodeRole::Hub: return 'h';
        case NodeRole::Gateway: return 'g';
        case NodeRole::Other: return 'o';
    }
    // Reached only when the stored role is none of the cases above; without it the function would
    // run off its end.
    return 'o';
}

// The larger of two figures, either of which may be missing (NaN).
double worse(double a, double b) {
    // std::max alone will not do: comparisons with NaN are false, so std::max(NaN, 3) returns NaN
    // and hides the measured figure. With both missing the result stays NaN, which json_number
    // turns into null.
    if (std::isnan(a)) {
        return b;
    }
    return std::isnan(b) ? a : std::max(a, b);
}

// The test for a negative number has to come first, because the cast would turn -1 into a large
// unsigned value. A node without a known role counts as no gateway.
bool is_gateway(const ReportData& d, int node) {
    return node >= 0 && static_cast<std::size_t>(node) < d.roles.size() &&
           d.roles[node] == NodeRole::Gateway;
}

// What the page shows of each message beyond what the recorder kept.
struct MessageView {
    MessageKind kind = MessageKind::Unknown;
    // -1 stands for a message without a command, and is written to the page as such.
    int command = -1;  // index into the command names
    unsigned flags = 0;
    std::string label;
    // These are views, not copies, so the characters they point at must outlive the PageData.
    std::vector<std::string_view> contexts;
};
// The flags are bits, so they must stay distinct powers of two. Their sum goes to the page as a
// plain number, which makes the values part of the data format.
constexpr unsigned kNoReply = 1;    // a request whose reply was not delivered
constexpr unsigned kNoRequest = 2;  // a reply to no delivered request

// The constructor does all the matching and counting, and write() only prints the result. That
// split is needed because write_nodes prints the command names ahead of the messages that refer to
// them by index, so the list must be complete before any output starts.
class PageData {
public:
    explicit PageData(const ReportData& d) : d_(d) {
        // One view per message, at the same index. The vector gets its full size here and does not
        // grow later, so the references `v` and `request` taken in the loop below stay valid.
        views_.resize(d.messages.size());
        // Requests waiting for their reply: (requester, responder, transaction) -> message.
        std::map<std::tuple<int, int, std::string_view>, std::size_t> waiting;
        // A single pass in list order: a reply can be matched only with a request at a lower
        // index.
        for (std::size_t i = 0; i < d.messages.size(); ++i) {
            const LadderMessage& m = d.messages[i];
            MessageView& v = views_[i];
            const MessageFacts f = scan_message(m.text);
            v.kind = f.kind;
            for (std::size_t c = 0; c < f.context_count; ++c) {
                v.contexts.push_back(f.contexts[c].context);
            }
            v.label = label_of(f);
            std::string_view command = f.command;
            if (f.kind == MessageKind::Request) {
                // A later request with the same sender, receiver and transaction replaces the
                // earlier one here. The reply then clears the flag of the later request, and the
                // earlier one stays marked as unanswered.
                waiting[{m.from, m.to, f.transaction}] = i;
                // A request counts as unanswered until a matching reply clears the bit, so
                // requests still waiting at the end of the loop need no further pass.
                v.flags |= kNoReply;
            } else if (f.kind == MessageKind::Reply) {
                // Sender and receiver are swapped to find the request. If node 2 sent transaction
                // "7" to node 0, the key is (2, 0, "7"); the reply has from 0 and to 2, and looks
                // up the same key.
                const auto it = waiting.find({m.to, m.from, f.transaction});
                if (it == waiting.end()) {
                    v.flags |= kNoRequest;
                } else {
                    MessageView& request = views_[it->second];
                    request.flags &= ~kNoReply;
                    // A reply that carries a command of its own keeps it, and its label is left
                    // alone. Otherwise it takes the request's command, provided the request had
                    // one.
                    if (command.empty() && request.command >= 0) {
                        // The reply names the command it answers.
                        command = commands_[static_cast<std::size_t>(request.command)];
                        v.label += ' ';
                        v.label += command;
                    }
                    // Once answered, the transaction is forgotten: a second reply to it is flagged
                    // as having no request, and the same number can be used again by a new
                    // request.
                    waiting.erase(it);
                }
            }
            if (!command.empty()) {
                // `command` may be a view into an element of commands_. That is sound only because
                // command_index then finds this very name and returns before emplace_back, which
                // could move the strings and leave the view dangling.
                v.command = command_index(command);
            }
        }
        std::vector<FlowMessage> flow(d.messages.size());
        for (std::size_t i = 0; i < d.messages.size(); ++i) {
            const LadderMessage& m = d.messages[i];
            flow[i].sent = m.sent;
            // Only gateway ends keep their node number. In a message from controller 0 to gateway
            // 3, gateway_a is -1 and gateway_b is 3.
            flow[i].gateway_a = is_gateway(d, m.from) ? m.from : -1;
            flow[i].gateway_b = is_gateway(d, m.to) ? m.to : -1;
            flow[i].contexts = views_[i].contexts;
        }
        // write_calls reads both this result and the summaries by the call's index, so they must
        // have one entry per call, in the order of d.calls.
        of_calls_ = messages_of_calls(d.calls, flow);
        // Without a positive simulated time the end time stands in. write() makes the same choice
        // for "end"; the two must agree, or the calls would be summarised against another end than
        // the page shows.
        summaries_ = summarise_calls(d.calls, d.sim_time > 0.0 ? d.sim_time : d.end_time);
        several_controllers_ =
            std::count(d.roles.begin(), d.roles.end(), NodeRole::Controller) > 1;
    }

    // The title goes first without a comma, and the write_ helpers called below each start with
    // one. They can therefore change places among themselves, but none can become the first
    // member.
    void write(std::string& out) const {
        out += "{\"title\":";
        json_string(out, d_.title);
        out += ",\"end\":";
        json_number(out, d_.sim_time > 0.0 ? d_.sim_time : d_.end_time);
        out += ",\"bin\":";
        // Nine decimals, because the default of six would turn a bin of 0.0000004 s into 0.
        json_number(out, d_.bin, 9);
        out += ",\"byModel\":";
        out += d_.ended_by_model ? "true" : "false";
        out += ",\"endLines\":[";
        for (std::size_t i = 0; i < d_.end_lines.size(); ++i) {
            out += i ? "," : "";
            json_string(out, d_.end_lines[i]);
        }
        out += "],\"notDrawn\":" + std::to_string(d_.messages_not_drawn);
        write_nodes(out);
        write_messages(out);
        write_bands(out);
        write_series(out);
        write_streams(out);
        write_calls(out);
        out += '}';
    }

private:
    // Gives the name's position, adding it at the end if it is new: the first name gets 0, the
    // next new one 1, and a repeat of the first gets 0 again. Names are not removed or reordered,
    // so an index once given stays right.
    int command_index(std::string_view command) {
        for (std::size_t i = 0; i < commands_.size(); ++i) {
            if (commands_[i] == command) {
                return static_cast<int>(i);
            }
        }
        commands_.emplace_back(command);
        return static_cast<int>(commands_.size() - 1);
    }

    // A node is written as [name, address, role letter]. Its place in the list is its node number,
    // which the lanes and the messages use to refer to it, so no node may be skipped.
    void write_nodes(std::string& out) const {
        out += ",\"nodes\":[";
        for (std::size_t i = 0; i < d_.names.size(); ++i) {
            out += i ? ",[" : "[";
            json_string(out, d_.names[i]);
            out += ',';
            // The address list may be shorter than the name list; the entry then gets an empty
            // string and keeps its three places.
            json_string(out, i < d_.addresses.size() ? d_.addresses[i] : std::string());
            out += ",\"";
            out += role_letter(d_, i);
            out += "\"]";
        }
        out += "],\"lanes\":[";
        bool hub_drawn = false;
        for (std::size_t i = 0; i < d_.lifelines.size(); ++i) {
            out += i ? "," : "";
            out += std::to_string(d_.lifelines[i]);
            // One hub among the lanes is enough to set this. A lane number without a known role
            // counts as 'o', not as a hub.
            hub_drawn =
                hub_drawn || role_letter(d_, static_cast<std::size_t>(d_.lifelines[i])) == 'h';
        }
        out += "],\"hubDrawn\":";
        out += hub_drawn ? "true" : "false";
        // Written in index order, since the messages carry only the position of their command in
        // this list.
        out += ",\"commands\":[";
        for (std::size_t i = 0; i < commands_.size(); ++i) {
            out += i ? "," : "";
            json_string(out, commands_[i]);
        }
        out += ']';
    }

    // A message is an array of ten values without names: sent, arrived, from, to, via, kind,
    // command, flags, label, text. Only the position says what a value is, so an added or moved
    // value has to be matched where the page reads them.
    void write_messages(std::string& out) const {
        out += ",\"msgs\":[";
        for (std::size_t i = 0; i < d_.messages.size(); ++i) {
            const LadderMessage& m = d_.messages[i];
            const MessageView& v = views_[i];
            out += i ? ",\n[" : "\n[";
            // Nine decimals keep messages apart that are less than a microsecond from each other;
            // at six decimals they could share one time.
            json_number(out, m.sent, 9);
            out += ',';
            json_number(out, m.arrived, 9);
            // The kind is 1 for a request, 2 for a reply and 0 for anything else. An unanswered
            // request whose command is the first in the list thus ends this run of numbers with
            // 1,0,1.
            out += ',' + std::to_string(m.from) + ',' + std::to_string(m.to) + ',' +
                   std::to_string(m.via) + ',' +
                   std::to_string(v.kind == MessageKind::Request ? 1
                                  : v.kind == MessageKind::Reply ? 2
                                                                 : 0) +
                   ',' + std::to_string(v.command) + ',' + std::to_string(v.flags) + ',';
            json_string(out, v.label);
            out += ',';
            json_string(out, m.text);
            out += ']';
        }
        out += "]";
    }

    // A band is an array of eight: the two nodes, the counts per bin from a to b and from b to a,
    // then delay a to b, delay b to a, jitter a to b and jitter b to a. The loop over the four
    // vectors fixes that last order.
    void write_bands(std::string& out) const {
        out += ",\"bands\":[";
        for (std::size_t i = 0; i < d_.bands.size(); ++i) {
            const VoiceBand& b = d_.bands[i];
            out += i ? ",[" : "[";
            out += std::to_string(b.a) + ',' + std::to_string(b.b) + ",[";
            for (std::size_t k = 0; k < b.a_to_b.size(); ++k) {
                out += (k ? "," : "") + std::to_string(b.a_to_b[k]);
            }
            out += "],[";
            for (std::size_t k = 0; k < b.b_to_a.size(); ++k) {
                out += (k ? "," : "") + std::to_string(b.b_to_a[k]);
            }
            out += ']';
            for (const auto* v :
                 {&b.delay_a_to_b, &b.delay_b_to_a, &b.jitter_a_to_b, &b.jitter_b_to_a}) {
                write_figures(out, *v);
            }
            out += ']';
        }
        out += ']';
    }

    // Figures per bin, null where there is none; empty when there is none at all.
    static void write_figures(std::string& out, const std::vector<float>& v) {
        // Missing bins are written as null rather than left out, so that the position remains the
        // bin number: NaN and 12.5 give [null,12.5], while two NaN give [].
        out += ",[";
        if (std::any_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); })) {
            for (std::size_t k = 0; k < v.size(); ++k) {
                out += k ? "," : "";
                json_number(out, v[k], 3);
            }
        }
        out += ']';
    }

    // The measured streams: who sent to whom, when, and their figures (null where unmeasured).
    void write_streams(std::string& out) const {
        out += ",\"streams\":[";
        for (std::size_t i = 0; i < d_.streams.size(); ++i) {
            const StreamRecord& r = d_.streams[i];
            out += i ? ",\n{" : "\n{";
            out += "\"from\":" + std::to_string(r.from) + ",\"to\":" + std::to_string(r.to) +
                   ",\"call\":" + std::to_string(r.call) + ",\"start\":";
            // Times keep the default six decimals, the figures in milliseconds and the loss get
            // three, and the opinion score two.
            json_number(out, r.start);
            out += ",\"end\":";
            json_number(out, r.end);
            out += ",\"sent\":" + std::to_string(r.packets_sent) +
                   ",\"received\":" + std::to_string(r.packets_received) + ",\"loss\":";
            json_number(out, r.loss_percent(), 3);
            out += ",\"delay\":";
            json_number(out, r.delay_mean_ms, 3);
            out += ",\"jitter\":";
            json_number(out, r.jitter_ms, 3);
            out += ",\"mos\":";
            json_number(out, r.mos, 2);
            out += ",\"rating\":";
            json_string(out, r.rating);
            out += ",\"buffer\":";
            json_number(out, r.jitter_buffer_ms, 3);
            out += ",\"late\":" + std::to_string(r.late_discarded) + ",\"m2e\":";
            json_number(out, r.mouth_to_ear_ms, 3);
            out += '}';
        }
        out += ']';
    }

    // A series is [node, statistic name, [values]]. A value that is not finite becomes null and
    // keeps its place, so the values stay aligned with their bins.
    void write_series(std::string& out) const {
        out += ",\"series\":[";
        bool first = true;
        for (const StatSeries& s : d_.series) {
            out += first ? "[" : ",[";
            first = false;
            out += std::to_string(s.node) + ',';
            json_string(out, s.statistic);
            out += ",[";
            for (std::size_t k = 0; k < s.last.size(); ++k) {
                out += k ? "," : "";
                json_number(out, s.last[k], 3);
            }
            out += "]]";
        }
        out += ']';
    }

    void write_calls(std::string& out) const {
        // The quality columns, only when the run measured voice: the worse direction's loss,
        // mean delay and jitter, and the call's rating.
        const bool measured =
            std::any_of(d_.calls.begin(), d_.calls.end(), [](const CallRecord& c) {
                return c.voice.caller_to_callee.measured() || c.voice.callee_to_caller.measured();
            });
        if (measured) {
            // These six columns and the six values of "q" further down match by position only:
            // loss, delay, jitter, R, MOS, rating. A column added, dropped or moved here needs the
            // same change there.
            out += ",\"callColumns\":["
                   "{\"title\":\"loss (%)\",\"tip\":\"voice packets lost, the worse direction\","
                   "\"decimals\":2},"
                   "{\"title\":\"delay (ms)\",\"tip\":\"mean one-way delay, the worse "
                   "direction\",\"decimals\":2},"
                   "{\"title\":\"jitter (ms)\",\"tip\":\"RFC 3550 jitter at the end of the "
                   "call, the worse direction\",\"decimals\":2},"
                   "{\"title\":\"R\",\"tip\":\"E-model rating of the worse direction\","
                   "\"decimals\":1},"
                   "{\"title\":\"MOS\",\"tip\":\"mean opinion score from R\","
                   "\"decimals\":2},"
                   "{\"title\":\"rating\",\"tip\":\"rated, or why the call is not rated "
                   "(its figures then stay out of the run's means)\",\"text\":true}]";
        }
        out += ",\"calls\":[";
        for (std::size_t i = 0; i < d_.calls.size(); ++i) {
            const CallRecord& c = d_.calls[i];
            const CallSummary& s = summaries_[i];
            out += i ? ",\n{" : "\n{";
            out += "\"ctx\":";
            // The controller's name is looked up only if its number is a valid index into the
            // names; -1 or a number past the end gives an empty name instead of a read outside the
            // vector.
            json_string(out, call_key(c.context,
                                      c.controller >= 0 &&
                                              static_cast<std::size_t>(c.controller) <
                                                  d_.names.size()
                                          ? std::string_view(d_.names[c.controller])
                                          : std::string_view(),
                                      several_controllers_));
            out += ",\"caller\":" + std::to_string(c.caller) +
                   ",\"callee\":" + std::to_string(c.callee) + ",\"dialled\":";
            json_string(out, c.dialled);
            out += ",\"outcome\":";
            json_string(out, outcome_name(s.outcome));
            // An empty detail is left out altogether, unlike the delays below, which are always
            // present and null when missing.
            if (!s.detail.empty()) {
                out += ",\"detail\":";
                json_string(out, s.detail);
            }
            out += ",\"dial\":";
            json_optional(out, c.dial_reported);
            out += ",\"pdd\":";
            json_optional(out, s.post_dial_delay);
            out += ",\"setup\":";
            json_optional(out, s.setup_delay);
            out += ",\"talk\":";
            json_optional(out, s.talk_time);
            out += ",\"ended\":";
            json_optional(out, s.ended_at);
            out += ",\"by\":" + std::to_string(c.released_by);
            // One measured call anywhere turns the columns on for the whole run, so a call without
            // measurements still writes its six values, with null for figures that are NaN.
            if (measured) {
                const DirectionVoice& x = c.voice.caller_to_callee;
                const DirectionVoice& y = c.voice.callee_to_caller;
                out += ",\"q\":[";
                // Losses of 0.5 and 2 give 2; if only one direction was measured, its figure is
                // used. The numbers in "q" carry one decimal more than their column declares.
                json_number(out, worse(x.loss_percent, y.loss_percent), 3);
                out += ',';
                json_number(out, worse(x.delay_mean_ms, y.delay_mean_ms), 3);
                out += ',';
                json_number(out, worse(x.jitter_ms, y.jitter_ms), 3);
                out += ',';
                json_number(out, c.voice.r_factor, 2);
                out += ',';
                json_number(out, c.voice.mos, 3);
                out += ',';
                json_string(out, c.voice.rating);
                out += ']';
            }
            out += ",\"m\":[";
            // Refers to messages by number instead of repeating their text, which is already in
            // "msgs". A call without messages gets an empty list.
            const std::vector<std::uint32_t>& mine = of_calls_[i];
            for (std::size_t k = 0; k < mine.size(); ++k) {
                out += (k ? "," : "") + std::to_string(mine[k]);
            }
            out += "]}";
        }
        out += ']';
    }

    // Held by reference: the ReportData must outlive this object. render_report uses a temporary
    // PageData that is gone before its argument is.
    const ReportData& d_;
    std::vector<MessageView> views_;
    // Grows only while the constructor runs; the position of a name is what MessageView::command
    // holds.
    std::vector<std::string> commands_;
    std::vector<std::vector<std::uint32_t>> of_calls_;
    std::vector<CallSummary> summaries_;
    bool several_controllers_ = false;  // calls are then named by context and controller
};

}  // namespace

// Builds the page from top to bottom in one string. Text from the run takes one of two ways in:
// append_html_escaped where it becomes markup text, json_string where it becomes script data. They
// are not interchangeable, as entities are not decoded inside a script element.
std::string render_report(const ReportData& d) {
    std::string out;
    // An estimate to save reallocations, not a limit: 1000 messages reserve 616384 bytes, and the
    // string still grows if they need more.
    out.reserve(16384 + d.messages.size() * 600);
    out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>kestrelvox: ";
    append_html_escaped(out, d.title);
    out += "</title><style>\n";
    out += kReportCss;
    // This small script stands ahead of the body so that its error listener is in place before the
    // main script at the end runs; errors raised there are then collected in window.kvErrors.
    out +=
        "</style><script>window.kvErrors=[];window.addEventListener('error',function(e){"
        "window.kvErrors.push(String(e.message));});</script></head><body>\n<h1>kestrelvox run: ";
    append_html_escaped(out, d.title);
    out += "</h1>";
    if (d.partial) {
        out += "<p class=\"partial\"><strong>Partial report:</strong> the run was interrupted at "
               "simulated time " + seconds(d.sim_time, 6) +
               " s; everything below covers only the time up to there.</p>";
    }
    out += "<ul class=\"summary\">";
    for (const std::string& line : d.summary) {
        out += "<li>";
        append_html_escaped(out, line);
        out += "</li>";
    }
    out += "</ul>\n";
    if (!d.end_lines.empty()) {
        out += "<div class=\"endlines\" id=\"end-lines\">";
        for (const std::string& line : d.end_lines) {
            append_html_escaped(out, line);
            out += '\n';
        }
        out += "</div>\n";
    }
    // The ids in this skeleton are the handles by which script and style can find the elements, so
    // renaming one means checking the assets too. The table area holds a noscript text, since the
    // rows are not written here.
    out +=
        "<h2 id=\"calls-head\">Calls</h2><div class=\"bar\"><label>Outcome <select "
        "id=\"outcome-filter\"><option value=\"\">all</option></select></label><span "
        "id=\"calls-count\"></span><span>Click a call to show its flow; click a column head to "
        "sort.</span></div><div id=\"calls\"><noscript>The call table and the call flow need "
        "JavaScript.</noscript></div>\n";
    // The three escaped bytes on the zoom-out button are the UTF-8 form of the minus sign U+2212,
    // which relies on the charset declared in the head. The '<' after them ends the last hex
    // escape; a hex digit in its place would be read as part of it.
    out +=
        "<h2 id=\"flow\">Call flow: <span id=\"flow-title\">Whole network</span></h2>"
        "<div class=\"bar\"><button id=\"show-network\" disabled>Whole network</button>"
        "<label>Layout <select id=\"layout\"><option value=\"compact\">compact: one row per "
        "message</option><option value=\"time\">time-proportional</option></select></label>"
        "<button id=\"zoom-in\" title=\"time-proportional layout, twice the height\">+</button>"
        "<button id=\"zoom-out\" title=\"time-proportional layout, half the height\">"
        "\xe2\x88\x92</button>"
        "<label>Node <select id=\"node-filter\"><option value=\"-1\">all</option></select>"
        "</label><label>Command <select id=\"cmd-filter\"><option value=\"-1\">all</option>"
        "</select></label><label>From <input id=\"time-from\" type=\"number\" step=\"any\" "
        "min=\"0\"> s</label><label>to <input id=\"time-to\" type=\"number\" step=\"any\" "
        "min=\"0\"> s</label></div>"
        "<div class=\"bar legend\">"
        "<span><svg width=\"34\" height=\"10\"><line x1=\"1\" y1=\"5\" x2=\"33\" y2=\"5\" "
        "stroke=\"#1f5fa8\" stroke-width=\"2\"/></svg>request</span>"
        "<span><svg width=\"34\" height=\"10\"><line x1=\"1\" y1=\"5\" x2=\"33\" y2=\"5\" "
        "stroke=\"#3a7d44\" stroke-width=\"2\"/></svg>reply</span>"
        "<span><svg width=\"34\" height=\"10\"><line x1=\"1\" y1=\"5\" x2=\"33\" y2=\"5\" "
        "stroke=\"#c62828\" stroke-width=\"2\" stroke-dasharray=\"5 3\"/></svg>request without "
        "reply, reply without request</span>"
        "<span><svg width=\"34\" height=\"10\"><line x1=\"1\" y1=\"5\" x2=\"33\" y2=\"5\" "
        "stroke=\"#555\" stroke-width=\"1.2\" stroke-dasharray=\"3 2\"/></svg>leg to the "
        "hub</span>"
        "<span><svg width=\"34\" height=\"12\"><rect x=\"1\" y=\"1\" width=\"32\" height=\"10\" "
        "fill=\"#f4a340\" fill-opacity=\".35\" stroke=\"#e08a1e\"/></svg>voice stream (click: "
        "packets per " +
        seconds(d.bin, 3) +
        " s)</span></div>"
        "<p id=\"diagram-status\"></p><div class=\"flow\"><div id=\"ladder\"><svg "
        "class=\"view\" id=\"ladder-view\" width=\"0\" height=\"0\"></svg><div "
        "id=\"ladder-sizer\"></div></div><div id=\"msgpane\">Click an arrow to show its message "
        "here.</div></div>\n<h2 id=\"plots-head\">Voice traffic</h2><div class=\"plots\" "
        "id=\"plots\"></div>\n<script type=\"application/json\" id=\"kv-data\">";
    // The browser does not execute a script element of type application/json, it only keeps the
    // text. It has to precede the main script, which runs as soon as it is parsed and can only
    // find elements that already exist.
    PageData(d).write(out);
    out += "</script>\n<script>\n";
    // Inserted without escaping, because entities would not be decoded inside a script element;
    // the asset itself must therefore not contain a closing script tag.
    out += kReportJs;
    out += "</script>\n</body></html>\n";
    return out;
}

}  // namespace kv::report
