// The packet formats a plug-in declares: what the kernel reads of them, what it refuses, and how
// observers look them up.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "frame/format_declaration.h"
#include "kernel/packet.h"
#include "kernel/plugin.h"
#include "kernel/run_observer.h"

namespace {

// One field of each kind that matters to the table: a plain value, a nested packet at index 1 and
// a structure at index 2. The sizes add up to 16 + 0 + 40 = 56 bits.
constexpr PkFieldDecl kCarrier[] = {{"to", PK_FIELD_INTEGER, 16}, {"inner", PK_FIELD_PACKET, 0},
                                    {"note", PK_FIELD_STRUCT, 40}};
constexpr PkFieldDecl kSample[] = {{"n", PK_FIELD_INTEGER, 8}, {"x", PK_FIELD_DOUBLE, 64}};
// The last member is the field count and must match the array's length.
constexpr PkFormatDecl kCarrierFormat{"carrier", kCarrier, 3};
constexpr PkFormatDecl kSampleFormat{"sample", kSample, 2};

TEST(Formats, TheDeclaredListGivesIdsSizesAndThePacketField) {
    // The list carries no length; the null pointer ends it.
    const PkFormatDecl* const list[] = {&kCarrierFormat, &kSampleFormat, nullptr};
    kv::detail::FormatTable table;
    EXPECT_EQ(table.size(), 0u);
    // The name slot after the last possible format id belongs to unformatted packets, so it reads
    // NONE even before a list is loaded.
    EXPECT_EQ(std::string(table.names()[kv::detail::kMaxFormats].text), "NONE");
    table.load(list);
    ASSERT_EQ(table.size(), 2u);
    const kv::detail::PacketFormat* carrier = table.find("carrier");
    ASSERT_NE(carrier, nullptr);
    // Ids follow the position in the list, from 0.
    EXPECT_EQ(carrier->id, 0);
    EXPECT_EQ(carrier->declared_bits, 56);  // the packet field declares nothing of its own
    EXPECT_EQ(carrier->packet_field, 1);
    // Bit k stands for field k: bits 1 and 2 are set for "inner" and "note", while the integer
    // "to" owns nothing.
    EXPECT_EQ(carrier->owning_fields, 0b110u);
    EXPECT_EQ(table.find("sample")->id, 1);
    EXPECT_EQ(table.find("sample")->packet_field, -1);
    EXPECT_EQ(table.find("NONE"), nullptr);
    EXPECT_EQ(std::string(table.names()[1].text), "sample");
    // packet_fields() and owning_fields() are indexed by id + 1, since entry 0 is for unformatted
    // packets. Carrier (id 0) is at 1 and sample (id 1) at 2, whereas names() above takes the id
    // itself.
    EXPECT_EQ(table.packet_fields()[0], -1);  // unformatted
    EXPECT_EQ(table.packet_fields()[1], 1);
    EXPECT_EQ(table.owning_fields()[2], 0u);

    // The observers' view answers -1 for an unknown format or field. It also accepts -1 as a
    // format id, so the result of a failed id() can be passed on to field() or name().
    const kv::PacketFormats formats(table);
    EXPECT_EQ(formats.id("sample"), 1);
    EXPECT_EQ(formats.id("other"), -1);
    EXPECT_EQ(formats.field(0, "note"), 2);
    EXPECT_EQ(formats.field(1, "note"), -1);
    EXPECT_EQ(formats.field(-1, "n"), -1);
    EXPECT_EQ(formats.name(0), "carrier");
    EXPECT_EQ(formats.name(-1), "NONE");
}

TEST(Formats, AListThatBreaksARuleIsRefusedAndChangesNothing) {
    // Each of these declarations breaks a single rule, so that the message can be tied to it.
    constexpr PkFieldDecl kTwoPackets[] = {{"a", PK_FIELD_PACKET, 0}, {"b", PK_FIELD_PACKET, 0}};
    constexpr PkFieldDecl kTwice[] = {{"a", PK_FIELD_INTEGER, 1}, {"a", PK_FIELD_DOUBLE, 1}};
    constexpr PkFieldDecl kNegative[] = {{"a", PK_FIELD_INTEGER, -1}};
    constexpr PkFieldDecl kUnnamed[] = {{nullptr, PK_FIELD_INTEGER, 1}};
    // Seven fields, one more than a format may have.
    constexpr PkFieldDecl kSeven[] = {{"a", PK_FIELD_INTEGER, 1}, {"b", PK_FIELD_INTEGER, 1},
                                      {"c", PK_FIELD_INTEGER, 1}, {"d", PK_FIELD_INTEGER, 1},
                                      {"e", PK_FIELD_INTEGER, 1}, {"f", PK_FIELD_INTEGER, 1},
                                      {"g", PK_FIELD_INTEGER, 1}};
    const PkFormatDecl two_packets{"p", kTwoPackets, 2};
    const PkFormatDecl twice{"p", kTwice, 2};
    const PkFormatDecl negative{"p", kNegative, 1};
    const PkFormatDecl unnamed_field{"p", kUnnamed, 1};
    const PkFormatDecl seven{"p", kSeven, 7};
    const PkFormatDecl unnamed{nullptr, kSample, 2};
    static const char* const kNames[] = {"f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7"};
    std::vector<PkFormatDecl> eight;
    for (const char* name : kNames) eight.push_back(PkFormatDecl{name, kSample, 2});
    std::vector<const PkFormatDecl*> many;
    // The pointers are taken only once `eight` is full, because a later push_back could move its
    // elements and leave them dangling.
    for (const PkFormatDecl& f : eight) many.push_back(&f);
    many.push_back(nullptr);
    struct Case {
        std::vector<const PkFormatDecl*> list;
        std::string says;
    };
    const Case cases[] = {
        {{&two_packets, nullptr}, "at most one packet field"},
        {{&twice, nullptr}, "field \"a\" is declared twice"},
        {{&negative, nullptr}, "negative size"},
        {{&unnamed_field, nullptr}, "field 0 has no name"},
        {{&seven, nullptr}, "0 to 6 fields, not 7"},
        {{&unnamed, nullptr}, "format 0 has no name"},
        {{&kSampleFormat, &kSampleFormat, nullptr}, "format \"sample\" is declared twice"},
        {many, "more than 7 packet formats"},
    };
    // Every case gets its own table, loaded first with a good list so that there is something a
    // refused load could damage.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        kv::detail::FormatTable table;
        const PkFormatDecl* const good[] = {&kCarrierFormat, nullptr};
        table.load(good);
        try {
            table.load(c.list.data());
            // This records a failure without leaving the test, so the checks below and the
            // remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        // A refused load must leave no partial result. In the case that lists sample twice, the
        // first entry is valid by itself, yet the table must still hold carrier alone.
        EXPECT_EQ(table.size(), 1u);
        EXPECT_NE(table.find("carrier"), nullptr);
    }
}

TEST(Formats, ThePluginDeclaresTheMessageAndVoicePackets) {
    // This reads the built plug-in library, so it must exist before the test runs. Being declared
    // before the table, the plug-in is also destroyed after it.
    const kv::detail::Plugin plugin(KV_BINARY_DIR "/libkestrelvox.so");
    kv::detail::FormatTable table;
    table.load(plugin.formats());
    ASSERT_EQ(table.size(), 2u);
    const kv::detail::PacketFormat* message = table.find("megaco_pkt_v0");
    const kv::detail::PacketFormat* voice = table.find("rtp_pkt_fmt");
    ASSERT_NE(message, nullptr);
    ASSERT_NE(voice, nullptr);
    // Only dest_address counts here; the nested "data" packet adds its size when a packet is
    // actually carried.
    EXPECT_EQ(message->declared_bits, 32);
    EXPECT_EQ(message->fields[message->packet_field].name, "data");
    // The declared field sizes add up to 1369 bits.
    EXPECT_EQ(voice->declared_bits, 2 + 16 + 7 + 32 + 32 + 1280);
}

}  // namespace
