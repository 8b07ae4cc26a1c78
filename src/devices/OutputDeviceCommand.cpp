/*
 * Moves playback to another output while keeping it on the same driver as the input. The input is
 * settled first, from the running capture or from the request, then the output is resolved within
 * its type, checked against the requested id and opened through changeDevice. The output channel
 * setting is stored before the device change, because the opening of all channels afterwards
 * depends on it, and is put back if the change fails.
 */
#include "analysis/CaptureQueue.h"
#include "devices/DeviceCommands.h"
#include "devices/DeviceCommandContext.h"
#include "devices/DeviceIdentifiers.h"
#include "devices/DeviceSetup.h"
#include "protocol/CommandValues.h"
#include "protocol/EventWriter.h"

namespace quorvin
{

void handleOutputDevice (DeviceCommandContext& context, const juce::String& requestId, const juce::var& options)
{
    auto& manager = context.deviceManager();
    auto& settings = context.inputSettings();
    auto* currentType = manager.getCurrentDeviceTypeObject();

    if (currentType == nullptr)
    {
        sendRequestError (requestId, "Desktop audio could not find an audio device type.");
        return;
    }

    const auto setupBefore = manager.getAudioDeviceSetup();
    // The name matters for a type that shares one device for both directions, where the output
    // resolves to the input itself. With the input closed, the open output's name stands in for
    // it.
    const auto currentInputName = setupBefore.inputDeviceName.isNotEmpty() ? setupBefore.inputDeviceName
                                                                           : setupBefore.outputDeviceName;
    const auto inputDeviceId = readMember (options, "inputDeviceId").toString();

    // While a session captures, the output is paired with the open input, so the driver stays.
    const auto input = context.captureQueue().isCapturing() || inputDeviceId.isEmpty()
                           ? DeviceChoice { currentType, currentInputName }
                           : resolveListedDevice (manager, inputDeviceId, true, nullptr);

    const auto deviceId = readMember (options, "deviceId").toString();
    // An empty "deviceId" gives the default output of the input's type; a name that no type lists
    // gives an empty name and is refused below.
    const auto output = lookUpWhileNothingListed ([&] { return resolveOutputFor (manager, deviceId, input); });

    if (output.deviceName.isEmpty())
    {
        sendRequestError (requestId, "The selected audio output is unavailable.");
        return;
    }

    const auto outputId = makeDeviceId (output.type->getTypeName(), output.deviceName);

    // Catches an output replaced by the input driver's default. With an ALSA input, "JACK::system"
    // found on JACK resolves to ALSA's default output, so the two ids differ. An id without a type
    // name is not held to this.
    if (deviceId.contains ("::") && deviceId != outputId)
    {
        sendRequestError (requestId, "Choose an output from the same audio driver as the input.");
        return;
    }

    const auto previousOutputChannel = settings.outputChannel.load();
    const auto requestedChannel = readMember (options, "outputChannel");

    // An absent option keeps the stored channel. A given one is limited to 0 to 255, so 300
    // becomes 255, and a value that is not finite keeps the previous channel.
    if (! requestedChannel.isVoid())
        settings.outputChannel = toClampedInt (requestedChannel, 0, 255, previousOutputChannel);

    // Both are read before `changeDevice`, which closes a lost device and switches the type before
    // it runs the step; compared inside the step, the types would already be equal.
    const auto deviceWasLost = context.deviceLost();
    const auto typeChanged = output.type != manager.getCurrentDeviceTypeObject();
    juce::AudioDeviceManager::AudioDeviceSetup setup;

    const auto error = changeDevice (context, output.type, [&]
    {
        setup = manager.getAudioDeviceSetup();

        if (typeChanged)
        {
            // A new driver is opened for output only.
            setup.inputDeviceName = {};
            setup.inputChannels.clear();
            setup.useDefaultInputChannels = false;
        }
        else if (setup.outputDeviceName == output.deviceName && ! deviceWasLost)
        {
            // An empty text counts as success, so nothing is reopened here and the request is
            // still answered. A lost device does not take this way out, as it was closed and must
            // be opened again.
            return juce::String(); // already selected
        }

        setup.outputDeviceName = output.deviceName;
        setup.sampleRate = 0;
        setup.bufferSize = 0;
        // The old channel mask may not fit the new device, so it opens with default outputs first;
        // the rest are enabled afterwards if an output channel is chosen.
        setup.useDefaultOutputChannels = true;
        setup.outputChannels.clear();
        return applyDeviceSetup (manager, setup);
    });

    if (error.isNotEmpty())
    {
        // `changeDevice` has already gone back to the earlier set-up, so the channel setting must
        // follow it.
        settings.outputChannel = previousOutputChannel;
        sendRequestError (requestId, error);
        return;
    }

    openAllChannels (manager, setup, settings.outputChannel > 0);

    // Read from the device as it is now open, since enabling all channels may have reopened it;
    // without a device the list is empty.
    juce::StringArray channels;
    if (auto* device = manager.getCurrentAudioDevice())
        channels = device->getOutputChannelNames();

    auto event = makeEvent ("requestId", requestId, "output-device-selected");
    event->setProperty ("deviceId", outputId);
    event->setProperty ("deviceName", output.deviceName);
    event->setProperty ("outputChannels", toJsonArray (channels));
    writeEvent (juce::var (event.get()));
}

} // namespace quorvin
