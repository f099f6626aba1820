// run.json records: writing them, and a small bounded JSON reader to read them back.
#include "cli/run_record.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "kernel/output_file.h"

namespace kv {

// Converts a RunRecord to JSON text and back. Writing goes from run_record_json, which builds the
// whole text by hand, to write_run_record, which puts it in a file. Reading goes from
// read_run_record through parse_json to a tree of Json values, from which fields are picked by
// key. The key names and the choice between null and an absent key are shared by both directions,
// so a change to one needs the same change in the other. The reader insists on a numeric
// exit_status and fills in most other gaps. parameters_of prepares the key and value pairs that a
// record carries.
std::vector<std::pair<std::string, std::string>> parameters_of(
    const std::vector<std::string>& overrides) {
    std::vector<std::pair<std::string, std::string>> result;
    for (const std::string& setting : overrides) {
        // Only the first equals sign splits, so a=b=c gives the key a and the value b=c. Without
        // one, find returns npos, substr takes the whole setting as the key, and the value is
        // empty.
        const auto eq = setting.find('=');
        std::string key = setting.substr(0, eq);
        std::string value = eq == std::string::npos ? std::string() : setting.substr(eq + 1);
        bool replaced = false;
        // A repeated key keeps its first position but takes the latest value: x=1, y=2, x=3 gives
        // x=3, y=2. Keys in the result are therefore unique.
        for (auto& [k, v] : result) {
            if (k == key) {
                v = value;
                replaced = true;
            }
        }
        if (!replaced) result.emplace_back(std::move(key), std::move(value));
    }
    return result;
}

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    detail::append_json_escaped(out, text);
    out += '"';
}

namespace {

// The default format keeps 15 significant digits. Callers that want fixed decimals pass their own
// format, which must take exactly one double.
std::string number_text(double value, const char* format = "%.15g") {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// Pads to 16 digits, so 255 becomes 00000000000000ff. The record stores it as a string, since JSON
// readers that hold numbers as doubles would round a large 64-bit value.
std::string hex16(std::uint64_t value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(value));
    return buffer;
}

}  // namespace

std::string run_record_json(const RunRecord& record) {
    std::string out = "{\n  \"scenario\": ";
    append_json_string(out, record.scenario);
    out += ",\n  \"parameters\": {";
    for (std::size_t i = 0; i < record.parameters.size(); ++i) {
        out += i == 0 ? "" : ", ";
        append_json_string(out, record.parameters[i].first);
        out += ": ";
        append_json_string(out, record.parameters[i].second);
    }
    // The seed key is always written, with null for no seed; unsigned_of maps that null back to an
    // empty optional.
    out += "},\n  \"seed\": " + (record.seed ? std::to_string(*record.seed) : std::string("null"));
    out += ",\n  \"exit_status\": " + std::to_string(record.exit_status);
    // The key is left out when there is no error; string_of then gives the reader the same empty
    // string.
    if (!record.error.empty()) {
        out += ",\n  \"error\": ";
        append_json_string(out, record.error);
    }
    out += ",\n  \"wall_seconds\": " + number_text(record.wall_seconds, "%.6f");
    if (record.fingerprint) out += ",\n  \"fingerprint\": \"" + hex16(*record.fingerprint) + "\"";
    // The keys of a result sit at the top level of the record, not in an object of their own.
    // read_run_record takes the presence of "events" as the sign that a result was written, so
    // that key must stay in this block.
    if (const auto& r = record.result) {
        out += ",\n  \"sim_time\": " + number_text(r->sim_time, "%.9f");
        out += ",\n  \"events\": " + std::to_string(r->events);
        out += ",\n  \"ended_by_model\": " + std::string(r->ended_by_model ? "true" : "false");
        out += ",\n  \"end_lines\": [";
        for (std::size_t i = 0; i < r->end_lines.size(); ++i) {
            const EndLine& l = r->end_lines[i];
            // The separator goes before each entry, so no comma follows the last one, which JSON
            // would not allow. The links and statistics lists do the same.
            out += i == 0 ? "\n    " : ",\n    ";
            out += "{\"time\": " + number_text(l.time, "%.9f") + ", \"node\": ";
            append_json_string(out, l.node);
            out += ", \"text\": ";
            append_json_string(out, l.text);
            out += "}";
        }
        // An empty list closes on the same line as [], a filled one on a line of its own.
        out += r->end_lines.empty() ? "]" : "\n  ]";
        out += ",\n  \"links\": [";
        for (std::size_t i = 0; i < r->links.size(); ++i) {
            const LinkTraffic& t = r->links[i];
            out += i == 0 ? "\n    " : ",\n    ";
            out += "{\"a\": ";
            append_json_string(out, t.a);
            out += ", \"b\": ";
            append_json_string(out, t.b);
            out += ", \"sent_ab\": " + std::to_string(t.sent_ab) +
                   ", \"lost_ab\": " + std::to_string(t.lost_ab) +
                   ", \"sent_ba\": " + std::to_string(t.sent_ba) +
                   ", \"lost_ba\": " + std::to_string(t.lost_ba) +
                   ", \"loss_ab\": " + number_text(t.loss_ab) +
                   ", \"loss_ba\": " + number_text(t.loss_ba) +
                   ", \"jitter_ab\": " + number_text(t.jitter_ab) +
                   ", \"jitter_ba\": " + number_text(t.jitter_ba) + "}";
        }
        out += r->links.empty() ? "]" : "\n  ]";
        out += ",\n  \"statistics\": [";
        for (std::size_t i = 0; i < r->statistics.size(); ++i) {
            const StatSummary& s = r->statistics[i];
            out += i == 0 ? "\n    " : ",\n    ";
            out += "{\"node\": ";
            append_json_string(out, s.node);
            out += ", \"statistic\": ";
            append_json_string(out, s.statistic);
            out += ", \"count\": " + std::to_string(s.count) +
                   ", \"last\": " + number_text(s.last) + ", \"min\": " + number_text(s.min) +
                   ", \"max\": " + number_text(s.max) + ", \"mean\": " + number_text(s.mean) + "}";
        }
        out += r->statistics.empty() ? "]" : "\n  ]";
    }
    if (!record.voice.empty()) {
        out += ",\n  \"voice\": {";
        for (std::size_t i = 0; i < record.voice.size(); ++i) {
            out += i == 0 ? "" : ", ";
            append_json_string(out, record.voice[i].first);
            // JSON has no form for NaN or infinity, so both are written as null. The reader turns
            // null into NaN, which means an infinity does not come back as one.
            out += ": " + (std::isfinite(record.voice[i].second)
                               ? number_text(record.voice[i].second)
                               : std::string("null"));
        }
        out += "}";
    }
    out += "\n}\n";
    return out;
}

