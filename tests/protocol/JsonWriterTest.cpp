/*
 * Turns juce::var values into text with toJsonLine and either compares that text exactly or parses
 * it back with JUCE. Exact comparison pins down member order, escapes and number format, while
 * parsing back covers malformed text and nested objects. The string and number tables each feed
 * one parameterised test.
 */
#include "protocol/JsonWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvin
{
namespace
{
// Members are added in list order, which the order test relies on; a repeated name would overwrite
// the earlier value.
juce::var object (std::initializer_list<std::pair<const char*, juce::var>> members)
{
    auto* o = new juce::DynamicObject();
    for (const auto& [name, value] : members)
        o->setProperty (name, value);
    // The var takes shared ownership of the object, which is deleted with the last var that refers
    // to it.
    return juce::var (o);
}

TEST (JsonWriter, KeepsMemberOrderAndWritesOneLine)
{
    const auto event = object ({ { "sessionId", "s1" }, { "type", "state" }, { "playing", true }, { "list", juce::Array<juce::var> { 1, "two", juce::var() } } });
    EXPECT_EQ (toJsonLine (event), R"({"sessionId":"s1","type":"state","playing":true,"list":[1,"two",null]})");
}

struct StringCase
{
    juce::String text;
    std::string json;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StringCase; failures then show the expected JSON.
void PrintTo (const StringCase& c, std::ostream* os) { *os << c.json; }

class JsonWriterStrings : public testing::TestWithParam<StringCase> {};

TEST_P (JsonWriterStrings, EscapesIntoValidJson)
{
    EXPECT_EQ (toJsonLine (GetParam().text), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P (Cases, JsonWriterStrings, testing::Values (
    StringCase { "plain", "\"plain\"" },
    StringCase { "quote \" and \\ slash", R"("quote \" and \\ slash")" },
    StringCase { "bell\a and nul-free control\x01", R"("bell\u0007 and nul-free control\u0001")" },
    StringCase { "line\nbreak\r\ttab", R"("line\nbreak\r\ttab")" },
    StringCase { juce::String::fromUTF8 ("caf\xc3\xa9 \xe2\x99\xaa"), "\"caf\xc3\xa9 \xe2\x99\xaa\"" },
    StringCase { juce::String::fromUTF8 ("\xf0\x9f\x8e\xb8"), "\"\xf0\x9f\x8e\xb8\"" }));

struct NumberCase
{
    juce::var value;
    std::string json;
};

void PrintTo (const NumberCase& c, std::ostream* os) { *os << c.json; }

class JsonWriterNumbers : public testing::TestWithParam<NumberCase> {};

TEST_P (JsonWriterNumbers, WritesAtMostFifteenDecimals)
{
    EXPECT_EQ (toJsonLine (GetParam().value), GetParam().json);
}

// Fifteen decimals cut 1/3 to fifteen threes and round 1.0e-20 to 0, yet 1.0e-7 is written out
// without an exponent. NaN and infinity become null because JSON has no number for them.
INSTANTIATE_TEST_SUITE_P (Cases, JsonWriterNumbers, testing::Values (
    NumberCase { 0, "0" },
    NumberCase { -7, "-7" },
    NumberCase { juce::int64 (1) << 40, "1099511627776" },
    NumberCase { 0.5, "0.5" },
    NumberCase { 440.0, "440" },
    NumberCase { 1.0 / 3.0, "0.333333333333333" },
    NumberCase { 1.0e-7, "0.0000001" },
    NumberCase { 1.0e-20, "0" },
    NumberCase { 1.5e300, "1.5e+300" },
    NumberCase { std::numeric_limits<double>::quiet_NaN(), "null" },
    NumberCase { std::numeric_limits<double>::infinity(), "null" }));

TEST (JsonWriter, InvalidUtf8BecomesReplacementCharacters)
{
    // A string built from malformed bytes must still serialise to valid UTF-8 JSON.
    const char bytes[] = { 'a', static_cast<char> (0xff), 'b', 0 };
    // The array gives the parser below a root it accepts, since it takes only an object or an
    // array.
    const auto json = toJsonLine (juce::Array<juce::var> { juce::String (juce::CharPointer_UTF8 (bytes)) });
    EXPECT_TRUE (juce::CharPointer_UTF8::isValidString (json.c_str(), static_cast<int> (json.size())));
    const auto parsed = juce::JSON::parse (juce::String::fromUTF8 (json.c_str()));
    ASSERT_TRUE (parsed.isArray());
    // Only the ends are checked, which leaves open how many characters stand for the bad byte.
    EXPECT_TRUE (parsed[0].toString().startsWith ("a"));
    EXPECT_TRUE (parsed[0].toString().endsWith ("b"));
}

TEST (JsonWriter, NestedEventsParseBack)
{
    const auto event = object ({ { "requestId", "r" }, { "type", "x" }, { "inner", object ({ { "a", 1.25 }, { "b", "\a" } }) } });
    const auto parsed = juce::JSON::parse (juce::String::fromUTF8 (toJsonLine (event).c_str()));
    ASSERT_TRUE (parsed.isObject());
    // 1.25 is exact in binary, so the round trip can be compared without a tolerance.
    EXPECT_EQ (static_cast<double> (parsed["inner"]["a"]), 1.25);
    EXPECT_EQ (parsed["inner"]["b"].toString(), "\a");
}
} // namespace
} // namespace quorvin
