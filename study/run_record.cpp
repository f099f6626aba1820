// run.json records: what a run was made of and what it produced, written and read with
// nlohmann-json.
#include "study/run_record.h"

#include <elf.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "kernel/committed_file.h"
#include "study/file_hash.h"

namespace kv {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Gathers what a run read, turns its record into JSON and back, and writes files through
// CommittedFile. inputs_of hashes the scenario and text files and identifies the plug-in by build
// id or content hash. run_record_json and read_run_record are a pair: their member names must
// match, so a field added to one needs adding to the other. Reading takes most missing or mistyped
// members as empty or zero, and gives up only when the file cannot be opened, is not a JSON object
// or has no integer exit_status.
const char* kestrelvox_version() { return KV_VERSION; }

namespace {

// Pads to sixteen digits, so 255 becomes 00000000000000ff. As text the full 64 bits survive
// readers that hold JSON numbers as doubles, which are exact only up to 2^53.
std::string hex16(std::uint64_t value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(value));
    return buffer;
}

// The descriptor of the GNU build-id note of an ELF image, or "" when it has none. Every offset
// and size read from the file is checked against the image's size.
template <typename Ehdr, typename Phdr, typename Nhdr>
std::string elf_build_id(std::string_view image) {
    // Copies the bytes instead of casting a pointer, since an offset from the file need not be
    // aligned for the type. The subtraction comes after the test that at is within the image, so
    // it cannot wrap around.
    const auto read = [&](std::size_t at, auto& into) {
        if (at > image.size() || image.size() - at < sizeof into) return false;
        std::memcpy(&into, image.data() + at, sizeof into);
        return true;
    };
    Ehdr header;
    // The loop below steps by sizeof(Phdr), so an image that declares another entry size is turned
    // away.
    if (!read(0, header) || header.e_phentsize != sizeof(Phdr)) return "";
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        Phdr program;
        if (!read(header.e_phoff + i * sizeof(Phdr), program) || program.p_type != PT_NOTE)
            continue;
        // Past this test end lies within the image. The note loop relies on that and on at never
        // passing end, because its differences are unsigned.
        if (program.p_offset > image.size() || image.size() - program.p_offset < program.p_filesz)
            continue;
        std::size_t at = program.p_offset;
        const std::size_t end = program.p_offset + program.p_filesz;
        const auto aligned = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
        while (end - at >= sizeof(Nhdr)) {
            Nhdr note;
            read(at, note);
            at += sizeof(Nhdr);
            // Name and descriptor are each padded to a multiple of 4 bytes: a 5-byte name takes 8,
            // and a note with the name "GNU\0" and a 20-byte id takes 12 + 4 + 20 = 36 bytes.
            const std::size_t name_size = aligned(note.n_namesz);
            const std::size_t desc_size = aligned(note.n_descsz);
            // A note that overruns its segment ends the walk of that segment only; later PT_NOTE
            // segments are still tried.
            if (name_size > end - at || desc_size > end - at - name_size) break;
            const std::string_view name = image.substr(at, note.n_namesz);
            // The terminating null belongs to the stored name, so the length is given explicitly;
            // a view made from the bare literal would stop before it and never match.
            if (note.n_type == NT_GNU_BUILD_ID && name == std::string_view("GNU\0", 4)) {
                std::string hex;
                for (const char c : image.substr(at + name_size, note.n_descsz)) {
                    char digits[3];
                    // Where char is signed, the byte 8a would widen to ffffff8a without the cast,
                    // and the three-byte buffer would keep its first two digits, ff.
                    std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(c));
                    hex += digits;
                }
                return hex;
            }
            at += name_size + desc_size;
        }
    }
    return "";
}

