#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <string>

namespace quorvin
{

/** A command line as JUCE's JSON parser may safely read it.

    The parser reads text one code point at a time, leniently: stray UTF-8 bytes and overlong
    forms decode to plain ASCII characters (a lone 0xA2 is a double quote, 0xC1 0x9B a bracket).
    The line is first written out again as those code points in standard UTF-8, so that what is
    checked here is what the parser will see.

    The parser recurses once per nesting level, and it reads the digits of a number's integer
    part, and of its exponent, into fixed-size integers that overflow on long digit runs. A
    number whose integer part or exponent does not fit those is written anew with the same value
    (an infinite one as 1e999, which the parser reads as infinity, as it would the original);
    every integer that fits a signed 64-bit integer stays as written, so it keeps its exact
    value. A line whose brackets nest too deeply gives nothing.
*/
std::optional<std::string> screenForJsonParser (const juce::String& line);

/** The text with every number that has more digits than JUCE's number reader holds written
    anew with the same value, so that juce::String::getDoubleValue reads its leading number
    without overflowing. */
juce::String withLongNumbersShortened (const juce::String& text);

} // namespace quorvin
