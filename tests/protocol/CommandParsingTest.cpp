#include "protocol/CommandDispatcher.h"
#include "protocol/CommandValues.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace quorvin
{
namespace
{
std::string repeated (const std::string& piece, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

// Numbers with more digits than JUCE's parser adds up in its integers keep their value.
TEST (CommandParsing, LongNumbersKeepTheirValue)
{
    struct Case { std::string number; double value; };
    const Case cases[] = {
        { "18446744073709551616", 18446744073709551616.0 },
        { "-99999999999999999999", -1.0e20 },
        { "12345678901234567890.5e3", 1.2345678901234567890e22 },
        { "000000000000000000000042", 42.0 },
        { "123456789012345678", 123456789012345678.0 },
        // Exponents whose digits would wrap around to 1 in 32 bits.
        { "1e4294967297", HUGE_VAL },
        { "2.5e-4294967297", 0.0 },
        { "-1E+00000000000000000003", -1000.0 },
        // Stray UTF-8 continuation bytes read as digits ("10" and seventeen 0xB8 read as 10888...).
        { "10" + repeated ("\xb8", 17), 1.0888888888888888888e18 },
    };

    for (const auto& c : cases)
    {
        const auto command = parseCommand (R"({"action":"seek","value":)" + c.number + "}");
        ASSERT_TRUE (command.isObject()) << c.number;
        EXPECT_EQ (static_cast<double> (command["value"]), c.value) << c.number;
    }

    EXPECT_EQ (parseCommand (R"({"value":"123456789012345678901234"})")["value"].toString(), "123456789012345678901234");
}

// A numeric "requestId" is echoed as text: an integer that fits 64 bits must keep every digit,
// and only the first one beyond that range is read as a double.
TEST (CommandParsing, IntegersThatFitSixtyFourBitsStayExact)
{
    struct Case { std::string number; const char* echoed; };
    const Case cases[] = {
        { "1234567890123456789", "1234567890123456789" },
        { "9223372036854775807", "9223372036854775807" },
        { "-9223372036854775807", "-9223372036854775807" },
        { "0009223372036854775807", "9223372036854775807" },
    };

    for (const auto& c : cases)
    {
        const auto command = parseCommand (R"({"requestId":)" + c.number + "}");
        EXPECT_TRUE (command["requestId"].isInt64()) << c.number;
        EXPECT_EQ (readMember (command, "requestId").toString(), c.echoed) << c.number;
    }

    const auto beyond = parseCommand (R"({"requestId":9223372036854775808})")["requestId"];
    EXPECT_TRUE (beyond.isDouble());
    EXPECT_EQ (static_cast<double> (beyond), 9223372036854775808.0);
}

// The parser recurses per level: a line nested deeper than 256 levels is no command, however
// its brackets are written, while one just within the limit still is.
TEST (CommandParsing, DeepNestingIsNoCommandWhateverHidesIt)
{
    const auto prefix = std::string (R"({"action":"input-configure","options":{"chordJobs":)");
    const auto deep = [] (const std::string& opening) { return repeated (opening, 200000); };

    const std::string tooDeep[] = {
        prefix + deep ("["),
        prefix + "['\"'," + deep ("["),          // a double quote inside a single-quoted string
        prefix + "[\"\xa2," + deep ("["),        // a stray byte that the parser reads as a quote
        prefix + deep ("\xc1\x9b"),              // an overlong bracket
    };

    for (const auto& line : tooDeep)
        EXPECT_FALSE (parseCommand (line).isObject()) << line.substr (0, 80);

    EXPECT_TRUE (parseCommand (prefix + repeated ("[", 250) + repeated ("]", 250) + "}}").isObject());
}

TEST (ReadMember, TakesTheMemberEvenWhenNullOtherwiseTheFallback)
{
    const auto command = juce::JSON::parse (R"({"value": null, "text": "12.5"})");
    EXPECT_TRUE (readMember (command, "value", 3).isVoid());
    EXPECT_EQ (static_cast<double> (readMember (command, "text", 0)), 12.5);
    EXPECT_EQ (static_cast<int> (readMember (command, "missing", 7)), 7);
    EXPECT_EQ (static_cast<int> (readMember (juce::var ("not an object"), "value", 9)), 9);
}
} // namespace
} // namespace quorvin
