// The byte checks made before the TOML parser sees a scenario: key nesting and UTF-8.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scenario/input_checks.h"

namespace {

// Joins copies of part with dots, so chain(3) gives "a.a.a". The loop starts at 1 because out
// already holds the first part, so asking for 0 parts still yields one.
std::string chain(std::size_t parts, const std::string& part = "a") {
    std::string out = part;
    for (std::size_t i = 1; i < parts; ++i) out += "." + part;
    return out;
}

TEST(KeyNesting, ChainsOfKeyPartsAreCountedOutsideStringsAndComments) {
    const std::size_t max = kv::kMaxKeyParts;
    struct Case {
        const char* what;
        std::string text;
        int line;  // 0: within the bound
    };
    const std::vector<Case> cases = {
        {"the bound itself", chain(max) + " = 1\n", 0},
        {"one part more", "x = 1\n" + chain(max + 1) + " = 1\n", 2},
        {"a table header", "[" + chain(max + 1) + "]\n", 1},
        {"an array-of-tables header", "[[" + chain(max + 1) + "]]\n", 1},
        {"blanks around the dots", "a" + std::string(max, ' ') + [&] {
             // The leading "a" is one part and each ". a " adds another, so max rounds give max +
             // 1 parts, just over the bound.
             std::string dots;
             for (std::size_t i = 0; i < max; ++i) dots += ". a ";
             return dots;
         }() + "= 1\n", 1},
        {"quoted parts", chain(max + 1, "\"q.q\"") + " = 1\n", 1},
        {"literal quoted parts", chain(max + 1, "'q'") + " = 1\n", 1},
        {"an inline table in a value", "x = { " + chain(max + 1) + " = 1 }\n", 1},
        {"dots in a basic string", "x = \"" + chain(200) + "\"\n", 0},
        {"dots in a literal string", "x = '" + chain(200) + "'\n", 0},
        {"dots in a multi-line string", "x = \"\"\"\n" + chain(200) + "\n\"\"\"\ny." + chain(3) + " = 1\n", 0},
        {"dots in a comment", "# " + chain(200) + "\n", 0},
        {"floats in an array", "x = [" + chain(200, "1") + "]\n", 1},
        {"floats apart", "x = [1.5, 2.5, 3.5, 4.5]\n", 0},
        {"the line after a multi-line string", "x = '''\n\n'''\n" + chain(max + 1) + " = 1\n", 4},
        {"an escaped quote does not end a string", "x = \"a\\\"" + chain(200) + "\"\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(kv::overly_nested_key_line(c.text), c.line);
    }
}

TEST(Utf8Place, TheFirstBadByteIsFoundByLineAndCharacterColumn) {
    struct Case {
        std::string text;
        int line;  // 0: valid throughout
        int column;
    };
    const std::vector<Case> cases = {
        {"plain\nascii\n", 0, 0},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x9e\n", 0, 0},
        {"a\n\xc3\xa9\xff\n", 2, 2},              // after one two-byte character
        {"x = \"gw-b\xe9\"\n", 1, 10},            // Latin-1, not UTF-8
        {"\xc0\xaf", 1, 1},                       // overlong '/'
        {"\xed\xa0\x80", 1, 1},                   // a surrogate
        {"\xf4\x90\x80\x80", 1, 1},               // past U+10FFFF
        {"ok\xe2\x82", 1, 3},                     // cut at the end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto place = kv::first_invalid_utf8_place(c.text);
        if (c.line == 0) {
            EXPECT_FALSE(place);
        } else {
            // This must be fatal, because the next lines dereference place and an empty result has
            // no line or column to read.
            ASSERT_TRUE(place);
            EXPECT_EQ(place->line, c.line);
            EXPECT_EQ(place->column, c.column);
        }
    }
}

}  // namespace
