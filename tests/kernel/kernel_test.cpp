// Kernel operations through the test driver and the event list: ordering, packets, attributes,
// memory and lists.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "frame/kernel_ops.h"
#include "kernel/committed_file.h"
#include "kernel/csv.h"
#include "kernel/driver.h"
#include "kernel/event_list.h"
#include "kernel/name_cache.h"
#include "kernel/output_file.h"
#include "kernel/plugin.h"
#include "kernel/simulation.h"
#include "kernel/utf8.h"

namespace {

using kv::detail::Event;
using kv::detail::EventList;

Event at(double time, std::uint32_t tag) {
    Event e{};
    e.time = time;
    e.proc = tag;
    return e;
}

TEST(EventList, RunsByTimeThenInScheduleOrder) {
    EventList list;
    // Many events on few distinct times, scheduled in a shuffled time order: equal times must
    // come out in the order they went in.
    std::mt19937 rng(7);
    std::vector<std::pair<double, std::uint32_t>> pushed;
    for (std::uint32_t i = 0; i < 2000; ++i) {
        const double t = static_cast<double>(rng() % 5) * 0.25;
        list.push(at(t, i));
        pushed.emplace_back(t, i);
    }
    std::stable_sort(pushed.begin(), pushed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [t, tag] : pushed) {
        ASSERT_FALSE(list.empty());
        const Event e = list.pop();
        ASSERT_EQ(e.time, t);
        ASSERT_EQ(e.proc, tag);
    }
    EXPECT_TRUE(list.empty());
}

TEST(EventList, InterleavedPushAndPopKeepFifoAmongEqualTimes) {
    EventList list;
    list.push(at(1.0, 1));
    list.push(at(1.0, 2));
    EXPECT_EQ(list.pop().proc, 1u);
    list.push(at(1.0, 3));  // scheduled later than 2, same time
    list.push(at(0.5, 4));
    EXPECT_EQ(list.pop().proc, 4u);
    EXPECT_EQ(list.pop().proc, 2u);
    EXPECT_EQ(list.pop().proc, 3u);
}

// Pushes and pops at random over hundreds of pending times, so that times evict each other from
// the list's table of recent times and one time gets several buckets; the order must still be
// (time, schedule order), checked against a sorted reference, and the next event as top() shows it
// must be the one pop() takes, while new times take the heap's top and the bucket table grows.
TEST(EventList, KeepsTimeThenScheduleOrderWhenManyTimesArePending) {
    EventList list;
    std::mt19937 rng(11);
    std::set<std::pair<double, std::uint32_t>> reference;  // (time, schedule number)
    double now = 0.0;
    std::uint32_t next = 0;
    for (int step = 0; step < 20000; ++step) {
        if (reference.empty() || rng() % 3 != 0) {
            // Mostly one of 400 whole times ahead (exact, so they repeat), now and then now.
            const double t = rng() % 8 == 0 ? now : now + static_cast<double>(rng() % 400);
            list.push(at(t, next));
            reference.emplace(t, next);
            ++next;
        } else {
            ASSERT_EQ(list.size(), reference.size());
            const auto expected = *reference.begin();
            // The next event as the run loop first reads it, then takes it.
            ASSERT_EQ(list.top().time, expected.first);
            ASSERT_EQ(list.top().proc, expected.second);
            const Event e = list.pop();
            reference.erase(reference.begin());
            ASSERT_EQ(e.time, expected.first);
            ASSERT_EQ(e.proc, expected.second);
            now = e.time;
        }
    }
    std::size_t pending = 0;
    list.for_each([&](const Event&) { ++pending; });
    EXPECT_EQ(pending, reference.size());
}

// The look ahead of the run loop's prefetching: the next event and the rest of its time's bucket,
// in run order, and nothing of a later time.
TEST(EventList, FollowingShowsTheNextEventsOfItsTime) {
    EventList list;
    EXPECT_TRUE(list.following().empty());
    for (std::uint32_t i = 0; i < 5; ++i) {
        list.push(at(2.0, 10 + i));
    }
    list.push(at(1.0, 1));
    list.push(at(1.0, 2));
    const auto tags = [&] {
        std::vector<std::uint32_t> out;
        for (const Event& e : list.following()) {
            out.push_back(e.proc);
        }
        return out;
    };
    EXPECT_EQ(tags(), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(list.pop().proc, 1u);
    EXPECT_EQ(tags(), (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(list.pop().proc, 2u);
    EXPECT_EQ(tags(), (std::vector<std::uint32_t>{10, 11, 12, 13, 14}));
    EXPECT_EQ(list.following().front().proc, list.top().proc);
    while (!list.empty()) {
        list.pop();
    }
    EXPECT_TRUE(list.following().empty());
}

TEST(MessageLog, TextsAreEscapedIntoValidJson) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain text", "plain text"},
        {"a \"quoted\" \\ path", "a \\\"quoted\\\" \\\\ path"},
        {"line\nnext\r\ttab", "line\\nnext\\r\\ttab"},
        {std::string("nul\0x\x01\x7f", 7), "nul\\u0000x\\u0001\\u007f"},
        // Well-formed UTF-8 stands as it is; each stray byte becomes the replacement character.
        {"gw-b\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x9e", "gw-b\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x9e"},
        {"lone \xff, cut \xc3, overlong \xc0\xaf, surrogate \xed\xa0\x80",
         "lone \\ufffd, cut \\ufffd, overlong \\ufffd\\ufffd, surrogate \\ufffd\\ufffd\\ufffd"},
        {"after the end \xf4\x90\x80\x80 and cut at the end \xe2\x82",
         "after the end \\ufffd\\ufffd\\ufffd\\ufffd and cut at the end \\ufffd\\ufffd"},
    };
    for (const auto& [in, out] : cases) {
        std::string got;
        kv::detail::append_json_escaped(got, in);
        EXPECT_EQ(got, out);
        // A JSON reader takes every result, and gives well-formed UTF-8 back as it was.
        const std::string back = nlohmann::json::parse("\"" + got + "\"").get<std::string>();
        if (kv::first_invalid_utf8(in) == std::string::npos) {
            EXPECT_EQ(back, in);
        }
    }
}

TEST(CsvField, QuotesOnlyWhatAReaderWouldSplitOrTrim) {
    const std::pair<std::string, std::string> cases[] = {
        {"gw-a", "gw-a"},
        {"", ""},
        {"0.125", "0.125"},
        {"gw,a", "\"gw,a\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\rhere", "\"cr\rhere\""},
        {" lead", "\" lead\""},
        {"trail ", "\"trail \""},
        {"in side", "in side"},
        {"gw-b\xc3\xa9", "gw-b\xc3\xa9"},
    };
    for (const auto& [in, out] : cases) {
        std::string got = "x,";
        kv::append_csv_field(got, in);
        EXPECT_EQ(got, "x," + out) << in;
    }
}

// The target holds its old text until commit() succeeds, and nothing is left beside it.
TEST(CommittedFile, ReplacesTheTargetOnlyWhenCompleteAndLeavesNoTemporaryFile) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("kv-committed-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path target = dir / "report.html";
    const auto slurp = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto entries = [&] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
        return n;
    };
    std::ofstream(target) << "old";
    {
        kv::CommittedFile abandoned(target);
        abandoned.write("half of a new");
        EXPECT_EQ(slurp(target), "old");  // while it is written
        EXPECT_EQ(entries(), 2u);         // the target and the temporary file
    }
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(entries(), 1u);
    {
        kv::CommittedFile complete(target);
        complete.write("new ");
        complete.write("text");
        EXPECT_EQ(complete.commit(), "");
        EXPECT_EQ(complete.commit(), "");  // once only
    }
    EXPECT_EQ(slurp(target), "new text");
    EXPECT_EQ(entries(), 1u);
    if (fs::exists("/dev/full")) {
        kv::CommittedFile full("/dev/full");
        full.write(std::string(1 << 16, 'x'));
        EXPECT_EQ(full.commit(), "cannot write /dev/full: No space left on device");
    }
    EXPECT_THROW(kv::CommittedFile{dir}, kv::OutputError);
    EXPECT_THROW(kv::CommittedFile{dir / "missing" / "x"}, kv::OutputError);
    fs::remove_all(dir);
}

// A shared folder may hold anything under the temporary file's name: a link planted to make a
// run overwrite the file it points to, or a file left by a crashed process of the same id. The
// temporary file is never opened through them, and the target's own entry is all the rename
// replaces. The temporary name stays short for a target name of any length.
TEST(CommittedFile, NeverWritesThroughAPlantedNameAndKeepsItsNameShort) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("kv-planted-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto slurp = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const fs::path victim = dir / "victim.txt";
    std::ofstream(victim) << "precious";
    const fs::path target = dir / "stats.csv";
    // Every name the process would try first: a link, a left file, a dangling link.
    fs::create_symlink(victim, dir / kv::temporary_file_name("stats.csv", ::getpid(), 0));
    std::ofstream(dir / kv::temporary_file_name("stats.csv", ::getpid(), 1)) << "left";
    fs::create_symlink(dir / "nowhere", dir / kv::temporary_file_name("stats.csv", ::getpid(), 2));
    {
        kv::CommittedFile out(target);
        EXPECT_EQ(out.writing().filename(), kv::temporary_file_name("stats.csv", ::getpid(), 3));
        out.write("new");
        EXPECT_EQ(out.commit(), "");
    }
    EXPECT_EQ(slurp(victim), "precious");
    EXPECT_EQ(slurp(target), "new");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    // A target that is itself a link to a regular file: the link is replaced, not its file.
    const fs::path linked = dir / "linked.csv";
    fs::create_symlink(victim, linked);
    {
        kv::CommittedFile out(linked);
        out.write("mine");
        EXPECT_EQ(out.commit(), "");
    }
    EXPECT_EQ(slurp(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(linked));
    EXPECT_EQ(slurp(linked), "mine");
    // A 250-byte target name: the file system takes it, and so the temporary name must fit too.
    const std::string long_name(250, 'r');
    {
        kv::CommittedFile out(dir / long_name);
        EXPECT_LE(out.writing().filename().string().size(), 255u);
        out.write("long");
        EXPECT_EQ(out.commit(), "");
    }
    EXPECT_EQ(slurp(dir / long_name), "long");
    // The names are recognised as the temporary files of their target, and only those.
    for (const auto& [name, target_name, expected] :
         {std::tuple{std::string(".stats.csv.partial-4242"), std::string("stats.csv"), true},
          std::tuple{std::string(".stats.csv.partial-4242-7"), std::string("stats.csv"), true},
          std::tuple{kv::temporary_file_name(long_name, 99, 0), long_name, true},
          std::tuple{std::string(".stats.csv.partial-"), std::string("stats.csv"), false},
          std::tuple{std::string(".stats.csv.partial-42x"), std::string("stats.csv"), false},
          std::tuple{std::string(".stats.csv.partial-4-"), std::string("stats.csv"), false},
          std::tuple{std::string("stats.csv.partial-4242"), std::string("stats.csv"), false},
          std::tuple{std::string(".run.json.partial-4242"), std::string("stats.csv"), false}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(kv::is_temporary_file_name(name, target_name), expected);
    }
    fs::remove_all(dir);
}

// A model that does nothing, so that a driver has a current process to act for.
void idle_step() {}
VosT_Obtype idle_init(int* init_block) {
    *init_block = 0;
    return Vos_Define_Object_Prstate("proc state vars (idle)", 8);
}
VosT_Address idle_alloc(VosT_Obtype type, int) {
    return Vos_Alloc_Object(type);
}
void idle_terminate() {
    Vos_Poolmem_Dealloc(op_sv_ptr());
}
const kv::ModelEntryPoints kIdle{idle_step, idle_init, idle_alloc,
                                 nullptr,   nullptr,   idle_terminate};

class KernelOps : public ::testing::Test {
protected:
    KernelOps() {
        proc = driver.create(kIdle,
                             {{"text", std::string("10.0.0.2")},
                              {"count", std::int64_t{42}},
                              {"big", std::int64_t{1} << 40},
                              {"ratio", 2.5},
                              {"whole", 3.0}},
                             "n");
        driver.set_sim_attr("MG debug information", std::int64_t{1});
        driver.make_current(proc);
    }
    kv::Driver driver;
    int proc = 0;
};

TEST_F(KernelOps, AttributesReadTypedAndBoundedByTheDestination) {
    struct Case {
        const char* name;
        int int_ok;
        int int_value;
        int double_ok;
        double double_value;
        int text9_ok;  // into char[9]: at most 8 characters
        const char* text;
    };
    const Case cases[] = {
        {"text", 0, 0, 0, 0.0, 1, "10.0.0.2"},    {"count", 1, 42, 1, 42.0, 1, "42"},
        {"big", 0, 0, 1, 1099511627776.0, 0, ""},  // 13 digits do not fit char[9]
        {"ratio", 0, 0, 1, 2.5, 0, ""},           {"whole", 1, 3, 1, 3.0, 0, ""},
        {"missing", 0, 0, 0, 0.0, 0, ""},
    };
    const Objid self = prim_id_self();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int i = -7;
        double d = -7.0;
        char text[9] = "unset";
        EXPECT_EQ(prim_ima_obj_attr_get(self, c.name, &i), c.int_ok);
        EXPECT_EQ(i, c.int_ok != 0 ? c.int_value : -7);
        EXPECT_EQ(prim_ima_obj_attr_get(self, c.name, &d), c.double_ok);
        EXPECT_EQ(d, c.double_ok != 0 ? c.double_value : -7.0);
        EXPECT_EQ(prim_ima_obj_attr_get(self, c.name, text), c.text9_ok);
        EXPECT_STREQ(text, c.text9_ok != 0 ? c.text : "unset");
    }
    char exact[8];  // "10.0.0.2" needs 9 bytes
    EXPECT_EQ(prim_ima_obj_attr_get(self, "text", exact), OPC_COMPCODE_FAILURE);
    EXPECT_EQ(prim_ima_obj_attr_exists(self, "count"), 1);
    EXPECT_EQ(prim_ima_obj_attr_exists(self, "Count"), 0);
    EXPECT_EQ(prim_ima_obj_attr_exists(self + 1, "count"), 0);
    int flag = 0;
    EXPECT_EQ(prim_ima_sim_attr_get(OPC_IMA_INTEGER, "MG debug information", &flag),
              OPC_COMPCODE_SUCCESS);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(prim_ima_sim_attr_exists(OPC_IMA_INTEGER, "Voice debug information"), 0);
}

struct Rec {
    char* msg;
    int extra;
};

int frees = 0;
void counting_free(void* record) {
    ++frees;
    prim_prg_mem_free(record);
}

TEST_F(KernelOps, PacketFieldsByNameWithTypesAndOwnership) {
    Packet* outer = prim_pk_create_fmt("megaco_pkt_v0");
    Packet* rtp = prim_pk_create_fmt("rtp_pkt_fmt");
    ASSERT_NE(outer, nullptr);
    ASSERT_NE(rtp, nullptr);
    EXPECT_EQ(prim_pk_create_fmt("ip_dgram_v4"), nullptr);
    EXPECT_EQ(prim_pk_create(-1), nullptr);

    EXPECT_EQ(prim_pk_nfd_set(outer, "dest_address", 167772162), OPC_COMPCODE_SUCCESS);
    EXPECT_EQ(prim_pk_nfd_set(outer, "dest_address", 1.5), OPC_COMPCODE_FAILURE);
    EXPECT_EQ(prim_pk_nfd_set(outer, "Dest_address", 1), OPC_COMPCODE_FAILURE);
    EXPECT_EQ(prim_pk_nfd_set(outer, nullptr, 1), OPC_COMPCODE_FAILURE);
    EXPECT_EQ(prim_pk_nfd_set(rtp, "time_stamp", 1.25), OPC_COMPCODE_SUCCESS);
    EXPECT_EQ(prim_pk_nfd_set(rtp, "sequence_number", 9), OPC_COMPCODE_SUCCESS);

    char text[] = "voice";
    Rec rec{text, 5};
    frees = 0;
    EXPECT_EQ(prim_pk_nfd_set(rtp, "payload_data", &rec, prim_prg_mem_copy_create, counting_free,
                              sizeof rec),
              OPC_COMPCODE_SUCCESS);
    EXPECT_EQ(prim_pk_nfd_set(outer, "data", rtp), OPC_COMPCODE_SUCCESS);
    EXPECT_EQ(prim_pk_nfd_set(outer, "data", outer), OPC_COMPCODE_FAILURE);
    // Sizes: 32 (dest_address) + 2 + 16 + 7 + 32 + 32 + 1280.
    EXPECT_EQ(prim_pk_total_size_get(rtp), 1369);
    EXPECT_EQ(prim_pk_total_size_get(outer), 1401);

    char fmt[15];
    prim_pk_format(outer, fmt);
    EXPECT_STREQ(fmt, "megaco_pkt_v0");
    char small[4];
    prim_pk_format(outer, small);
    EXPECT_STREQ(small, "meg");

    int dest = 0;
    EXPECT_EQ(prim_pk_nfd_get(outer, "dest_address", &dest), OPC_COMPCODE_SUCCESS);
    EXPECT_EQ(dest, 167772162);
    Packet* inner = nullptr;
    EXPECT_EQ(prim_pk_nfd_get(outer, "data", &inner), OPC_COMPCODE_SUCCESS);
    EXPECT_EQ(inner, rtp);
    EXPECT_EQ(prim_pk_nfd_get(outer, "data", &inner), OPC_COMPCODE_FAILURE);  // handed over
    double ts = 0.0;
    int seq = 0;
    EXPECT_EQ(prim_pk_nfd_get(inner, "time_stamp", &ts), OPC_COMPCODE_SUCCESS);
    EXPECT_EQ(ts, 1.25);
    EXPECT_EQ(prim_pk_nfd_get(inner, "sequence_number", &seq), OPC_COMPCODE_SUCCESS);
    EXPECT_EQ(seq, 9);
    EXPECT_EQ(prim_pk_nfd_get(inner, "version", &seq), OPC_COMPCODE_FAILURE);  // never set

    void* got = nullptr;
    EXPECT_EQ(prim_pk_nfd_get(inner, "payload_data", &got), OPC_COMPCODE_SUCCESS);
    ASSERT_NE(got, nullptr);
    EXPECT_NE(got, &rec);  // the packet held a copy
    EXPECT_EQ(static_cast<Rec*>(got)->extra, 5);
    prim_pk_destroy(inner);
    prim_pk_destroy(outer);
    EXPECT_EQ(frees, 0);  // the record was handed out before the destroy
    prim_prg_mem_free(got);
}

TEST_F(KernelOps, FieldNamesInWritableBuffersResolveByTheirCurrentText) {
    // Literal names are remembered by address; a buffer's text may change between two calls.
    Packet* rtp = prim_pk_create_fmt("rtp_pkt_fmt");
    char name[32] = "sequence_number";
    for (int round = 0; round < 2; ++round) {
        std::strcpy(name, "sequence_number");
        EXPECT_EQ(prim_pk_nfd_set(rtp, name, 5), OPC_COMPCODE_SUCCESS);
        std::strcpy(name, "time_stamp");
        EXPECT_EQ(prim_pk_nfd_set(rtp, name, 7), OPC_COMPCODE_SUCCESS);  // int into a double
        std::strcpy(name, "payload_data");
        EXPECT_EQ(prim_pk_nfd_set(rtp, name, 7), OPC_COMPCODE_FAILURE);
        EXPECT_EQ(prim_pk_nfd_set(rtp, "payload_data", 7), OPC_COMPCODE_FAILURE);
        EXPECT_EQ(prim_pk_nfd_set(rtp, "payload", 7), OPC_COMPCODE_SUCCESS);
    }
    double ts = 0.0;
    EXPECT_EQ(prim_pk_nfd_get(rtp, "time_stamp", &ts), OPC_COMPCODE_SUCCESS);
    EXPECT_EQ(ts, 7.0);
    // Format names too: one buffer names both formats in turn.
    std::strcpy(name, "rtp_pkt_fmt");
    Packet* other = prim_pk_create_fmt(name);
    std::strcpy(name, "megaco_pkt_v0");
    Packet* outer = prim_pk_create_fmt(name);
    EXPECT_EQ(prim_pk_nfd_set(other, "time_stamp", 1.0), OPC_COMPCODE_SUCCESS);
    EXPECT_EQ(prim_pk_nfd_set(outer, "dest_address", 1), OPC_COMPCODE_SUCCESS);
    EXPECT_EQ(prim_pk_nfd_set(outer, "time_stamp", 1.0), OPC_COMPCODE_FAILURE);
    prim_pk_destroy(rtp);
    prim_pk_destroy(other);
    prim_pk_destroy(outer);
}

// Literal names whose addresses collide in a small table: every one must end in its home slot
// (found by one look, which is what cached_field and the inline field access do), whatever the
// addresses are, with the index the field table gives.
TEST(NameCache, EveryLiteralNameResolvesInOneLookWhateverItsAddress) {
    static const char* const kNames[] = {
        "version", "sequence_number", "payload", "time_stamp", "source_identifier",
        "payload_data", "dest_address", "data", "n00", "n01", "n02", "n03", "n04", "n05", "n06",
        "n07", "n08", "n09", "n10", "n11", "n12", "n13", "n14", "n15", "n16", "n17", "n18",
        "n19", "n20", "n21", "n22", "n23", "n24", "n25", "n26", "n27", "n28", "n29", "n30",
        "n31", "n32", "n33", "n34", "n35", "n36", "n37", "n38", "n39"};
    const kv::detail::Plugin plugin(kv::Driver::default_plugin_path());
    kv::detail::FormatTable formats;
    formats.load(plugin.formats());
    const kv::detail::PacketFormat& rtp = *formats.find("rtp_pkt_fmt");
    const kv::detail::PacketFormat& megaco = *formats.find("megaco_pkt_v0");
    for (const std::size_t initial : {std::size_t{2}, std::size_t{4}, std::size_t{128}}) {
        kv_inline::NameTable table{};
        kv::detail::NameCache cache(table, formats, initial);
        for (const kv::detail::PacketFormat* f : {&rtp, &megaco}) {
            for (const char* name : kNames) {
                EXPECT_EQ(cache.field(*f, name), kv::detail::resolve_field(*f, name)) << name;
            }
        }
        for (const char* name : {"rtp_pkt_fmt", "megaco_pkt_v0", "NONE"}) {
            cache.format(name);
        }
        EXPECT_EQ(cache.size(), std::size(kNames) + 3);
        EXPECT_GE(cache.slots(), 2 * cache.size());
        for (const kv::detail::PacketFormat* f : {&rtp, &megaco}) {
            for (const char* name : kNames) {
                EXPECT_EQ(cache.cached_field(*f, name), kv::detail::resolve_field(*f, name))
                    << name << " with " << initial << " slots at first";
                EXPECT_EQ(table.slots[kv_inline::name_slot(table, name)].name, name);
            }
        }
        EXPECT_EQ(cache.cached_format("rtp_pkt_fmt"), rtp.id);
        EXPECT_EQ(cache.cached_format("megaco_pkt_v0"), megaco.id);
        EXPECT_EQ(cache.cached_format("NONE"), -1);
        // A name in a writable buffer is resolved by its text and never remembered.
        char buffer[32] = "payload";
        EXPECT_EQ(cache.field(rtp, buffer),
                  kv::detail::resolve_field(rtp, "payload"));
        EXPECT_EQ(cache.cached_field(rtp, buffer),
                  kv::detail::NameCache::kMiss);
        EXPECT_EQ(cache.field(rtp, nullptr), -1);
    }
}

// The inline field access handles an empty field of a cached name; replacing what a field
// holds, a refused nesting and a name outside the cache go through the kernel's call. Both
// ways must give the same results and release what they replace.
TEST_F(KernelOps, FieldsReplacedOrRefusedThroughTheCallAsInline) {
    char text[] = "hello";
    Rec rec{text, 1};
    frees = 0;
    Packet* rtp = prim_pk_create_fmt("rtp_pkt_fmt");
    for (int round = 0; round < 3; ++round) {  // the first set is inline, the next replace
        EXPECT_EQ(prim_pk_nfd_set(rtp, "payload_data", &rec, prim_prg_mem_copy_create,
                                  counting_free, sizeof rec),
                  OPC_COMPCODE_SUCCESS);
    }
    EXPECT_EQ(frees, 2);
    Packet* outer = prim_pk_create_fmt("megaco_pkt_v0");
    Packet* first = prim_pk_create_fmt("rtp_pkt_fmt");
    EXPECT_EQ(prim_pk_nfd_set(outer, "data", first), OPC_COMPCODE_SUCCESS);
    EXPECT_EQ(prim_pk_nfd_set(outer, "data", first), OPC_COMPCODE_FAILURE);  // held already
    EXPECT_EQ(prim_pk_nfd_set(outer, "data", rtp), OPC_COMPCODE_SUCCESS);    // replaces first
    EXPECT_EQ(prim_pk_nfd_set(outer, "data", outer), OPC_COMPCODE_FAILURE);
    char name[16] = "data";  // outside the cache
    Packet* got = nullptr;
    EXPECT_EQ(prim_pk_nfd_get(outer, name, &got), OPC_COMPCODE_SUCCESS);
    EXPECT_EQ(got, rtp);
    EXPECT_EQ(prim_pk_nfd_get(outer, "data", &got), OPC_COMPCODE_FAILURE);
    int dest = 0;
    EXPECT_EQ(prim_pk_nfd_get(outer, "dest_address", &dest), OPC_COMPCODE_FAILURE);  // unset
    double as_double = 0.0;
    EXPECT_EQ(prim_pk_nfd_set(outer, "dest_address", 7), OPC_COMPCODE_SUCCESS);
    EXPECT_EQ(prim_pk_nfd_get(outer, "dest_address", &as_double), OPC_COMPCODE_SUCCESS);
    EXPECT_EQ(as_double, 7.0);  // an int field reads as a double through the call
    EXPECT_EQ(prim_pk_nfd_get(nullptr, "dest_address", &dest), OPC_COMPCODE_FAILURE);
    prim_pk_destroy(outer);
    prim_pk_destroy(got);
    EXPECT_EQ(frees, 3);
    EXPECT_GE(driver.kernel_reports().size(), 1u);  // the refused nesting
}

// One call site used with several names and on both formats remembers each name's field only
// for the format and name it last saw.
TEST_F(KernelOps, OneCallSiteWithManyNamesAndFormats) {
    Packet* rtp = prim_pk_create_fmt("rtp_pkt_fmt");
    Packet* outer = prim_pk_create_fmt("megaco_pkt_v0");
    struct Case {
        Packet* pk;
        const char* name;
        int result;
    };
    const Case cases[] = {
        {rtp, "sequence_number", OPC_COMPCODE_SUCCESS}, {outer, "sequence_number", OPC_COMPCODE_FAILURE},
        {outer, "dest_address", OPC_COMPCODE_SUCCESS},  {rtp, "dest_address", OPC_COMPCODE_FAILURE},
        {rtp, "payload_data", OPC_COMPCODE_FAILURE},    {rtp, "version", OPC_COMPCODE_SUCCESS},
        {outer, "data", OPC_COMPCODE_FAILURE},           {outer, "dest_address", OPC_COMPCODE_SUCCESS},
    };
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            EXPECT_EQ(prim_pk_nfd_set(c.pk, c.name, 3 + round), c.result) << c.name;
        }
        for (const Case& c : cases) {
            int got = 0;
            EXPECT_EQ(prim_pk_nfd_get(c.pk, c.name, &got),
                      c.result == OPC_COMPCODE_SUCCESS ? OPC_COMPCODE_SUCCESS
                                                       : OPC_COMPCODE_FAILURE)
                << c.name;
            EXPECT_EQ(got, c.result == OPC_COMPCODE_SUCCESS ? 3 + round : 0) << c.name;
        }
    }
    prim_pk_destroy(rtp);
    prim_pk_destroy(outer);
}

