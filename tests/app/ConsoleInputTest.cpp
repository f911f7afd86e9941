#include "app/ConsoleInput.h"

#include <gtest/gtest.h>

namespace {

TEST(ConsoleInput, FileNameLosesOnePairOfSurroundingQuotes)
{
    struct Case {
        const char* typed;
        const char* name;
    };
    const Case cases[] = {
        {"'/home/tech/fw 4.4.bin'", "/home/tech/fw 4.4.bin"},
        {"\"C:\\Users\\tech\\fw 4.4.bin\"", "C:\\Users\\tech\\fw 4.4.bin"},
        {"fw.bin", "fw.bin"},
        {"\"\"", ""},
        {"''", ""},
        {"'", "'"},
        {"\"", "\""},
        {"'fw.bin\"", "'fw.bin\""},        // not a pair
        {"\"fw.bin'", "\"fw.bin'"},
        {"'it's.bin'", "'it's.bin'"},      // more than one pair: left as typed
        {"\"a\" \"b\"", "\"a\" \"b\""},
        {"'fw.bin", "'fw.bin"},
        {"fw.bin'", "fw.bin'"},
        {"''fw.bin''", "''fw.bin''"},
        {"\"'fw.bin'\"", "'fw.bin'"},      // only the outer pair goes
    };
    for (const Case& c : cases)
        EXPECT_EQ(unquoteFileName(c.typed), c.name) << c.typed;
}

}  // namespace
