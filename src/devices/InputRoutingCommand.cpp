/*
 * Answers what an input would be paired with: its output, the other outputs of its driver and the
 * channel names of both directions. The input is resolved first, then the output within the
 * input's type, and the channel names are read from that pair. The manager's set-up is only read,
 * so a running session goes on while the front-end browses devices.
 */
#include "devices/DeviceCommands.h"
#include "devices/DeviceIdentifiers.h"
#include "devices/DeviceCommandContext.h"
#include "devices/DeviceSetup.h"
#include "protocol/CommandValues.h"
#include "protocol/EventWriter.h"

#include <memory>

namespace quorvin
{
void handleInputRouting (DeviceCommandContext& context, const juce::String& requestId, const juce::var& options)
{
    auto& manager = context.deviceManager();
    // With no preferred type given, a missing or empty "deviceId" means the current type's default
    // input.
    const auto input = resolveListedDevice (manager, readMember (options, "deviceId").toString(), true, nullptr);

    if (! input.isUsable())
    {
        sendRequestError (requestId, "The selected audio input is unavailable.");
        return;
    }

    const auto separate = input.type->hasSeparateInputsAndOutputs();
    const auto outputId = readMember (options, "outputDeviceId").toString();
    // An output that cannot be found is no error here: its id and name go out empty and the input
    // is still described.
    const auto output = lookUpWhileNothingListed ([&] { return resolveOutputFor (manager, outputId, input); });
    const auto typeName = input.type->getTypeName();

    // Channel names come from the open device when it is exactly this pair; otherwise from a
    // probe device that is created and asked, but never opened, so the running set-up is
    // never disturbed.
    juce::StringArray inputChannels, outputChannels;
    const auto setup = manager.getAudioDeviceSetup();
    auto* current = manager.getCurrentAudioDevice();

    // The type is compared as well as the names, because two drivers can list a device under the
    // same name.
    if (current != nullptr && input.type == manager.getCurrentDeviceTypeObject()
        && setup.inputDeviceName == input.deviceName && setup.outputDeviceName == output.deviceName)
    {
        inputChannels = current->getInputChannelNames();
        outputChannels = current->getOutputChannelNames();
    }
    else if (std::unique_ptr<juce::AudioIODevice> probe { input.type->createDevice (output.deviceName, input.deviceName) })
    {
        // If the type cannot create the probe, both channel lists stay empty and the event is
        // still sent.
        inputChannels = probe->getInputChannelNames();
        outputChannels = probe->getOutputChannelNames();
    }

    juce::Array<juce::var> outputDevices;

    // With a shared device the input choice already fixes the output, so the list stays empty.
    if (separate)
    {
        scanDevices (manager, *input.type);
        const auto names = input.type->getDeviceNames (false);
        const auto defaultIndex = input.type->getDefaultDeviceIndex (false);

        // The default marked here is that of the input's own driver, whether or not that is the
        // current one.
        for (int i = 0; i < names.size(); ++i)
            outputDevices.add (makeDeviceEntry (typeName, names[i], false, i == defaultIndex));
    }

    auto event = makeEvent ("requestId", requestId, "input-routing");
    event->setProperty ("deviceId", makeDeviceId (typeName, input.deviceName));
    event->setProperty ("deviceType", typeName);
    event->setProperty ("sharedInputsAndOutputs", ! separate);
    event->setProperty ("outputDeviceId", output.deviceName.isNotEmpty() ? makeDeviceId (typeName, output.deviceName) : juce::String());
    event->setProperty ("outputDeviceName", output.deviceName);
    event->setProperty ("outputDevices", outputDevices);
    event->setProperty ("inputChannels", toJsonArray (inputChannels));
    event->setProperty ("outputChannels", toJsonArray (outputChannels));
    writeEvent (juce::var (event.get()));
}

} // namespace quorvin
