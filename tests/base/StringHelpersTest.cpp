#include "base/StringHelpers.h"
#include "base/Time.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(ParseNumber, ThirtyTwoBit)
{
    struct Case {
        const char* text;
        int base;
        std::optional<std::uint32_t> value;
    };
    const Case cases[] = {
        {"0x017c0000", 16, 0x017C0000u}, {"017C0000", 16, 0x017C0000u}, {"0x", 16, std::nullopt},
        {"-0x10", 16, std::nullopt},     {" 42", 10, 42u},               {"42 ", 10, std::nullopt},
        {"+42", 10, std::nullopt},       {"4294967295", 10, 4294967295u}, {"4294967296", 10, std::nullopt},
        {"0x10", 10, std::nullopt},      {"010", 0, 8u},                 {"0x10", 0, 16u},
        {"10", 0, 10u},                  {"0", 0, 0u},                   {"", 10, std::nullopt},
        {"  ", 10, std::nullopt},        {"-5", 10, std::nullopt},       {"08", 0, std::nullopt},
        {"0XfF", 0, 255u},               {"\t7", 10, 7u},                {"ffffffff", 16, 0xFFFFFFFFu},
        {"100000000", 16, std::nullopt},
    };
    for (const Case& c : cases) {
        std::uint32_t result = 0xDEADBEEF;
        const bool ok = parseNumber(result, c.text, c.base);
        EXPECT_EQ(ok, c.value.has_value()) << '"' << c.text << "\" base " << c.base;
        EXPECT_EQ(result, c.value.value_or(0xDEADBEEF)) << '"' << c.text << "\" base " << c.base;
    }
}

TEST(ParseNumber, EightBitAndViews)
{
    std::uint8_t small = 7;
    EXPECT_TRUE(parseNumber(small, "255", 10));
    EXPECT_EQ(small, 255);
    EXPECT_FALSE(parseNumber(small, "256", 10));
    EXPECT_EQ(small, 255);
    // The view ends the digits, whatever follows in memory.
    std::uint32_t value = 0;
    EXPECT_TRUE(parseNumber(value, std::string_view("1234xyz", 4), 10));
    EXPECT_EQ(value, 1234u);
}

TEST(TextHelpers, TrimUpperHex)
{
    std::string s = " \ty\r\n";
    trim(s);
    EXPECT_EQ(s, "y");
    s = "\r\n";
    trim(s);
    EXPECT_EQ(s, "");
    s = "a b";
    trim(s);
    EXPECT_EQ(s, "a b");
    EXPECT_EQ(toUpper("com3x"), "COM3X");
    const unsigned char bytes[] = {0x00, 0xAB, 0x10};
    EXPECT_EQ(toHex(bytes, 3), "00ab10");
    EXPECT_EQ(toHex(bytes, 0), "");
}

TEST(TextHelpers, FormatBeyondTheLocalBuffer)
{
    const std::string big(10000, 'x');
    EXPECT_EQ(format("<%s>", big.c_str()), "<" + big + ">");
    const std::string exact(4095, 'y');
    EXPECT_EQ(format("%s", exact.c_str()), exact);
    std::string text = "a";
    appendFormat(text, "%d-%s", 5, big.c_str());
    EXPECT_EQ(text, "a5-" + big);
}

std::vector<std::string> fields(std::string_view text, std::string_view delimiter, unsigned flags)
{
    SplitText split{text, delimiter, flags};
    std::vector<std::string> out;
    for (auto pos = split.first(); !pos.done(); pos = split.next(pos))
        out.emplace_back(split.field(pos));
    return out;
}

TEST(SplitTextTest, FieldsAsTable)
{
    using V = std::vector<std::string>;
    struct Case {
        const char* text;
        const char* delimiter;
        unsigned flags;
        V expected;
    };
    const unsigned keep = SplitText::kKeepEmpty;
    const unsigned whole = SplitText::kWholeDelimiter;
    const Case cases[] = {
        {"a,b", ",", 0, {"a", "b"}},
        {"a,,b", ",", 0, {"a", "b"}},
        {"a,,b", ",", keep, {"a", "", "b"}},
        {"a,", ",", 0, {"a"}},
        {"a,", ",", keep, {"a", ""}},
        {"", ",", 0, {}},
        {"", ",", keep, {""}},
        {",a", ",", keep, {"", "a"}},
        {"0x00080000@0x00000000(tiboot3)", "@()", 0, {"0x00080000", "0x00000000", "tiboot3"}},
        {"0x00080000@0x00000000(tiboot3)", "@()", keep, {"0x00080000", "0x00000000", "tiboot3", ""}},
        {"a::b:c", "::", whole, {"a", "b:c"}},
        {"a::b:c", "::", 0, {"a", "b", "c"}},
        {"abc", "", 0, {"abc"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fields(c.text, c.delimiter, c.flags), c.expected) << '"' << c.text << "\" / \"" << c.delimiter << '"';
}

TEST(SplitTextTest, ScanFields)
{
    std::string a, b, c;
    EXPECT_EQ(scanFields(SplitText{"x@y(z)", "@()", 0}, &a, &b, &c), 3);
    EXPECT_EQ(a + b + c, "xyz");
    std::uint32_t n1 = 0, n2 = 0;
    EXPECT_EQ(scanFields(SplitText{"12,34", ",", 0}, &n1, &n2), 2);
    EXPECT_EQ(n1, 12u);
    EXPECT_EQ(n2, 34u);
    EXPECT_EQ(scanFields(SplitText{"12,x4", ",", 0}, &n1, &n2), 1);
    EXPECT_EQ(scanFields(SplitText{"y,4", ",", 0}, &n1, &n2), 0);
}

TEST(TimeTest, MonotonicClockAdvances)
{
    const auto a = monotonicNanoseconds();
    const auto b = monotonicNanoseconds();
    EXPECT_GT(a, 0u);
    EXPECT_GE(b, a);
}

}  // namespace