// The inline format name copy writes the name and its NUL, or size - 1 characters and a NUL,
// and nothing past them, for every format and buffer size around the names' lengths.
TEST_F(KernelOps, FormatNamesFillBuffersOfEverySizeUpToTheirNul) {
    Packet* packets[] = {prim_pk_create_fmt("megaco_pkt_v0"), prim_pk_create_fmt("rtp_pkt_fmt"),
                         prim_pk_create(8)};
    const std::string names[] = {"megaco_pkt_v0", "rtp_pkt_fmt", "NONE"};
    for (int k = 0; k < 3; ++k) {
        for (std::size_t size = 1; size <= 20; ++size) {
            char buf[24];
            std::memset(buf, 'x', sizeof buf);
            EXPECT_EQ(prim_pk_format(packets[k], buf, size), OPC_COMPCODE_SUCCESS);
            const std::size_t n = std::min(names[k].size(), size - 1);
            EXPECT_EQ(std::string(buf, n), names[k].substr(0, n)) << names[k] << " " << size;
            EXPECT_EQ(buf[n], '\0') << names[k] << " " << size;
            for (std::size_t i = n + 1; i < sizeof buf; ++i) {
                EXPECT_EQ(buf[i], 'x') << names[k] << " " << size << " at " << i;
            }
        }
        prim_pk_destroy(packets[k]);
    }
}

