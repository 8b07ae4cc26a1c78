/*
 * Starts and ends an input session across the device manager, the capture queue, the analysis
 * worker and the amp. Starting turns capture off, opens the input with a matching output through
 * changeDevice, installs the session and its options, and turns capture on last. Stopping ends the
 * session first, then silences capture and the amp, and finally reopens the device without its
 * input. Each path answers the request with one event or one error.
 */
#include "analysis/AnalysisWorker.h"
#include "devices/DeviceCommandContext.h"
#include "devices/DeviceCommands.h"
#include "devices/DeviceIdentifiers.h"
#include "devices/DeviceSetup.h"
#include "devices/SessionOptions.h"
#include "monitor/AmpProcessor.h"
#include "protocol/CommandValues.h"
#include "protocol/EventWriter.h"

#include <iostream>
#include <memory>

namespace quorvin
{
namespace
{
/** Input channel counts to try, widest first: what the device offers, then stereo, then mono. */
juce::Array<int> inputCountsToTry (int probedInputs)
{
    // For example, 8 gives 8, 2, 1; 2 gives 2, 1; 1 gives 1, 2; and an unknown count of 0 gives 2,
    // 1. No count appears twice, so no refused set-up is repeated within one pass.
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

void handleInputStart (DeviceCommandContext& context, const juce::String& requestId, const juce::String& sessionId,
                       const juce::var& options)
{
    auto& manager = context.deviceManager();
    auto& capture = context.captureQueue();

    // From here on the audio thread neither captures nor monitors until the session is in place.
    capture.setCapturing (false);

    const auto input = resolveListedDevice (manager, readMember (options, "deviceId").toString(), true, nullptr);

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

    // Only a channel above 0 makes the session ask for the device's full set of outputs; 0, also
    // used when the option is absent, leaves the output channels as the set-up has them.
    const auto wantsOutputChannel = toClampedInt (readMember (options, "outputChannel", 0), 0, 255, 0) > 0;
    // Both are filled in by the step below but declared out here, since they are needed after it:
    // `setup` as the fallback for opening all channels, `output` for the event.
    DeviceChoice output;
    juce::AudioDeviceManager::AudioDeviceSetup setup;

    const auto error = changeDevice (context, input.type, [&]
    {
        output = resolveOutputFor (manager, readMember (options, "outputDeviceId").toString(), input);

        // Starts from the manager's set-up as it stands after any driver switch, so fields not
        // touched here keep that driver's values.
        setup = manager.getAudioDeviceSetup();
        setup.inputDeviceName = input.deviceName;
        // Without a resolved output the name already in the set-up stays.
        if (output.deviceName.isNotEmpty())
            setup.outputDeviceName = output.deviceName;
        // Zero for rate and buffer size lets JUCE choose values that suit the new device rather
        // than carry over the old ones.
        setup.sampleRate = 0;
        setup.bufferSize = 0;
        setup.useDefaultInputChannels = false;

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

        // One attempt is a whole pass over the channel counts. The retry question gets the error
        // of the last count tried, so a device that was reached but refused them all fails without
        // waiting.
        return retryDeviceOpen ([&]
        {
            juce::String lastError;

            for (const auto count : inputCountsToTry (probedInputs))
            {
                // `setup` is changed in place, so after success it holds the mask that opened: if
                // 8 channels are refused and 2 accepted, bits 0 and 1 remain.
                setup.inputChannels = firstChannels (count);
                lastError = manager.setAudioDeviceSetup (setup, true);

                if (lastError.isEmpty())
                    break;
            }

            return lastError;
        },
        [&] (const juce::String& failure) { return worthReopening (manager, setup, failure); });
    });

    if (error.isNotEmpty())
    {
        sendRequestError (requestId, error);
        return;
    }

    context.analysisWorker().startSession (sessionId, parsePitchContext (readMember (options, "pitchContext")));
    applyOptions (context, options);
    // The set-up that just opened serves as the fallback, so a refused wider one does not cost the
    // session its device.
    openAllChannels (manager, setup, wantsOutputChannel);
    // The queue is reset while capture is still off, after the last step that may reopen the
    // device, and capture is turned on only then.
    capture.reset();
    capture.setCapturing (true);

    // Fetched after all channels were opened, because that may have replaced the device object. If
    // it is null, the event reports a buffer size of 0 and empty channel lists.
    auto* device = manager.getCurrentAudioDevice();
    const auto typeName = input.type->getTypeName();

    auto event = makeEvent ("requestId", requestId, "input-started");
    event->setProperty ("sessionId", sessionId);
    event->setProperty ("deviceId", makeDeviceId (typeName, input.deviceName));
    event->setProperty ("deviceName", input.deviceName);
    event->setProperty ("deviceType", typeName);
    event->setProperty ("sampleRate", capture.sampleRate());
    event->setProperty ("inputLatencyMs", capture.inputLatencyMs());
    event->setProperty ("outputLatencyMs", outputLatencySeconds (manager) * 1000.0);
    event->setProperty ("bufferSize", device != nullptr ? device->getCurrentBufferSizeSamples() : 0);
    event->setProperty ("sharedInputsAndOutputs", ! input.type->hasSeparateInputsAndOutputs());
    event->setProperty ("outputDeviceId", output.deviceName.isNotEmpty() ? makeDeviceId (typeName, output.deviceName) : juce::String());
    event->setProperty ("outputDeviceName", output.deviceName);
    event->setProperty ("inputChannels", toJsonArray (device != nullptr ? device->getInputChannelNames() : juce::StringArray()));
    event->setProperty ("outputChannels", toJsonArray (device != nullptr ? device->getOutputChannelNames() : juce::StringArray()));
    writeEvent (juce::var (event.get()));

    // Comes after the event is written, so this call does not prompt analysis before the front-end
    // has been told that the session started.
    context.analysisWorker().wake();
}

void handleInputStop (DeviceCommandContext& context, const juce::String& requestId, const juce::String& sessionId)
{
    // Checked before anything is touched, so a late stop for a session that has been replaced
    // leaves the current one running.
    if (! context.analysisWorker().endSession (sessionId))
    {
        sendRequestError (requestId, "The input session is no longer active.");
        return;
    }

    auto& capture = context.captureQueue();
    capture.setCapturing (false);
    context.amp().setPreset ("off");
    capture.reset();

    auto& manager = context.deviceManager();

    // A null type keeps the current driver, so only the input side changes.
    const auto error = changeDevice (context, nullptr, [&manager]
    {
        auto setup = manager.getAudioDeviceSetup();
        setup.inputChannels.clear();
        setup.inputDeviceName = {};
        // Left true, this could make JUCE fill its default input channels back in.
        setup.useDefaultInputChannels = false;
        return applyDeviceSetup (manager, setup);
    });

    // The session has already ended by now, so a device failure is only logged and the request is
    // still answered as stopped.
    if (error.isNotEmpty())
        std::cerr << "Desktop audio could not close the input device cleanly: " << error << '\n' << std::flush;

    writeEvent (juce::var (makeEvent ("requestId", requestId, "input-stopped").get()));
}

} // namespace quorvin