bool write_run_record(const std::filesystem::path& file, const RunRecord& record) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    const std::string text = run_record_json(record);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes what is still buffered, so a full disk may show up only here. The state has
    // to be tested after this step, or such a failure would be reported as success.
    out.close();
    return static_cast<bool>(out);
}

// ---- Reading JSON
// ---------------------------------------------------------------------------------

const Json* Json::get(std::string_view key) const {
    // Members keep their order in the text and the first match wins, so a duplicate key hides the
    // later ones. The pointer refers into this object and is valid only while members stays
    // unchanged.
    for (const auto& [k, v] : members) {
        if (k == key) return &v;
    }
    return nullptr;
}

// Converts on demand from the literal kept in text. Another kind gives 0.0, so a caller that must
// tell a real zero from a wrong kind has to check kind first.
double Json::number() const {
    if (kind != Kind::Number) return 0.0;
    return std::strtod(text.c_str(), nullptr);
}

namespace {

// A recursive descent parser with one cursor, pos_, that only moves forward. A false from any
// parsing method for a value ends the whole parse, so nothing rewinds and partly filled values are
// dropped by document. It holds a view, so the text must outlive the parser.
class JsonParser {
public:
    explicit JsonParser(std::string_view text) : text_(text) {}

    std::optional<Json> document() {
        Json value;
        if (!parse(value, 0)) return std::nullopt;
        skip_blanks();
        // Only blanks may follow the value: {} x is refused as a whole.
        if (pos_ != text_.size()) return std::nullopt;
        return value;
    }

private:
    // Bounds the recursion, so deeply nested input fails instead of exhausting the stack. The
    // outermost value has depth 0, which makes 64 the deepest level accepted.
    static constexpr int kMaxDepth = 64;