// A call site whose name is written as a string literal trusts the codes it remembers without
// comparing the name's address; it must still tell the formats apart, refuse a field of another
// type, and leave a free, unformatted or null packet to the call.
TEST_F(KernelOps, ALiteralNameCallSiteSeesEveryKindOfPacket) {
    static_assert(kv_inline::is_string_literal("\"version\""));
    static_assert(kv_inline::is_string_literal("\"a\\\"b\""));  // "a\"b"
    static_assert(!kv_inline::is_string_literal("name"));
    static_assert(!kv_inline::is_string_literal("\"a\" \"b\""));  // two literals
    static_assert(!kv_inline::is_string_literal("\"a\" + i"));
    static_assert(!kv_inline::is_string_literal("c ? \"a\" : \"b\""));
    static_assert(!kv_inline::is_string_literal("\"a\\\""));  // no closing quote
    Packet* rtp = prim_pk_create_fmt("rtp_pkt_fmt");
    Packet* outer = prim_pk_create_fmt("megaco_pkt_v0");
    Packet* bare = prim_pk_create(8);
    Packet* freed = prim_pk_create_fmt("rtp_pkt_fmt");
    prim_pk_destroy(freed);  // back on the free list, format cleared
    struct Case {
        Packet* pk;
        int set;  // the result of the set
    };
    const Case cases[] = {{rtp, OPC_COMPCODE_SUCCESS},
                          {outer, OPC_COMPCODE_FAILURE},
                          {bare, OPC_COMPCODE_FAILURE},
                          {nullptr, OPC_COMPCODE_FAILURE}};
    for (int round = 0; round < 3; ++round) {  // the first rounds fill the sites
        for (const Case& c : cases) {
            EXPECT_EQ(prim_pk_nfd_set(c.pk, "sequence_number", 40 + round), c.set) << round;
            int got = -1;
            EXPECT_EQ(prim_pk_nfd_get(c.pk, "sequence_number", &got), c.set) << round;
            EXPECT_EQ(got, c.set == OPC_COMPCODE_SUCCESS ? 40 + round : -1) << round;
            double as_double = -1.0;  // an int field read as a double goes through the call
            EXPECT_EQ(prim_pk_nfd_get(c.pk, "sequence_number", &as_double), c.set) << round;
            EXPECT_EQ(as_double, c.set == OPC_COMPCODE_SUCCESS ? 40.0 + round : -1.0) << round;
            EXPECT_EQ(prim_pk_nfd_set(c.pk, "time_stamp", 1), c.set) << round;  // int into double
            EXPECT_EQ(prim_pk_nfd_set(c.pk, "dest_address", 1),
                      c.pk == outer ? OPC_COMPCODE_SUCCESS : OPC_COMPCODE_FAILURE)
                << round;
        }
        int got = -1;  // a freed packet is no field's
        EXPECT_EQ(prim_pk_nfd_get(freed, "sequence_number", &got), OPC_COMPCODE_FAILURE);
    }
    prim_pk_destroy(rtp);
    prim_pk_destroy(outer);
    prim_pk_destroy(bare);
}