// A file that is not ELF, or has no build id, is identified by the hash of its content instead;
// the "sha256:" prefix keeps the two kinds apart. The result is empty when the file cannot be
// opened, or when it has no build id and hashing fails.
std::string build_id_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return "";
    const std::string image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::string id;
    // The size test covers both the four magic bytes and the class byte read next. Any class other
    // than 64-bit is read with the 32-bit layout.
    if (image.size() > EI_CLASS && image.compare(0, SELFMAG, ELFMAG) == 0) {
        id = image[EI_CLASS] == ELFCLASS64 ? elf_build_id<Elf64_Ehdr, Elf64_Phdr, Elf64_Nhdr>(image)
                                           : elf_build_id<Elf32_Ehdr, Elf32_Phdr, Elf32_Nhdr>(image);
    }
    if (!id.empty()) return id;
    const std::optional<std::string> hash = sha256_hex(image);
    return hash ? "sha256:" + *hash : "";
}

// A member of an object by name, or null when the value is no object or has no such member.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string text_of(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

double number_of(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value != nullptr && value->is_number() ? value->get<double>() : 0.0;
}

// Returns nothing rather than 0, so a caller can tell an absent seed from seed 0. A parsed 7 is
// accepted; -1, 7.0 and "7" are not.
std::optional<std::uint64_t> unsigned_of(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
    return value->get<std::uint64_t>();
}

bool flag_of(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

// The static empty array outlives the call, so callers can loop over the returned reference
// without a null test. A reference to a real member lasts only as long as the document it came
// from.
const Json& array_of(const Json& object, const char* key) {
    static const Json empty = Json::array();
    const Json* value = member(object, key);
    return value != nullptr && value->is_array() ? *value : empty;
}

}  // namespace

// A text file that cannot be hashed stays in the list with an empty hash, so the record still
// names it.
RunInputs inputs_of(const fs::path& scenario, const fs::path& plugin,
                    const std::vector<fs::path>& text_files) {
    RunInputs inputs;
    inputs.version = kestrelvox_version();
    inputs.scenario = scenario.string();
    inputs.scenario_sha256 = sha256_of_file(scenario).value_or("");
    inputs.plugin = plugin.string();
    inputs.plugin_build_id = build_id_of(plugin);
    for (const fs::path& file : text_files)
        inputs.text_files.emplace_back(file.string(), sha256_of_file(file).value_or(""));
    return inputs;
}

