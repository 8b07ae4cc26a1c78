#include "devices/DeviceCommands.h"
#include "devices/DeviceIdentifiers.h"
#include "devices/DeviceSetup.h"
#include "devices/OptionValues.h"
#include "devices/SessionOptions.h"
#include "host/AudioHost.h"
#include "host/CommandDispatcher.h"
#include "host/EventWriter.h"

#include <iostream>
#include <memory>

namespace quorvin
{
namespace
{
/** Input channel counts to try, widest first: what the device offers, then stereo, then mono. */
juce::Array<int> inputCountsToTry (int probedInputs)
{
    juce::Array<int> counts;

    if (probedInputs > 0)
    {
        counts.add (probedInputs);
        if (probedInputs != 2)
            counts.add (2);
    }
    else
    {
        counts.add (2);
    }

    counts.addIfNotAlreadyThere (1);
    return counts;
}
} // namespace

void handleInputStart (AudioHost& host, const juce::String& requestId, const juce::String& sessionId,
                       const juce::var& options)
{
    auto& manager = host.deviceManager;

    // From here on the audio thread neither captures nor monitors until the session is in place.
    host.inputActive = false;

    const auto input = resolveListedDevice (manager, readOption (options, "deviceId").toString(), true, nullptr);

    if (input.type == nullptr)
    {
        sendRequestError (requestId, "Desktop audio could not find an audio device type.");
        return;
    }

    if (input.deviceName.isEmpty())
    {
        sendRequestError (requestId, "The selected audio input is unavailable.");
        return;
    }

    // A device that the audio layer gave up cannot be reopened; the set-up below opens a new one.
    if (host.deviceLost)
        manager.closeAudioDevice();

    auto* oldType = manager.getCurrentDeviceTypeObject();
    const auto oldSetup = manager.getAudioDeviceSetup();

    if (input.type != oldType)
        manager.setCurrentAudioDeviceType (input.type->getTypeName(), true);

    const auto output = resolveOutputFor (manager, readOption (options, "outputDeviceId").toString(), input);

    auto setup = manager.getAudioDeviceSetup();
    setup.inputDeviceName = input.deviceName;
    if (output.deviceName.isNotEmpty())
        setup.outputDeviceName = output.deviceName;
    setup.sampleRate = 0;
    setup.bufferSize = 0;
    setup.useDefaultInputChannels = false;

    const auto wantsOutputChannel = toClampedInt (readOption (options, "outputChannel", 0), 0, 255, 0) > 0;

    // A probe device, never opened, tells how many channels there are to ask for.
    int probedInputs = 0;
    if (std::unique_ptr<juce::AudioIODevice> probe { input.type->createDevice (setup.outputDeviceName, input.deviceName) })
    {
        probedInputs = probe->getInputChannelNames().size();
        const auto probedOutputs = probe->getOutputChannelNames().size();

        if (probedOutputs > 0 && wantsOutputChannel)
        {
            setup.useDefaultOutputChannels = false;
            setup.outputChannels = firstChannels (probedOutputs);
        }
    }

    const auto error = retryDeviceOpen ([&]
    {
        juce::String lastError;

        for (const auto count : inputCountsToTry (probedInputs))
        {
            setup.inputChannels = firstChannels (count);
            lastError = manager.setAudioDeviceSetup (setup, true);

            if (lastError.isEmpty())
                break;
        }

        return lastError;
    },
    [&] (const juce::String& failure) { return worthReopening (manager, setup, failure); });

    if (error.isNotEmpty())
    {
        if (oldType != nullptr && oldType != input.type)
            manager.setCurrentAudioDeviceType (oldType->getTypeName(), true);

        restoreDevice (host, oldSetup);
        sendRequestError (requestId, error);
        return;
    }

    {
        const std::lock_guard<std::mutex> lock (host.sessionMutex);
        host.inputSessionId = sessionId;
        host.pitchContext = parsePitchContext (readOption (options, "pitchContext"));
        host.chordJobs.clear();
        host.analysisSequence = 0;
    }

    applyOptions (host, options);
    openAllChannels (manager, setup, wantsOutputChannel);

    {
        const std::lock_guard<std::mutex> lock (host.analysisMutex);
        host.inputFifo.reset();
        host.captureStamps.reset();
        ++host.deviceGeneration;
    }

    host.inputActive = true;

    auto* device = manager.getCurrentAudioDevice();
    const auto typeName = input.type->getTypeName();

    auto event = makeEvent ("requestId", requestId, "input-started");
    event->setProperty ("sessionId", sessionId);
    event->setProperty ("deviceId", makeDeviceId (typeName, input.deviceName));
    event->setProperty ("deviceName", input.deviceName);
    event->setProperty ("deviceType", typeName);
    event->setProperty ("sampleRate", host.sampleRate.load());
    event->setProperty ("inputLatencyMs", host.inputLatencyMs.load());

    auto outputLatencyMs = 0.0;
    if (auto* current = manager.getCurrentAudioDevice())
        if (const auto rate = current->getCurrentSampleRate(); rate > 0.0)
            outputLatencyMs = current->getOutputLatencyInSamples() / rate * 1000.0;

    event->setProperty ("outputLatencyMs", outputLatencyMs);
    event->setProperty ("bufferSize", device != nullptr ? device->getCurrentBufferSizeSamples() : 0);
    event->setProperty ("sharedInputsAndOutputs", ! input.type->hasSeparateInputsAndOutputs());
    event->setProperty ("outputDeviceId", output.deviceName.isNotEmpty() ? makeDeviceId (typeName, output.deviceName) : juce::String());
    event->setProperty ("outputDeviceName", output.deviceName);
    event->setProperty ("inputChannels", toJsonArray (device != nullptr ? device->getInputChannelNames() : juce::StringArray()));
    event->setProperty ("outputChannels", toJsonArray (device != nullptr ? device->getOutputChannelNames() : juce::StringArray()));
    writeEvent (juce::var (event.get()));

    host.analysisWake.notify_one();
}

void handleInputStop (AudioHost& host, const juce::String& requestId, const juce::String& sessionId)
{
    {
        const std::lock_guard<std::mutex> lock (host.sessionMutex);

        if (sessionId != host.inputSessionId)
        {
            sendRequestError (requestId, "The input session is no longer active.");
            return;
        }

        host.inputSessionId = {};
        host.chordJobs.clear();
    }

    host.inputActive = false;
    host.ampProcessor.setPreset ("off");
    ++host.deviceGeneration;

    const auto setupBefore = host.deviceManager.getAudioDeviceSetup();
    auto setup = setupBefore;
    setup.inputChannels.clear();
    setup.inputDeviceName = {};
    setup.useDefaultInputChannels = false;

    if (const auto error = applyDeviceSetup (host.deviceManager, setup); error.isNotEmpty())
    {
        std::cerr << "Desktop audio could not close the input device cleanly: " << error << '\n' << std::flush;
        restoreDevice (host, setupBefore);
    }

    writeEvent (juce::var (makeEvent ("requestId", requestId, "input-stopped").get()));
}

} // namespace quorvin