    void skip_blanks() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                       text_[pos_] == '\n' || text_[pos_] == '\r')) {
            ++pos_;
        }
    }
    // Skips blanks even when the character does not match, which is harmless because blanks mean
    // nothing between tokens. It must not be used inside a string.
    bool take(char c) {
        skip_blanks();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool word(std::string_view w) {
        if (text_.substr(pos_, w.size()) != w) return false;
        pos_ += w.size();
        return true;
    }

    // Expects a freshly made Json, since it appends to members, items and text and does not reset
    // them.
    bool parse(Json& out, int depth) {
        if (depth > kMaxDepth) return false;
        skip_blanks();
        if (pos_ >= text_.size()) return false;
        const char c = text_[pos_];
        if (c == '{') {
            ++pos_;
            out.kind = Json::Kind::Object;
            // The empty object is handled before the loop, because the loop demands a key after
            // each comma. That is also why {"a":1,} is refused.
            if (take('}')) return true;
            do {
                skip_blanks();
                std::string key;
                if (!string(key) || !take(':')) return false;
                Json value;
                if (!parse(value, depth + 1)) return false;
                out.members.emplace_back(std::move(key), std::move(value));
            } while (take(','));
            return take('}');
        }
        if (c == '[') {
            ++pos_;
            out.kind = Json::Kind::Array;
            if (take(']')) return true;
            do {
                Json value;
                // After a trailing comma, as in [1,], this call meets the closing bracket, finds
                // no value there and fails.
                if (!parse(value, depth + 1)) return false;
                out.items.push_back(std::move(value));
            } while (take(','));
            return take(']');
        }
        if (c == '"') {
            out.kind = Json::Kind::String;
            return string(out.text);
        }
        if (word("true")) {
            out.kind = Json::Kind::Bool;
            out.boolean = true;
            return true;
        }
        if (word("false")) {
            out.kind = Json::Kind::Bool;
            return true;
        }
        // Leaves out as it was constructed, so the kind a new Json starts with is what stands for
        // null.
        if (word("null")) return true;
        return number(out);
    }

    // Collects every character that can occur in a number, then lets strtod judge the run. In 1-2
    // strtod stops after the 1, short of the end, so the text is refused.
    bool number(Json& out) {
        const std::size_t start = pos_;
        while (pos_ < text_.size() &&
               std::string_view("+-0123456789.eE").find(text_[pos_]) != std::string_view::npos) {
            ++pos_;
        }
        if (pos_ == start) return false;
        out.kind = Json::Kind::Number;
        // The literal is kept rather than a double so that unsigned_of can read 64-bit integers
        // exactly; as a double, 18446744073709551615 would round up by one.
        out.text = std::string(text_.substr(start, pos_ - start));
        char* end = nullptr;
        std::strtod(out.text.c_str(), &end);
        return end == out.text.c_str() + out.text.size();
    }

    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // A string at pos_; \u00XX gives the byte XX (our writer escapes bytes that way), a larger
    // code point its UTF-8 bytes.
    bool string(std::string& out) {
        if (pos_ >= text_.size() || text_[pos_] != '"') return false;
        ++pos_;
        while (pos_ < text_.size()) {
            const char c = text_[pos_++];
            if (c == '"') return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            // A backslash as the last character has nothing to escape and fails the parse.
            if (pos_ >= text_.size()) return false;
            const char e = text_[pos_++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    // pos_ never exceeds the size here, so the unsigned subtraction cannot wrap.
                    // The check covers all four reads in the loop below.
                    if (text_.size() - pos_ < 4) return false;
                    unsigned code = 0;
                    for (int i = 0; i < 4; ++i) {
                        const int d = hex_digit(text_[pos_++]);
                        if (d < 0) return false;
                        // Each digit shifts the earlier ones up by four bits: 00e9 gives 14 * 16 +
                        // 9 = 233.
                        code = code * 16 + static_cast<unsigned>(d);
                    }
                    if (code < 0x100) {
                        out += static_cast<char>(code);
                    } else if (code < 0x800) {
                        // Two bytes hold 5 and 6 bits: 0x394 gives 0xce, then 0x94.
                        out += static_cast<char>(0xc0 | (code >> 6));
                        out += static_cast<char>(0x80 | (code & 0x3f));
                    } else {
                        // Three bytes hold 4, 6 and 6 bits: 0x20ac gives 0xe2, 0x82, 0xac.
                        out += static_cast<char>(0xe0 | (code >> 12));
                        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
                        out += static_cast<char>(0x80 | (code & 0x3f));
                    }
                    break;
                }
                default:
                    return false;
            }
        }
        // The text ended before the closing quote.
        return false;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// Works on the literal, not on a double, so no digits are lost. A null pointer, another kind, a
// sign, a fraction, an exponent or an overflow gives an empty optional: 12 is read, but 12.0 and
// -1 are not.
std::optional<std::uint64_t> unsigned_of(const Json* value) {
    if (value == nullptr || value->kind != Json::Kind::Number) return std::nullopt;
    std::uint64_t result = 0;
    const char* begin = value->text.data();
    const char* end = begin + value->text.size();
    const auto [last, ec] = std::from_chars(begin, end, result);
    if (ec != std::errc() || last != end) return std::nullopt;
    return result;
}

// Accepts the null pointer that get returns for an absent key, so callers can pass its result
// straight in. An absent key and a wrong kind both give an empty string.
std::string string_of(const Json* value) {
    return value != nullptr && value->kind == Json::Kind::String ? value->text : std::string();
}

}  // namespace

