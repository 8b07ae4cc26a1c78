#include "devices/DeviceSetup.h"

namespace quorvin
{

juce::BigInteger firstChannels (int count)
{
    juce::BigInteger bits;
    if (count > 0)
        bits.setRange (0, count, true);
    return bits;
}

juce::var toJsonArray (const juce::StringArray& names)
{
    juce::Array<juce::var> list;
    for (const auto& name : names)
        list.add (name);
    return list;
}

void openAllChannels (juce::AudioDeviceManager& manager, const juce::AudioDeviceManager::AudioDeviceSetup& fallback,
                      bool includeOutputs)
{
    auto* device = manager.getCurrentAudioDevice();

    if (device == nullptr)
        return;

    const auto inputs = device->getInputChannelNames().size();
    const auto outputs = includeOutputs ? device->getOutputChannelNames().size() : 0;
    auto setup = manager.getAudioDeviceSetup();

    if (setup.inputChannels.countNumberOfSetBits() >= inputs && setup.outputChannels.countNumberOfSetBits() >= outputs)
        return;

    setup.useDefaultInputChannels = false;
    setup.inputChannels = firstChannels (inputs);

    if (includeOutputs)
    {
        setup.useDefaultOutputChannels = false;
        setup.outputChannels = firstChannels (outputs);
    }

    if (manager.setAudioDeviceSetup (setup, true).isNotEmpty())
    {
        auto restore = fallback;
        manager.setAudioDeviceSetup (restore, true);
    }
}

} // namespace quorvin
