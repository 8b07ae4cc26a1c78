#include "devices/DeviceCommands.h"
#include "devices/DeviceIdentifiers.h"
#include "devices/DeviceSetup.h"
#include "devices/OptionValues.h"
#include "host/AudioHost.h"
#include "host/CommandDispatcher.h"
#include "host/EventWriter.h"

namespace quorvin
{

void handleOutputDevice (AudioHost& host, const juce::String& requestId, const juce::var& options)
{
    auto& manager = host.deviceManager;
    auto* currentType = manager.getCurrentDeviceTypeObject();

    if (currentType == nullptr)
    {
        sendRequestError (requestId, "Desktop audio could not find an audio device type.");
        return;
    }

    const auto setupBefore = manager.getAudioDeviceSetup();
    const auto currentInputName = setupBefore.inputDeviceName.isNotEmpty() ? setupBefore.inputDeviceName
                                                                           : setupBefore.outputDeviceName;
    const auto inputDeviceId = readOption (options, "inputDeviceId").toString();

    // While a session captures, the output is paired with the open input, so the driver stays.
    const auto input = host.inputActive || inputDeviceId.isEmpty()
                           ? DeviceChoice { currentType, currentInputName }
                           : resolveListedDevice (manager, inputDeviceId, true, nullptr);

    const auto deviceId = readOption (options, "deviceId").toString();
    const auto output = lookUpWhileNothingListed ([&] { return resolveOutputFor (manager, deviceId, input); });

    if (output.deviceName.isEmpty())
    {
        sendRequestError (requestId, "The selected audio output is unavailable.");
        return;
    }

    const auto outputId = makeDeviceId (output.type->getTypeName(), output.deviceName);

    if (deviceId.contains ("::") && deviceId != outputId)
    {
        sendRequestError (requestId, "Choose an output from the same audio driver as the input.");
        return;
    }

    const auto previousOutputChannel = host.outputChannel.load();
    const auto requestedChannel = readOption (options, "outputChannel");

    if (! requestedChannel.isVoid())
        host.outputChannel = toClampedInt (requestedChannel, 0, 255, previousOutputChannel);

    // A device that the audio layer gave up cannot be reopened; the set-up below opens a new one.
    const auto deviceLost = host.deviceLost.load();
    if (deviceLost)
        manager.closeAudioDevice();

    const auto fallback = manager.getAudioDeviceSetup();
    auto* previousType = manager.getCurrentDeviceTypeObject();
    const auto typeChanged = output.type != previousType;

    if (typeChanged)
        manager.setCurrentAudioDeviceType (output.type->getTypeName(), true);

    auto setup = manager.getAudioDeviceSetup();
    auto alreadySelected = false;

    if (typeChanged)
    {
        // A new driver is opened for output only.
        setup.outputDeviceName = output.deviceName;
        setup.inputDeviceName = {};
        setup.inputChannels.clear();
        setup.useDefaultInputChannels = false;
    }
    else if (setup.outputDeviceName == output.deviceName && ! deviceLost)
    {
        alreadySelected = true;
    }
    else
    {
        setup.outputDeviceName = output.deviceName;
    }

    if (! alreadySelected)
    {
        setup.sampleRate = 0;
        setup.bufferSize = 0;
        setup.useDefaultOutputChannels = true;
        setup.outputChannels.clear();

        const auto error = applyDeviceSetup (manager, setup);

        if (error.isNotEmpty())
        {
            if (typeChanged && previousType != nullptr)
                manager.setCurrentAudioDeviceType (previousType->getTypeName(), true);

            restoreDevice (host, fallback);
            host.outputChannel = previousOutputChannel;
            sendRequestError (requestId, error);
            return;
        }
    }

    openAllChannels (manager, setup, host.outputChannel > 0);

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