// Packets made and released at one call site, past the pool's chunk of free packets (the inline
// create then goes to the call, which makes a chunk), with and without something to release.
TEST_F(KernelOps, ManyPacketsFromOneCallSiteAreDistinctAndReused) {
    char text[] = "x";
    Rec rec{text, 1};
    frees = 0;
    std::set<Packet*> seen;
    std::vector<Packet*> made;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 600; ++i) {
            Packet* pk = prim_pk_create_fmt(i % 2 == 0 ? "rtp_pkt_fmt" : "megaco_pkt_v0");
            ASSERT_NE(pk, nullptr);
            char fmt[15];
            prim_pk_format(pk, fmt);
            EXPECT_STREQ(fmt, i % 2 == 0 ? "rtp_pkt_fmt" : "megaco_pkt_v0");
            EXPECT_EQ(prim_pk_total_size_get(pk), i % 2 == 0 ? 2 + 16 + 7 + 32 + 32 + 1280 : 32);
            if (i % 2 == 0 && i % 3 == 0) {
                prim_pk_nfd_set(pk, "payload_data", &rec, prim_prg_mem_copy_create,
                                counting_free, sizeof rec);
            }
            made.push_back(pk);
            if (round == 0) {
                EXPECT_TRUE(seen.insert(pk).second);
            } else {
                EXPECT_TRUE(seen.count(pk) == 1);  // the second round reuses the first's packets
            }
        }
        for (Packet* pk : made) {
            prim_pk_destroy(pk);
        }
        made.clear();
        EXPECT_EQ(frees, 100 * (round + 1));
    }
    EXPECT_EQ(prim_pk_create_fmt("no_such_format"), nullptr);
    EXPECT_TRUE(driver.kernel_reports().empty());
}

