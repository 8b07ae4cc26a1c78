/*
 * Turns the front-end's identifier strings into a device type and device name, and back, by asking
 * the JUCE device types what they list at that moment. A look-up rescans a type before reading its
 * names, so it sees current hardware but costs a scan per type tried. Output choice builds on the
 * same look-up and then holds the result to the input's type.
 */
#include "devices/DeviceIdentifiers.h"

namespace quorvin
{
namespace
{
constexpr const char* separator = "::";

DeviceChoice defaultDeviceOf (juce::AudioIODeviceType* type, bool forInput)
{
    if (type == nullptr)
        return {};

    type->scanForDevices();
    const auto names = type->getDeviceNames (forInput);
    const auto index = type->getDefaultDeviceIndex (forInput);

    if (juce::isPositiveAndBelow (index, names.size()))
        return { type, names[index] };

    // The type is kept even without a default device, so callers can tell "no device" from "no
    // type".
    return { type, {} };
}
} // namespace

juce::String makeDeviceId (const juce::String& typeName, const juce::String& deviceName)
{
    return typeName + separator + deviceName;
}

DeviceIdParts splitDeviceId (const juce::String& identifier)
{
    const auto at = identifier.indexOf (separator);

    if (at < 0)
        return { {}, identifier };

    // The 2 skips the separator: "ALSA::USB Audio" has it at index 4, giving "ALSA" and, from
    // index 6, "USB Audio".
    return { identifier.substring (0, at), identifier.substring (at + 2) };
}

DeviceChoice resolveDevice (juce::AudioDeviceManager& manager, const juce::String& identifier, bool forInput,
                            juce::AudioIODeviceType* preferredType)
{
    auto* preferred = preferredType != nullptr ? preferredType : manager.getCurrentDeviceTypeObject();
    const auto parts = splitDeviceId (identifier);

    // An identifier like "ALSA::" ends here too; its type name is not used, only the preferred
    // type counts.
    if (parts.deviceName.isEmpty())
        return defaultDeviceOf (preferred, forInput);

    juce::Array<juce::AudioIODeviceType*> candidates;

    if (parts.typeName.isEmpty() && preferred != nullptr)
        candidates.add (preferred);

    for (auto* type : manager.getAvailableDeviceTypes())
        if (type != nullptr && ! candidates.contains (type)
            && (parts.typeName.isEmpty() || type->getTypeName() == parts.typeName))
            candidates.add (type);

    for (auto* type : candidates)
    {
        type->scanForDevices();

        if (type->getDeviceNames (forInput).contains (parts.deviceName))
            return { type, parts.deviceName };
    }

    return { preferred, {} };
}

DeviceChoice resolveOutputFor (juce::AudioDeviceManager& manager, const juce::String& outputIdentifier,
                               const DeviceChoice& input)
{
    if (input.type == nullptr)
        return {};

    if (! input.type->hasSeparateInputsAndOutputs())
        return input;

    const auto output = resolveDevice (manager, outputIdentifier, false, input.type);

    // A name that no type lists comes back as this type with an empty name and is returned like
    // that. The default below is for a name found on another type.
    if (output.type == input.type)
        return output;

    return defaultDeviceOf (input.type, false);
}

} // namespace quorvin
