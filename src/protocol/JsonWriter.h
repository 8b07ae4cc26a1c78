#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace quorvin
{

/** Serialises a value as compact JSON on one line.

    Object members keep their insertion order. The output is always valid JSON in valid UTF-8:
    every control character is escaped, text that is not valid UTF-8 is repaired with U+FFFD,
    numbers carry at most 15 decimal places, and values JSON cannot hold (NaN, infinities,
    methods, binary blobs) are written as null.
*/
std::string toJsonLine (const juce::var& value);

} // namespace quorvin