TEST_F(KernelOps, DestroyReleasesHeldRecordsAndInnerPackets) {
    char text[] = "hello";
    Rec rec{text, 1};
    frees = 0;
    Packet* payload = prim_pk_create(48);
    EXPECT_EQ(prim_pk_fd_set(payload, 0, OPC_FIELD_TYPE_STRUCT, &rec, 48, prim_prg_mem_copy_create,
                             counting_free, sizeof rec),
              OPC_COMPCODE_SUCCESS);
    char fmt[15];
    prim_pk_format(payload, fmt);
    EXPECT_STREQ(fmt, "NONE");
    EXPECT_EQ(prim_pk_total_size_get(payload), 48);
    Packet* outer = prim_pk_create_fmt("megaco_pkt_v0");
    prim_pk_nfd_set(outer, "data", payload);
    // A nested packet is the outer packet's: it cannot be destroyed or nested again on its own.
    prim_pk_destroy(payload);
    EXPECT_EQ(frees, 0);
    prim_pk_destroy(outer);
    EXPECT_EQ(frees, 1);

    Packet* empty = prim_pk_create(8);
    void* got = &rec;
    EXPECT_EQ(prim_pk_fd_get(empty, 0, &got), OPC_COMPCODE_FAILURE);
    EXPECT_EQ(got, nullptr);
    prim_pk_destroy(empty);
    EXPECT_GE(driver.kernel_reports().size(), 1u);
}

