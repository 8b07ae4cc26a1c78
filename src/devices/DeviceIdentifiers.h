#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

namespace quorvin
{

/** A device type (audio driver) and the name of one of its devices. It names a usable device
    only when both are set. */
struct DeviceChoice
{
    juce::AudioIODeviceType* type = nullptr;
    juce::String deviceName;

    bool isUsable() const noexcept { return type != nullptr && deviceName.isNotEmpty(); }
};

/** The front-end's device identifier: the type name, "::", then the device name. */
juce::String makeDeviceId (const juce::String& typeName, const juce::String& deviceName);

/** Splits an identifier at its first "::"; without one, it is all device name. */
struct DeviceIdParts
{
    juce::String typeName;
    juce::String deviceName;
};
DeviceIdParts splitDeviceId (const juce::String& identifier);

/** Looks an identifier up among the manager's device types, for input or for output.

    An empty device name means the default device of the preferred type (the current type when
    `preferredType` is null). A name without a type is tried on the preferred type first, then on
    every other type in the manager's order; a name with a type only on types of that exact name.
    Names match exactly, letter case included. A failed look-up gives the preferred type (or
    null) with an empty name.
*/
DeviceChoice resolveDevice (juce::AudioDeviceManager& manager, const juce::String& identifier, bool forInput,
                            juce::AudioIODeviceType* preferredType);

/** Chooses the output that pairs with an input: always a device of the input's own type (the
    input device itself when the type shares one device for both directions). */
DeviceChoice resolveOutputFor (juce::AudioDeviceManager& manager, const juce::String& outputIdentifier,
                               const DeviceChoice& input);

} // namespace quorvin