// The tree holds its own copies of keys and texts, so it can outlive the text passed in.
std::optional<Json> parse_json(std::string_view text) {
    return JsonParser(text).document();
}

std::optional<RunRecord> read_run_record(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::optional<Json> doc = parse_json(text);
    if (!doc || doc->kind != Json::Kind::Object) return std::nullopt;
    // The one field that must be present and of the right kind; without it the file is not taken
    // as a run record. Other fields fall back to defaults.
    const Json* status = doc->get("exit_status");
    if (status == nullptr || status->kind != Json::Kind::Number) return std::nullopt;

    RunRecord record;
    record.scenario = string_of(doc->get("scenario"));
    if (const Json* params = doc->get("parameters")) {
        for (const auto& [key, value] : params->members) {
            // Takes the text of any kind of value, so a parameter stored as the number 5 still
            // reads as "5".
            record.parameters.emplace_back(key, value.text);
        }
    }
    record.seed = unsigned_of(doc->get("seed"));
    record.exit_status = static_cast<int>(status->number());
    record.error = string_of(doc->get("error"));
    if (const Json* wall = doc->get("wall_seconds")) record.wall_seconds = wall->number();
    if (const Json* fp = doc->get("fingerprint"); fp != nullptr && fp->kind == Json::Kind::String) {
        std::uint64_t value = 0;
        const auto [last, ec] =
            std::from_chars(fp->text.data(), fp->text.data() + fp->text.size(), value, 16);
        // The whole string must be hexadecimal and fit 64 bits; otherwise the fingerprint stays
        // unset and the rest of the record is still read.
        if (ec == std::errc() && last == fp->text.data() + fp->text.size())
            record.fingerprint = value;
    }
    if (const Json* events = doc->get("events")) {
        RunResult r;
        r.events = unsigned_of(events).value_or(0);
        if (const Json* t = doc->get("sim_time")) r.sim_time = t->number();
        if (const Json* e = doc->get("ended_by_model")) r.ended_by_model = e->boolean;
        // The wall time and the seed are stored once, at the top level, and copied into the result
        // here. A missing seed becomes 0 in the result, while record.seed stays empty and keeps
        // the difference.
        r.wall_seconds = record.wall_seconds;
        r.seed = record.seed.value_or(0);
        if (const Json* lines = doc->get("end_lines")) {
            for (const Json& l : lines->items) {
                const Json* time = l.get("time");
                r.end_lines.push_back(EndLine{time != nullptr ? time->number() : 0.0,
                                              string_of(l.get("node")), string_of(l.get("text"))});
            }
        }
        if (const Json* links = doc->get("links")) {
            for (const Json& l : links->items) {
                LinkTraffic t{string_of(l.get("a")), string_of(l.get("b"))};
                t.sent_ab = unsigned_of(l.get("sent_ab")).value_or(0);
                t.lost_ab = unsigned_of(l.get("lost_ab")).value_or(0);
                t.sent_ba = unsigned_of(l.get("sent_ba")).value_or(0);
                t.lost_ba = unsigned_of(l.get("lost_ba")).value_or(0);
                // Pairs each key with the address of its field, so one loop fills all four. The
                // pointers refer to t, which is why it is moved into the list only afterwards. An
                // absent key leaves its field untouched.
                for (const auto& [key, field] :
                     {std::pair{"loss_ab", &t.loss_ab}, std::pair{"loss_ba", &t.loss_ba},
                      std::pair{"jitter_ab", &t.jitter_ab}, std::pair{"jitter_ba", &t.jitter_ba}}) {
                    if (const Json* v = l.get(key)) *field = v->number();
                }
                r.links.push_back(std::move(t));
            }
        }
        if (const Json* stats = doc->get("statistics")) {
            for (const Json& s : stats->items) {
                StatSummary summary{string_of(s.get("node")), string_of(s.get("statistic"))};
                summary.count = unsigned_of(s.get("count")).value_or(0);
                for (const auto& [key, field] :
                     {std::pair{"last", &summary.last}, std::pair{"min", &summary.min},
                      std::pair{"max", &summary.max}, std::pair{"mean", &summary.mean}}) {
                    if (const Json* v = s.get(key)) *field = v->number();
                }
                r.statistics.push_back(std::move(summary));
            }
        }
        record.result = std::move(r);
    }
    if (const Json* voice = doc->get("voice")) {
        for (const auto& [name, value] : voice->members) {
            // Undoes the writer's null for a value that was not finite. Any other kind that is not
            // a number becomes NaN as well, so the name is kept in the list.
            record.voice.emplace_back(name, value.kind == Json::Kind::Number
                                                ? value.number()
                                                : std::numeric_limits<double>::quiet_NaN());
        }
    }
    return record;
}

}  // namespace kv
