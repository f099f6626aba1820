// The run report as one self-contained HTML page: call-flow diagram, RTP traffic plots, calls.
//
// The call flow gives each message one row (time flows down, rows in order of sending), and each
// bin of the report's bin width in which voice flowed one thinner row, so that a connected pair
// of gateways shows a band with its packet counts per bin even when no message passes meanwhile.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "kernel/utf8.h"
#include "report/report_data.h"

namespace kv::report {

namespace {

constexpr double kTimeColumn = 96.0;
constexpr double kMessageRow = 24.0;
constexpr double kBinRow = 16.0;
constexpr double kTop = 6.0;
constexpr double kHeadHeight = 34.0;
constexpr std::size_t kChunkRows = 250;

// Text as element content or attribute value: markup characters escaped, well-formed UTF-8
// kept as it stands (the page is UTF-8), control characters other than line feed and tab shown
// as '?', and each byte that is not part of well-formed UTF-8 as U+FFFD.
void escape(std::string& out, std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char ch = s[i];
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default:
                if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
                    out += '?';
                } else if (c < 0x80) {
                    out += ch;
                } else if (const std::size_t n = utf8_sequence_at(s, i); n > 0) {
                    out.append(s.substr(i, n));
                    i += n - 1;
                } else {
                    out += "\xEF\xBF\xBD";
                }
        }
    }
}