// A repeated key takes its last value but keeps its first position: a=1, b=2, a=3 gives a=3, b=2.
// Only the first = splits, so k=x=y gives the value x=y, and a setting without = becomes a key
// with an empty value.
std::vector<std::pair<std::string, std::string>> parameters_of(
    const std::vector<std::string>& overrides) {
    std::vector<std::pair<std::string, std::string>> result;
    for (const std::string& setting : overrides) {
        const auto eq = setting.find('=');
        std::string key = setting.substr(0, eq);
        std::string value = eq == std::string::npos ? std::string() : setting.substr(eq + 1);
        bool replaced = false;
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

std::string run_record_json(const RunRecord& record) {
    Json doc;
    doc["kestrelvox"] = record.inputs.version;
    doc["scenario"] = record.inputs.scenario;
    doc["scenario_sha256"] = record.inputs.scenario_sha256;
    doc["plugin"] = record.inputs.plugin;
    doc["plugin_build_id"] = record.inputs.plugin_build_id;
    // ordered_json keeps an object's members in a vector, so adding a member to doc can move the
    // others. A reference such as this one must be finished with before the next new doc[...]; the
    // arrays further down follow the same rule.
    Json& text_files = doc["text_files"] = Json::array();
    for (const auto& [file, sha256] : record.inputs.text_files)
        text_files.push_back({{"file", file}, {"sha256", sha256}});
    // Members keep the order they are added in, which matters because record_shows compares the
    // parameters read back as an ordered list.
    Json parameters = Json::object();
    for (const auto& [key, value] : record.parameters) parameters[key] = value;
    doc["parameters"] = std::move(parameters);
    // An unset seed is written as null, while an unset fingerprint, result or error is left out
    // altogether.
    doc["seed"] = record.seed ? Json(*record.seed) : Json(nullptr);
    doc["exit_status"] = record.exit_status;
    if (record.interrupted) doc["interrupted"] = true;
    if (!record.error.empty()) doc["error"] = record.error;
    doc["wall_seconds"] = record.wall_seconds;
    if (record.fingerprint) doc["fingerprint"] = hex16(*record.fingerprint);
    // These members are written together, and read_run_record takes the presence of "events" as
    // the sign that there was a result.
    if (const auto& r = record.result) {
        doc["sim_time"] = r->sim_time;
        doc["events"] = r->events;
        doc["ended_by_model"] = r->ended_by_model;
        Json& end_lines = doc["end_lines"] = Json::array();
        for (const EndLine& l : r->end_lines)
            end_lines.push_back({{"time", l.time}, {"node", l.node}, {"text", l.text}});
        Json& links = doc["links"] = Json::array();
        for (const LinkTraffic& t : r->links) {
            links.push_back({{"a", t.a},
                             {"b", t.b},
                             {"sent_ab", t.sent_ab},
                             {"lost_ab", t.lost_ab},
                             {"sent_ba", t.sent_ba},
                             {"lost_ba", t.lost_ba},
                             {"loss_ab", t.loss_ab},
                             {"loss_ba", t.loss_ba},
                             {"jitter_ab", t.jitter_ab},
                             {"jitter_ba", t.jitter_ba}});
        }
        Json& statistics = doc["statistics"] = Json::array();
        for (const StatSummary& s : r->statistics) {
            statistics.push_back({{"node", s.node},
                                  {"statistic", s.statistic},
                                  {"count", s.count},
                                  {"last", s.last},
                                  {"min", s.min},
                                  {"max", s.max},
                                  {"mean", s.mean}});
        }
    }
    if (!record.voice.empty()) {
        Json& voice = doc["voice"] = Json::object();
        // JSON has no NaN or infinity, so both become null, and read_run_record turns null into
        // NaN: an infinity does not survive the round trip, but its name does.
        for (const auto& [name, value] : record.voice)
            voice[name] = std::isfinite(value) ? Json(value) : Json(nullptr);
    }
    if (!record.figures.empty()) {
        Json& figures = doc["figures"] = Json::object();
        for (const auto& [name, value] : record.figures) {
            // Counts as integers, so that a reader sees 3 and not 3.0.
            const bool whole = std::isfinite(value) && value == std::floor(value) &&
                               std::fabs(value) < 9e15 && !name.ends_with("_s") &&
                               !name.ends_with("_ratio");
            figures[name] = !std::isfinite(value) ? Json(nullptr)
                            : whole               ? Json(static_cast<std::int64_t>(value))
                                                  : Json(value);
        }
    }
    // Bytes that are not UTF-8 (a --set value can hold any) become U+FFFD rather than failing.
    return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// An empty failure text means success, whether it comes from commit() or no OutputError was
// thrown. When error is given it is also set on success, to an empty string, so an older message
// does not linger. Exceptions other than OutputError pass through to the caller.
bool write_file_atomically(const fs::path& file, std::string_view text, std::string* error,
                           unsigned mode) {
    std::string failed;
    try {
        CommittedFile out(file, mode);
        out.write(text);
        failed = out.commit();
    } catch (const OutputError& e) {
        failed = e.what();
    }
    if (error != nullptr) *error = failed;
    return failed.empty();
}

bool write_run_record(const fs::path& file, const RunRecord& record, std::string* error) {
    return write_file_atomically(file, run_record_json(record), error);
}

std::optional<RunRecord> read_run_record(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // With exceptions turned off, a syntax error gives a discarded value, which the next test
    // turns into no record.
    const Json doc = Json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    const Json* status = member(doc, "exit_status");
    if (status == nullptr || !status->is_number_integer()) return std::nullopt;

    RunRecord record;
    record.inputs.version = text_of(doc, "kestrelvox");
    record.inputs.scenario = text_of(doc, "scenario");
    record.inputs.scenario_sha256 = text_of(doc, "scenario_sha256");
    record.inputs.plugin = text_of(doc, "plugin");
    record.inputs.plugin_build_id = text_of(doc, "plugin_build_id");
    for (const Json& file : array_of(doc, "text_files"))
        record.inputs.text_files.emplace_back(text_of(file, "file"), text_of(file, "sha256"));
    if (const Json* params = member(doc, "parameters"); params != nullptr && params->is_object()) {
        for (const auto& [key, value] : params->items()) {
            // A value that is not a string becomes empty but its key is kept, so the list does not
            // shift.
            record.parameters.emplace_back(key, value.is_string() ? value.get<std::string>() : "");
        }
    }
    record.seed = unsigned_of(doc, "seed");
    record.exit_status = status->get<int>();
    record.interrupted = flag_of(doc, "interrupted");
    record.error = text_of(doc, "error");
    record.wall_seconds = number_of(doc, "wall_seconds");
    // Accepted only when the whole text is hexadecimal and fits 64 bits; "12xz" leaves the
    // fingerprint unset and the rest of the record is still read.
    if (const std::string fp = text_of(doc, "fingerprint"); !fp.empty()) {
        std::uint64_t value = 0;
        const auto [last, ec] = std::from_chars(fp.data(), fp.data() + fp.size(), value, 16);
        if (ec == std::errc() && last == fp.data() + fp.size()) record.fingerprint = value;
    }
    if (member(doc, "events") != nullptr) {
        RunResult r;
        r.events = unsigned_of(doc, "events").value_or(0);
        r.sim_time = number_of(doc, "sim_time");
        r.ended_by_model = flag_of(doc, "ended_by_model");
        // Wall time and seed stand once in the document, at its top level, and are copied into the
        // result here. A missing seed becomes 0 in the result, while record.seed stays empty.
        r.wall_seconds = record.wall_seconds;
        r.seed = record.seed.value_or(0);
        for (const Json& l : array_of(doc, "end_lines"))
            r.end_lines.push_back(EndLine{number_of(l, "time"), text_of(l, "node"), text_of(l, "text")});
        for (const Json& l : array_of(doc, "links")) {
            LinkTraffic t{text_of(l, "a"), text_of(l, "b")};
            t.sent_ab = unsigned_of(l, "sent_ab").value_or(0);
            t.lost_ab = unsigned_of(l, "lost_ab").value_or(0);
            t.sent_ba = unsigned_of(l, "sent_ba").value_or(0);
            t.lost_ba = unsigned_of(l, "lost_ba").value_or(0);
            t.loss_ab = number_of(l, "loss_ab");
            t.loss_ba = number_of(l, "loss_ba");
            t.jitter_ab = number_of(l, "jitter_ab");
            t.jitter_ba = number_of(l, "jitter_ba");
            r.links.push_back(std::move(t));
        }
        for (const Json& s : array_of(doc, "statistics")) {
            StatSummary summary{text_of(s, "node"), text_of(s, "statistic")};
            summary.count = unsigned_of(s, "count").value_or(0);
            summary.last = number_of(s, "last");
            summary.min = number_of(s, "min");
            summary.max = number_of(s, "max");
            summary.mean = number_of(s, "mean");
            r.statistics.push_back(std::move(summary));
        }
        record.result = std::move(r);
    }
    // Pairing each name with a pointer to its list lets one loop fill both. A missing or mistyped
    // object leaves its list empty, just as run_record_json leaves out an empty list.
    for (const auto& [key, into] : {std::pair{"voice", &record.voice},
                                     std::pair{"figures", &record.figures}}) {
        const Json* object = member(doc, key);
        if (object == nullptr || !object->is_object()) continue;
        for (const auto& [name, value] : object->items()) {
            into->emplace_back(name, value.is_number() ? value.get<double>()
                                                       : std::numeric_limits<double>::quiet_NaN());
        }
    }
    return record;
}

}  // namespace kv
