#pragma once

#include <juce_core/juce_core.h>

namespace quorvin
{

/** The value of `key` when `object` is an object that has it (even null), else `fallback`. */
juce::var readOption (const juce::var& object, const juce::Identifier& key, const juce::var& fallback = {});

/** A command value as a number, converted the way JSON values convert (text gives its leading
    number, true 1, null, objects and arrays 0). A value that is not finite ("nan" or "inf"
    texts parse as such) gives `fallback`. */
double toNumber (const juce::var& value, double fallback);

/** A command value as an integer within [low, high]: clamped as a number first, then truncated
    toward zero, so huge values land on a bound instead of overflowing. */
int toClampedInt (const juce::var& value, int low, int high, int fallback);

} // namespace quorvin