TEST_F(KernelOps, MemoryIsZeroFilledAndListsKeepPositions) {
    auto* block = static_cast<unsigned char*>(prim_prg_mem_alloc(64));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(block[i], 0);
    }
    prim_prg_mem_free(block);
    prim_prg_mem_free(nullptr);

    PrgList* list = prim_prg_list_create();
    int a = 1, b = 2, c = 3, d = 4;
    prim_prg_list_insert(list, &b, PRGC_LISTPOS_TAIL);
    prim_prg_list_insert(list, &a, PRGC_LISTPOS_HEAD);
    prim_prg_list_insert(list, &d, PRGC_LISTPOS_TAIL);
    prim_prg_list_insert(list, &c, 2);
    ASSERT_EQ(prim_prg_list_size(list), 4);
    EXPECT_EQ(prim_prg_list_access(list, PRGC_LISTPOS_HEAD), &a);
    EXPECT_EQ(prim_prg_list_access(list, 2), &c);
    EXPECT_EQ(prim_prg_list_access(list, 4), nullptr);
    EXPECT_EQ(prim_prg_list_remove(list, PRGC_LISTPOS_HEAD), &a);
    EXPECT_EQ(prim_prg_list_remove(list, 1), &c);
    EXPECT_EQ(prim_prg_list_size(list), 2);
    EXPECT_EQ(prim_prg_list_remove(list, -5), nullptr);
    // Blocks and lists left live are released by the driver's teardown (checked under valgrind).
    prim_prg_mem_alloc(100);
}