std::string num(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

std::string seconds(double v, int decimals = 6) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

constexpr std::string_view kStyle =
    R"(body{font:14px/1.4 system-ui,sans-serif;margin:16px;color:#222}
h1{font-size:20px;margin:0 0 6px}h2{font-size:17px;margin:22px 0 8px}
.summary{margin:4px 0;padding-left:18px}#diagram-status{color:#555}
.flow{display:flex;gap:12px;align-items:flex-start}
.chunk{content-visibility:auto;width:max-content}.chunk svg{display:block}
.scroll{overflow:auto;max-height:78vh;border:1px solid #ccc;flex:1 1 auto}
.heads{position:sticky;top:0;background:#fff;z-index:1;border-bottom:1px solid #ddd;
width:max-content}
.heads text{font-weight:600;font-size:12px}
#msgtext{flex:0 0 360px;max-height:78vh;overflow:auto;margin:0;padding:8px;background:#f6f6f6;
border:1px solid #ccc;font:12px/1.3 monospace;white-space:pre}
svg text{font-family:system-ui,sans-serif}
.lifeline{stroke:#999;stroke-width:1}.relay{stroke-dasharray:4 3}
.t{font-size:10px;fill:#666}.tb{font-size:9px;fill:#aaa}
.msg line{stroke-width:1.3}.msg text{font-size:10.5px}
.req line{stroke:#1f5fa8}.req text{fill:#1f5fa8}.rep line{stroke:#3a7d44}.rep text{fill:#3a7d44}
.unk line{stroke:#777}.hop{stroke-dasharray:3 2}
.msg:hover line,.msg.sel line{stroke-width:3}.msg:hover text,.msg.sel text{font-weight:700}
.msg{cursor:pointer}
.band rect{fill:#f4a340;fill-opacity:.35;stroke:#e08a1e;stroke-width:.5}
.band text{font-size:9px;fill:#8a4b00}
.plots{display:flex;flex-wrap:wrap;gap:8px}.plot{margin:0;border:1px solid #ddd;padding:4px}
.plot figcaption{font-size:12px;font-weight:600}.axis{stroke:#999;fill:none}
.ax{font-size:9px;fill:#666}
.tx{stroke:#1f77b4;fill:none;stroke-width:1.3}.rx{stroke:#ff7f0e;fill:none;stroke-width:1.3}
.other{stroke:#777;fill:none}
.key span{display:inline-block;width:18px;height:3px;vertical-align:middle;margin:0 4px 0 12px}
.calls-wrap{overflow:auto;max-height:70vh;border:1px solid #ccc}
table.calls{border-collapse:collapse;font-size:12px}
table.calls th,table.calls td{border:1px solid #ddd;padding:2px 6px;white-space:nowrap}
table.calls th{position:sticky;top:0;background:#eee}
)";

// Counts what the browser laid out and lets a click show a message's text.
constexpr std::string_view kScript = R"((function(){
var box=document.getElementById('ladder'),pre=document.getElementById('msgtext');
box.addEventListener('click',function(e){var g=e.target.closest('g.msg');if(!g)return;
var old=box.querySelector('g.msg.sel');if(old)old.classList.remove('sel');g.classList.add('sel');
pre.textContent=g.querySelector('title').textContent;});
var arrows=box.querySelectorAll('g.msg line.arrow'),lines=box.querySelectorAll('line.lifeline');
var nodes={},lanes=0;
for(var i=0;i<lines.length;i++){
var n=lines[i].getAttribute('data-node');if(!nodes[n]){nodes[n]=1;lanes++;}}
var first=box.querySelector('svg.ladder'),laid=0;
var shown=first?first.querySelectorAll('g.msg line.arrow'):[];
for(var j=0;j<shown.length;j++){var b=shown[j].getBBox();if(b.width>0||b.height>0)laid++;}
var st=document.getElementById('diagram-status');
st.setAttribute('data-lifelines',lanes);st.setAttribute('data-messages',arrows.length);
st.setAttribute('data-first-chunk',shown.length);st.setAttribute('data-laid-out',laid);
st.setAttribute('data-errors',window.kvErrors.length);
st.textContent=lanes+' lifelines, '+arrows.length+' messages; the first '+laid+' laid out '+
Math.round(performance.now())+' ms after the page was opened';
})();)";

struct Row {
    double time;
    int kind;  // 0: voice bin, 1: message (bins first at equal times)
    std::size_t index;
};

class Ladder {
public:
    explicit Ladder(const ReportData& d) : d_(d) {
        lane_.assign(d.names.size(), -1);
        for (std::size_t i = 0; i < d.lifelines.size(); ++i) {
            if (d.lifelines[i] >= 0 && static_cast<std::size_t>(d.lifelines[i]) < lane_.size()) {
                lane_[d.lifelines[i]] = static_cast<int>(i);
            }
        }
        spacing_ = d.lifelines.size() <= 8 ? 170.0 : 120.0;
        width_ = kTimeColumn +
                 spacing_ * static_cast<double>(std::max<std::size_t>(d.lifelines.size(), 1)) +
                 20.0;
        build_rows();
    }

    void write(std::string& out) const {
        out += "<div class=\"scroll\" id=\"ladder\"><div class=\"heads\"><svg width=\"" +
               num(width_) + "\" height=\"" + num(kHeadHeight) +
               "\"><defs>"
               "<marker id=\"hq\" viewBox=\"0 0 8 8\" refX=\"8\" refY=\"4\" markerWidth=\"7\" "
               "markerHeight=\"7\" "
               "orient=\"auto\"><path d=\"M0,0L8,4L0,8z\" fill=\"#1f5fa8\"/></marker>"
               "<marker id=\"hp\" viewBox=\"0 0 8 8\" refX=\"8\" refY=\"4\" markerWidth=\"7\" "
               "markerHeight=\"7\" "
               "orient=\"auto\"><path d=\"M0,0L8,4L0,8z\" fill=\"#3a7d44\"/></marker>"
               "<marker id=\"hu\" viewBox=\"0 0 8 8\" refX=\"8\" refY=\"4\" markerWidth=\"7\" "
               "markerHeight=\"7\" "
               "orient=\"auto\"><path d=\"M0,0L8,4L0,8z\" fill=\"#777\"/></marker></defs>"
               "<text class=\"t\" x=\"4\" y=\"22\">time (s)</text>";
        for (const int node : d_.lifelines) {
            out +=
                "<text class=\"lane\" x=\"" + num(x(node)) + "\" y=\"22\" text-anchor=\"middle\">";
            escape(out, d_.names[node]);
            out += "</text>";
        }
        out += "</svg></div>";
        // Rows in chunks, each its own SVG showing its slice of the whole drawing: the browser
        // lays out and paints only the chunks near the view.
        const std::size_t chunks =
            std::max<std::size_t>(1, (rows_.size() + kChunkRows - 1) / kChunkRows);
        for (std::size_t c = 0; c < chunks; ++c) {
            const std::size_t r0 = c * kChunkRows;
            const std::size_t r1 = std::min(r0 + kChunkRows, rows_.size());
            const double y0 = c == 0 ? 0.0 : row_y_[r0];
            const double y1 = r1 < rows_.size() ? row_y_[r1] : height_;
            const std::string w = num(width_);
            const std::string h = num(y1 - y0);
            out += "<div class=\"chunk\" style=\"contain-intrinsic-size:" + w + "px " + h +
                   "px\"><svg class=\"ladder\" width=\"" + w + "\" height=\"" + h +
                   "\" viewBox=\"0 " + num(y0) + " " + w + " " + h + "\">";
            for (const int node : d_.lifelines) {
                const bool hub = std::find(hubs_.begin(), hubs_.end(), node) != hubs_.end();
                out += "<line class=\"lifeline" + std::string(hub ? " relay" : "") +
                       "\" data-node=\"" + std::to_string(node) + "\" x1=\"" + num(x(node)) +
                       "\" y1=\"" + num(y0) + "\" x2=\"" + num(x(node)) + "\" y2=\"" + num(y1) +
                       "\"/>";
            }
            write_bands(out, r0, r1, y0, y1);
            write_messages(out, r0, r1);
            out += "</svg></div>";
        }
        out += "</div>";
    }

private:
    double x(int node) const {
        const int lane =
            node >= 0 && static_cast<std::size_t>(node) < lane_.size() ? lane_[node] : -1;
        return lane < 0 ? kTimeColumn - 8.0 : kTimeColumn + spacing_ * (lane + 0.5);
    }

    void build_rows() {
        for (const LadderMessage& m : d_.messages) {
            if (m.via >= 0 && std::find(hubs_.begin(), hubs_.end(), m.via) == hubs_.end()) {
                hubs_.push_back(m.via);
            }
        }
        std::vector<bool> active;
        for (const VoiceBand& b : d_.bands) {
            active.resize(std::max(active.size(), b.a_to_b.size()), false);
            for (std::size_t k = 0; k < b.a_to_b.size(); ++k) {
                if (b.a_to_b[k] > 0 || b.b_to_a[k] > 0) {
                    active[k] = true;
                }
            }
        }
        for (std::size_t k = 0; k < active.size(); ++k) {
            if (active[k]) {
                rows_.push_back(Row{static_cast<double>(k) * d_.bin, 0, k});
            }
        }
        for (std::size_t i = 0; i < d_.messages.size(); ++i) {
            rows_.push_back(Row{d_.messages[i].sent, 1, i});
        }
        std::stable_sort(rows_.begin(), rows_.end(), [&](const Row& a, const Row& b) {
            if (a.time != b.time) {
                return a.time < b.time;
            }
            if (a.kind != b.kind) {
                return a.kind < b.kind;
            }
            if (a.kind == 1 && d_.messages[a.index].arrived != d_.messages[b.index].arrived) {
                return d_.messages[a.index].arrived < d_.messages[b.index].arrived;
            }
            return a.index < b.index;
        });
        double y = kTop;
        row_y_.reserve(rows_.size());
        for (const Row& r : rows_) {
            row_y_.push_back(y);
            y += r.kind == 1 ? kMessageRow : kBinRow;
        }
        height_ = y + kTop;
    }

    // The top of the first row at or after time t.
    double y_at(double t) const {
        const auto it = std::lower_bound(rows_.begin(), rows_.end(), t,
                                         [](const Row& r, double v) { return r.time < v; });
        return it == rows_.end() ? height_ - kTop
                                 : row_y_[static_cast<std::size_t>(it - rows_.begin())];
    }

    void write_bands(std::string& out, std::size_t r0, std::size_t r1, double top,
                     double bottom) const {
        for (std::size_t i = r0; i < r1; ++i) {
            if (rows_[i].kind == 0) {
                out += "<text class=\"tb\" x=\"4\" y=\"" + num(row_y_[i] + 11.0) + "\">" +
                       seconds(rows_[i].time, 3) + "</text>";
            }
        }
        for (const VoiceBand& b : d_.bands) {
            const double xa = x(b.a);
            const double xb = x(b.b);
            const double left = std::min(xa, xb) + 5.0;
            const double right = std::max(xa, xb) - 5.0;
            if (right <= left) {
                continue;
            }
            bool open = false;
            for (std::size_t k = 0; k < b.a_to_b.size(); ++k) {
                if (b.a_to_b[k] == 0 && b.b_to_a[k] == 0) {
                    continue;
                }
                const double t0 = static_cast<double>(k) * d_.bin;
                const double y0 = y_at(t0);
                const double y1 = std::max(y_at(t0 + d_.bin), y0 + kBinRow);
                if (y1 <= top || y0 >= bottom) {
                    continue;
                }
                if (!open) {
                    out += "<g class=\"band\">";
                    open = true;
                }
                // Counts in the direction left lane to right lane first.
                const bool a_left = xa <= xb;
                const std::uint32_t lr = a_left ? b.a_to_b[k] : b.b_to_a[k];
                const std::uint32_t rl = a_left ? b.b_to_a[k] : b.a_to_b[k];
                out += "<rect x=\"" + num(left) + "\" y=\"" + num(y0 + 1.0) + "\" width=\"" +
                       num(right - left) + "\" height=\"" + num(y1 - y0 - 2.0) + "\"><title>";
                escape(out, d_.names[b.a]);
                out += " \xe2\x86\x92 ";
                escape(out, d_.names[b.b]);
                out += ": " + std::to_string(b.a_to_b[k]) + ", ";
                escape(out, d_.names[b.b]);
                out += " \xe2\x86\x92 ";
                escape(out, d_.names[b.a]);
                out += ": " + std::to_string(b.b_to_a[k]) + " voice packets, " + seconds(t0, 3) +
                       " to " + seconds(t0 + d_.bin, 3) + " s</title></rect>";
                out += "<text x=\"" + num((left + right) / 2.0) + "\" y=\"" + num(y0 + 11.0) +
                       "\" text-anchor=\"middle\">" + "\xe2\x86\x92" + std::to_string(lr) +
                       " \xe2\x86\x90" + std::to_string(rl) + "</text>";
            }
            if (open) {
                out += "</g>";
            }
        }
    }

    void write_messages(std::string& out, std::size_t r0, std::size_t r1) const {
        for (std::size_t i = r0; i < r1; ++i) {
            if (rows_[i].kind != 1) {
                continue;
            }
            const LadderMessage& m = d_.messages[rows_[i].index];
            const double y = row_y_[i];
            const char* cls = m.kind == MessageKind::Request ? "req"
                              : m.kind == MessageKind::Reply ? "rep"
                                                             : "unk";
            const char* head = m.kind == MessageKind::Request ? "hq"
                               : m.kind == MessageKind::Reply ? "hp"
                                                              : "hu";
            out += "<text class=\"t\" x=\"4\" y=\"" + num(y + 15.0) + "\">" + seconds(m.sent) +
                   "</text>";
            out += "<g class=\"msg ";
            out += cls;
            out += "\"><title>";
            out += seconds(m.sent) + " ";
            escape(out, m.from >= 0 ? std::string_view(d_.names[m.from]) : std::string_view("?"));
            out += " \xe2\x86\x92 ";
            escape(out, d_.names[m.to]);
            if (m.via >= 0) {
                out += " via ";
                escape(out, d_.names[m.via]);
            }
            out += ", arrived " + seconds(m.arrived) + "\n";
            escape(out, m.text);
            out += "</title>";
            double x1 = x(m.from);
            const double x2 = x(m.to);
            double y1 = y + 12.0;
            const double y2 = y + 19.0;
            if (m.via >= 0 && lane_[m.via] >= 0) {
                // Drawn through the hub: the first leg to the relay, the arrow from it.
                const double xh = x(m.via);
                out += "<line class=\"hop\" x1=\"" + num(x1) + "\" y1=\"" + num(y1) + "\" x2=\"" +
                       num(xh) + "\" y2=\"" + num(y + 15.5) + "\"/>";
                x1 = xh;
                y1 = y + 15.5;
            }
            const double end = x2 + (x2 >= x1 ? -1.0 : 1.0);
            out += "<line class=\"arrow\" x1=\"" + num(x1) + "\" y1=\"" + num(y1) + "\" x2=\"" +
                   num(end) + "\" y2=\"" + num(y2) + "\" marker-end=\"url(#" + head + ")\"/>";
            // The label over the middle of a short arrow; a long one is labelled at both ends, the
            // left label naming the node at the right end.
            const int left_node = x(m.from) <= x2 ? m.from : m.to;
            const int right_node = left_node == m.from ? m.to : m.from;
            const double left = x(left_node);
            const double right = x(right_node);
            if (right - left > 2.5 * spacing_) {
                out += "<text x=\"" + num(left + 12.0) + "\" y=\"" + num(y + 9.5) + "\">";
                escape(out, m.label);
                out += " (";
                escape(out, right_node >= 0 ? std::string_view(d_.names[right_node])
                                            : std::string_view("?"));
                out += ")</text><text x=\"" + num(right - 12.0) + "\" y=\"" + num(y + 9.5) +
                       "\" text-anchor=\"end\">";
            } else {
                out += "<text x=\"" + num((left + right) / 2.0) + "\" y=\"" + num(y + 9.5) +
                       "\" text-anchor=\"middle\">";
            }
            escape(out, m.label);
            out += "</text></g>";
        }
    }

    const ReportData& d_;
    std::vector<int> lane_;
    std::vector<int> hubs_;
    std::vector<Row> rows_;
    std::vector<double> row_y_;
    double spacing_ = 170.0;
    double width_ = 0.0;
    double height_ = 0.0;
};

void write_plots(std::string& out, const ReportData& d) {
    constexpr double kW = 300.0;
    constexpr double kH = 110.0;
    constexpr double kL = 34.0;
    constexpr double kR = 8.0;
    constexpr double kT = 8.0;
    constexpr double kB = 18.0;
    std::vector<std::vector<const StatSeries*>> by_node(d.names.size());
    for (const StatSeries& s : d.series) {
        if (s.node >= 0 && static_cast<std::size_t>(s.node) < by_node.size()) {
            by_node[s.node].push_back(&s);
        }
    }
    out +=
        "<p class=\"key\">Per node, the last value written in each bin of " + seconds(d.bin, 3) +
        " s:<span style=\"background:#1f77b4\"></span>RTP Traffic Packet Tx"
        "<span style=\"background:#ff7f0e\"></span>RTP Traffic Packet Rx</p><div class=\"plots\">";
    bool any = false;
    for (std::size_t node = 0; node < by_node.size(); ++node) {
        if (by_node[node].empty()) {
            continue;
        }
        any = true;
        double max = 1.0;
        for (const StatSeries* s : by_node[node]) {
            max = std::max(max, s->max);
        }
        const double span = d.end_time > 0.0 ? d.end_time : 1.0;
        const auto px = [&](double t) {
            return kL + (kW - kL - kR) * std::clamp(t / span, 0.0, 1.0);
        };
        const auto py = [&](double v) {
            return kT + (kH - kT - kB) * (1.0 - std::clamp(v / max, 0.0, 1.0));
        };
        out += "<figure class=\"plot\"><figcaption>";
        escape(out, d.names[node]);
        out += "</figcaption><svg width=\"" + num(kW) + "\" height=\"" + num(kH) + "\">";
        out += "<path class=\"axis\" d=\"M" + num(kL) + "," + num(kT) + "V" + num(kH - kB) + "H" +
               num(kW - kR) + "\"/>";
        out += "<text class=\"ax\" x=\"" + num(kL - 3) + "\" y=\"" + num(kT + 7) +
               "\" text-anchor=\"end\">" +
               std::to_string(static_cast<long long>(std::llround(max))) + "</text>";
        out += "<text class=\"ax\" x=\"" + num(kL - 3) + "\" y=\"" + num(kH - kB) +
               "\" text-anchor=\"end\">0</text>";
        out += "<text class=\"ax\" x=\"" + num(kL) + "\" y=\"" + num(kH - 5) + "\">0 s</text>";
        out += "<text class=\"ax\" x=\"" + num(kW - kR) + "\" y=\"" + num(kH - 5) +
               "\" text-anchor=\"end\">" + seconds(span, 1) + " s</text>";
        for (const StatSeries* s : by_node[node]) {
            const char* cls = s->statistic == "RTP Traffic Packet Tx"   ? "tx"
                              : s->statistic == "RTP Traffic Packet Rx" ? "rx"
                                                                        : "other";
            std::string path;
            bool pen = false;
            for (std::size_t k = 0; k < s->last.size(); ++k) {
                if (std::isnan(s->last[k])) {
                    pen = false;
                    continue;
                }
                const double t = std::min(static_cast<double>(k + 1) * d.bin, span);
                path += pen ? "L" : "M";
                path += num(px(t)) + "," + num(py(s->last[k]));
                pen = true;
            }
            if (path.empty()) {
                continue;
            }
            out += "<path class=\"" + std::string(cls) + "\" d=\"" + path + "\"><title>";
            escape(out, d.names[node]);
            out += ": ";
            escape(out, s->statistic);
            out += "</title></path>";
        }
        out += "</svg></figure>";
    }
    if (!any) {
        out += "<p>No statistics were written.</p>";
    }
    out += "</div>";
}

void write_calls(std::string& out, const ReportData& d) {
    if (d.calls.empty()) {
        out += "<p>No call was dialled.</p>";
        return;
    }
    out += "<div class=\"calls-wrap\"><table class=\"calls\"><thead><tr>";
    for (const std::string_view c : call_columns()) {
        out += "<th>";
        escape(out, c);
        out += "</th>";
    }
    out += "</tr></thead><tbody>";
    for (const CallRecord& call : d.calls) {
        out += "<tr>";
        for (const std::string& cell : call_cells(call, d.names)) {
            out += "<td>";
            escape(out, cell);
            out += "</td>";
        }
        out += "</tr>";
    }
    out += "</tbody></table></div>";
}

}  // namespace

std::string render_report(const ReportData& d) {
    std::string out;
    out.reserve(4096 + d.messages.size() * 700);
    out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>kestrelvox: ";
    escape(out, d.title);
    out += "</title><style>";
    out += kStyle;
    out +=
        "</style><script>window.kvErrors=[];window.addEventListener('error',function(e){"
        "window.kvErrors.push(String(e.message));});</script></head><body>\n<h1>kestrelvox run: ";
    escape(out, d.title);
    out += "</h1>";
    if (d.partial) {
        out += "<p class=\"partial\"><strong>Partial report:</strong> the run was interrupted at "
               "simulated time " + seconds(d.sim_time, 6) +
               " s; everything below covers only the time up to there.</p>";
    }
    out += "<ul class=\"summary\">";
    for (const std::string& line : d.summary) {
        out += "<li>";
        escape(out, line);
        out += "</li>";
    }
    out +=
        "</ul>\n<h2 id=\"flow\">Call flow</h2><p>One arrow per Megaco message delivered to a "
        "controller or "
        "gateway, from its sender to its receiver; hover over an arrow for its text or click it to "
        "show the "
        "text beside the diagram. Voice is shown as a band between connected gateways with the "
        "packets "
        "delivered per " +
        seconds(d.bin, 3) + " s in each direction.</p><p id=\"diagram-status\">";
    out += std::to_string(d.lifelines.size()) + " lifelines, " + std::to_string(d.messages.size()) +
           " messages";
    out += "</p>";
    if (d.messages_not_drawn > 0) {
        out += "<p>" + std::to_string(d.messages_not_drawn) + " later messages are not drawn.</p>";
    }
    out += "<div class=\"flow\">";
    Ladder(d).write(out);
    out += "<pre id=\"msgtext\">Click an arrow to show its message here.</pre></div>\n";
    out += "<h2 id=\"plots\">RTP traffic</h2>";
    write_plots(out, d);
    out += "\n<h2 id=\"calls\">Calls</h2>";
    write_calls(out, d);
    out += "\n<script>";
    out += kScript;
    out += "</script>\n</body></html>\n";
    return out;
}

}  // namespace kv::report
