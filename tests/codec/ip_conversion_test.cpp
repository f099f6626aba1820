// The controller's address conversion: accepted shapes, rejected shapes and its trace lines.
#include <gtest/gtest.h>

#include <string>

#include "mgc/mgc_console.h"
#include "mgc/mgc_ip_address.h"

namespace {

// `value` holds the expected result as an unsigned bit pattern; rejected shapes expect 0.
struct Case {
    const char* text;
    bool accepted;
    unsigned value;
};

// The expected values keep the low byte of each part: 300 is 0x12C and leaves 0x2C, 256 leaves 0,
// -1 leaves 0xFF. An empty part counts as 0 unless it is the fourth, and a fifth part is ignored.
const Case kCases[] = {
    {"10.0.0.1", true, 0x0A000001u},
    {"192.168.0.1", true, 0xC0A80001u},
    {"1..2.3", true, 0x01000203u},
    {".1.2.3", true, 0x00010203u},
    {"1.2.3.4.5", true, 0x01020304u},
    {"256.1.1.1", true, 0x00010101u},
    {"1.300.1.1", true, 0x012C0101u},
    {"a.b.c.d", true, 0u},
    {" 10.+0.-1.4x", true, 0x0A00FF04u},  // parts read as atoi reads them
    {"1.2.3", false, 0u},
    {"1.2.3.", false, 0u},
    {"1.2..", false, 0u},
    {"", false, 0u},
    {"gateway", false, 0u},
    {"1234567890123456.1.1.1", false, 0u},  // a part of 16 characters
    {"1.2.3.1234567890123456", false, 0u},
    {"123456789012345.1.1.1", true, 0x79010101u},  // 15 characters still fit
};

TEST(ControllerAddressConversion, ConvertsByShapeAndRejectsOtherShapesWithZero) {
    for (const Case& c : kCases) {
        // Starts nonzero, so a rejected text passes only if the call itself writes 0.
        int value = 12345;
        EXPECT_EQ(ip_string_2_ip_int(c.text, &value), c.accepted) << c.text;
        EXPECT_EQ(static_cast<unsigned>(value), c.value) << c.text;
    }
    int value = 0;
    ASSERT_TRUE(ip_string_2_ip_int("192.168.0.1", &value));
    EXPECT_EQ(value, -1062731775);
}

TEST(ControllerAddressConversion, TracesEntryAlwaysAndExitOnlyAfterSuccess) {
    // `VERBOSE` is global, so it goes back to 0 once the output is captured.
    VERBOSE = 1;
    int value = 0;
    testing::internal::CaptureStdout();
    ip_string_2_ip_int("10.0.0.1", &value);
    ip_string_2_ip_int("1.2.3", &value);
    const std::string out = testing::internal::GetCapturedStdout();
    VERBOSE = 0;
    // The address prints in hex without padding, hence seven digits for 0x0A000001.
    EXPECT_EQ(out,
              "MGC: Into ip_string_2_ip_int().\n"
              "MGC: Convert 10.0.0.1 to Integer value.\n"
              "MGC: Out ip_string_2_ip_int().\n"
              "MGC: 10.0.0.1 -> 0xa000001\n"
              "MGC: Into ip_string_2_ip_int().\n"
              "MGC: Convert 1.2.3 to Integer value.\n");
}

}  // namespace