// Blocks of every size class and beyond, enough to fill several slabs of each: every block keeps
// its own bytes, and a block given back and taken again comes zero-filled.
TEST_F(KernelOps, MemoryBlocksOfAllSizesAreDistinctAndReusedZeroFilled) {
    std::vector<std::pair<unsigned char*, std::size_t>> blocks;
    for (std::size_t i = 0; i < 14000; ++i) {
        // Cycles through the classes (16 to 2048 bytes) and a size above them.
        const std::size_t bytes = (std::size_t{16} << (i % 9)) - (i % 5) * 3;
        auto* b = static_cast<unsigned char*>(prim_prg_mem_alloc(bytes));
        ASSERT_NE(b, nullptr);
        std::memset(b, static_cast<int>(i & 0xff), bytes);
        blocks.emplace_back(b, bytes);
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        for (std::size_t k = 0; k < blocks[i].second; ++k) {
            ASSERT_EQ(blocks[i].first[k], i & 0xff) << "block " << i << " byte " << k;
        }
    }
    for (std::size_t i = 0; i < blocks.size(); i += 2) {
        prim_prg_mem_free(blocks[i].first);
    }
    for (std::size_t i = 0; i < blocks.size(); i += 2) {
        auto* b = static_cast<unsigned char*>(prim_prg_mem_alloc(blocks[i].second));
        for (std::size_t k = 0; k < blocks[i].second; ++k) {
            ASSERT_EQ(b[k], 0);
        }
        prim_prg_mem_free(b);
    }
    for (std::size_t i = 1; i < blocks.size(); i += 2) {
        prim_prg_mem_free(blocks[i].first);
    }
    EXPECT_TRUE(driver.kernel_reports().empty());
    // A size the header cannot be added to is refused, not wrapped around to a small block.
    EXPECT_EQ(prim_prg_mem_alloc(static_cast<std::size_t>(-8)), nullptr);
}

TEST_F(KernelOps, RollbackCutsBackStatisticsWritesAndEndLinesMadeSinceTheCheckpoint) {
    const Stathandle kept = prim_stat_reg("Kept", OPC_STAT_INDEX_NONE, OPC_STAT_LOCAL);
    prim_stat_write(kept, 1.0);
    driver.checkpoint();
    // The simulation attributes are fixed from the checkpoint on.
    EXPECT_THROW(driver.set_sim_attr("MG debug information", std::int64_t{0}), std::logic_error);
    for (int round = 0; round < 2; ++round) {
        driver.make_current(proc);
        const Stathandle later = prim_stat_reg("Later", OPC_STAT_INDEX_NONE, OPC_STAT_LOCAL);
        prim_stat_write(kept, 2.0);
        prim_stat_write(later, 3.0);
        prim_sim_end("gone", nullptr, nullptr, nullptr);
        ASSERT_EQ(driver.stat_writes(proc).size(), 3u);
        ASSERT_EQ(driver.end_lines().size(), 1u);
        driver.rollback();
        ASSERT_EQ(driver.stat_writes(proc).size(), 1u);
        EXPECT_EQ(driver.stat_writes(proc)[0].value, 1.0);
        EXPECT_TRUE(driver.end_lines().empty());
        EXPECT_FALSE(driver.ended());
        // The statistic registered since is gone: a write through its handle is ignored.
        driver.make_current(proc);
        prim_stat_write(later, 4.0);
        EXPECT_EQ(driver.stat_writes(proc).size(), 1u);
    }
}

