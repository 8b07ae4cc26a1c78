#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

namespace quorvin
{

/** Enables every input channel of the open device, and every output channel too when
    `includeOutputs`, unless they already are. A set-up the device refuses is replaced by
    `fallback`; nothing is reported either way. */
void openAllChannels (juce::AudioDeviceManager& manager, const juce::AudioDeviceManager::AudioDeviceSetup& fallback,
                      bool includeOutputs);

/** Bits 0 to count - 1. */
juce::BigInteger firstChannels (int count);

/** The names as a JSON array of strings. */
juce::var toJsonArray (const juce::StringArray& names);

} // namespace quorvin
