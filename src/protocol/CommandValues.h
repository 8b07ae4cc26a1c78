#pragma once

#include <juce_core/juce_core.h>

namespace quorvin
{

/** True for a JSON object only: juce::var::isObject is true for arrays too. */
bool isJsonObject (const juce::var& value);

/** The member `name` of a JSON object (even when it is null); `fallback` when `object` is no
    object or has no such member. */
juce::var readMember (const juce::var& object, const juce::Identifier& name, const juce::var& fallback = {});

/** A command value as a number, converted the way JSON values convert (text gives its leading
    number, true 1, null, objects and arrays 0). A value that is not finite ("nan" or "inf"
    texts parse as such) gives `fallback`. */
double toNumber (const juce::var& value, double fallback);

/** The leading integer of a text (after white space, a sign and digits; 0 when there are
    none), as a number: a digit run of any length keeps its size (infinity beyond a double's
    range) instead of wrapping or saturating at 64 bits, so it converts and clamps like the same
    number written as a JSON number. */
double leadingInteger (const juce::String& text);

/** A command value as a flag, converted the way JSON values convert (a text is true when its
    leading integer is not 0, or when it reads "true" or "yes"; null, objects and arrays are
    false). */
bool toFlag (const juce::var& value);

/** A command value as an integer within [low, high]: clamped as a number first, then truncated
    toward zero, so huge values land on a bound instead of overflowing. */
int toClampedInt (const juce::var& value, int low, int high, int fallback);

} // namespace quorvin