TEST_F(KernelOps, StatisticsAreKeptPerProcessAndSimEndLinesInOrder) {
    const Stathandle h =
        prim_stat_reg("RTP Traffic Packet Tx", OPC_STAT_INDEX_NONE, OPC_STAT_LOCAL);
    EXPECT_EQ(prim_stat_reg("RTP Traffic Packet Tx", -1, 0).index, h.index);
    prim_stat_write(h, 1.0);
    prim_stat_write(h, 2.0);
    prim_stat_write(Stathandle{}, 9.0);  // an unregistered handle is ignored
    ASSERT_EQ(driver.stat_writes(proc).size(), 2u);
    EXPECT_EQ(driver.stat_writes(proc)[1].statistic, "RTP Traffic Packet Tx");
    EXPECT_EQ(driver.stat_writes(proc)[1].value, 2.0);

    EXPECT_FALSE(driver.ended());
    prim_sim_end("Error in MG process model:", "first", nullptr, "not reached");
    prim_sim_end("second", "third", "fourth");
    EXPECT_TRUE(driver.ended());
    EXPECT_EQ(driver.end_lines(), (std::vector<std::string>{"Error in MG process model:", "first",
                                                            "second", "third", "fourth"}));
}

TEST_F(KernelOps, MisusedPacketsAreRefusedNotCorrupted) {
    Packet* outer = prim_pk_create_fmt("megaco_pkt_v0");
    Packet* inner = prim_pk_create(8);
    ASSERT_EQ(prim_pk_nfd_set(outer, "data", inner), OPC_COMPCODE_SUCCESS);
    Packet* other = prim_pk_create_fmt("megaco_pkt_v0");
    EXPECT_EQ(prim_pk_nfd_set(other, "data", inner), OPC_COMPCODE_FAILURE);  // nested already
    prim_pk_send(inner, 0);  // not the caller's: refused, nothing sent
    EXPECT_TRUE(driver.take_sent(proc).empty());
    int dest = 0;
    EXPECT_EQ(prim_pk_nfd_set(other, "dest_address", 5), OPC_COMPCODE_SUCCESS);
    prim_pk_destroy(other);
    prim_pk_destroy(other);  // twice
    // A destroyed packet's fields are neither read nor written, by a call site that knows the
    // name as well as by the call.
    EXPECT_EQ(prim_pk_nfd_set(other, "dest_address", 6), OPC_COMPCODE_FAILURE);
    EXPECT_EQ(prim_pk_nfd_get(other, "dest_address", &dest), OPC_COMPCODE_FAILURE);
    EXPECT_EQ(dest, 0);
    prim_pk_send(outer, 1);
    prim_pk_destroy(outer);  // the kernel's now
    std::vector<kv::SentPacket> sent = driver.take_sent(proc);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size_bits, 32 + 8);
    EXPECT_EQ(driver.kernel_reports().size(), 4u);
}

// A sent packet's fields come by the names its format declares: every set integer and double
// field, the same for the packet inside it, and the text its structure field's record points
// to. A field left unset is absent and reads as 0 (or "").
TEST_F(KernelOps, SentPacketGivesEverySetFieldByItsName) {
    Packet* outer = prim_pk_create_fmt("megaco_pkt_v0");
    Packet* rtp = prim_pk_create_fmt("rtp_pkt_fmt");
    ASSERT_EQ(prim_pk_nfd_set(outer, "dest_address", 167772162), OPC_COMPCODE_SUCCESS);
    ASSERT_EQ(prim_pk_nfd_set(rtp, "sequence_number", 9), OPC_COMPCODE_SUCCESS);
    ASSERT_EQ(prim_pk_nfd_set(rtp, "time_stamp", 1.25), OPC_COMPCODE_SUCCESS);
    char text[] = "voice";
    Rec rec{text, 5};
    frees = 0;
    ASSERT_EQ(prim_pk_nfd_set(rtp, "payload_data", &rec, prim_prg_mem_copy_create, counting_free,
                              sizeof rec),
              OPC_COMPCODE_SUCCESS);
    ASSERT_EQ(prim_pk_nfd_set(outer, "data", rtp), OPC_COMPCODE_SUCCESS);
    prim_pk_send(outer, 0);
    std::vector<kv::SentPacket> sent = driver.take_sent(proc);
    ASSERT_EQ(sent.size(), 1u);
    const kv::SentPacket& p = sent[0];
    EXPECT_EQ(p.fields, (kv::SentPacket::FieldValues{{"dest_address", 167772162.0}}));
    EXPECT_EQ(p.inner_fields,
              (kv::SentPacket::FieldValues{{"sequence_number", 9.0}, {"time_stamp", 1.25}}));
    EXPECT_EQ(p.inner_texts, (kv::SentPacket::FieldTexts{{"payload_data", "voice"}}));
    EXPECT_EQ(p.field("dest_address"), 167772162.0);
    EXPECT_EQ(p.field("data"), 0.0);  // a packet field holds no value
    EXPECT_EQ(p.inner_field("sequence_number"), 9.0);
    EXPECT_EQ(p.inner_field("version"), 0.0);  // unset
    EXPECT_EQ(p.inner_text("payload_data"), "voice");
    EXPECT_EQ(p.inner_text("time_stamp"), "");
    sent.clear();
    EXPECT_EQ(frees, 1);  // the record went with the packet
}

TEST(Driver, SentPacketsMayOutliveTheirDriver) {
    std::vector<kv::SentPacket> kept;
    {
        kv::Driver driver;
        const int p = driver.create(kIdle);
        driver.make_current(p);
        prim_pk_send(prim_pk_create(8), 0);
        kept = driver.take_sent(p);
    }
    ASSERT_EQ(kept.size(), 1u);
    kept.clear();  // must not touch the released pool
}

TEST_F(KernelOps, WallClockCanBePinned) {
    driver.pin_wall_clock(1292000000);
    EXPECT_EQ(prim_wall_clock(), 1292000000);
}

TEST_F(KernelOps, ArrivedPacketNotTakenIsDestroyedAfterItsInvocation) {
    Packet* pk = prim_pk_create(8);
    driver.deliver(proc, 2, pk, 1.0);  // the idle model takes nothing
    EXPECT_EQ(driver.unread_packets(), 1u);
}

TEST_F(KernelOps, DriverRefusesInterruptsGoingBackInTime) {
    driver.regular(proc, 1.0);
    EXPECT_THROW(driver.regular(proc, 0.5), std::logic_error);
}

}  // namespace
