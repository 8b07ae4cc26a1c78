/*
 * Converts loosely typed JSON values to numbers, flags and bounded integers, without keeping
 * state. Numbers in text pass through `withLongNumbersShortened` before JUCE reads them;
 * `toClampedInt` builds on `toNumber`, and `toFlag` on `leadingInteger`.
 */
#include "protocol/CommandValues.h"

#include "protocol/JsonScreening.h"

#include <cmath>

namespace quorvin
{

bool isJsonObject (const juce::var& value)
{
    return value.getDynamicObject() != nullptr;
}

juce::var readMember (const juce::var& object, const juce::Identifier& name, const juce::var& fallback)
{
    if (auto* members = object.getDynamicObject())
        if (members->hasProperty (name))
            return members->getProperty (name);

    return fallback;
}

double toNumber (const juce::var& value, double fallback)
{
    // Text without a number gives 0, not the fallback, which only replaces a result that is not
    // finite.
    const auto number = value.isString() ? withLongNumbersShortened (value.toString()).getDoubleValue()
                                         : static_cast<double> (value);
    return std::isfinite (number) ? number : fallback;
}

double leadingInteger (const juce::String& text)
{
    const auto start = text.getCharPointer().findEndOfWhitespace();
    auto end = start;

    if (*end == '-' || *end == '+')
        ++end;

    // Stops at the first non-digit: "-12.7" gives -12 and "1e5" gives 1.
    while (*end >= '0' && *end <= '9')
        ++end;

    return withLongNumbersShortened (juce::String (start, end)).getDoubleValue();
}

bool toFlag (const juce::var& value)
{
    // juce::var reads any object or array (isObject is true for both) as true; JSON values read as 0.
    if (value.isObject())
        return false;

    if (! value.isString())
        return static_cast<bool> (value);

    const auto text = value.toString().trim();
    // Only the integer part counts in text, so "0.5" is false although the number 0.5 is true.
    return leadingInteger (text) != 0.0 || text.equalsIgnoreCase ("true") || text.equalsIgnoreCase ("yes");
}

int toClampedInt (const juce::var& value, int low, int high, int fallback)
{
    // `toNumber` returns a finite number here, since the fallback is an int, so the clamp never
    // meets a NaN.
    const auto number = juce::jlimit (static_cast<double> (low), static_cast<double> (high),
                                      toNumber (value, static_cast<double> (fallback)));
    return static_cast<int> (std::trunc (number));
}

} // namespace quorvin
