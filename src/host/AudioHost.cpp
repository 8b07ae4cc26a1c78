#include "host/AudioHost.h"

#include "devices/DeviceSetup.h"
#include "playback/TrackFormats.h"

#include <stdexcept>
#include <system_error>

namespace quorvin
{

AudioHost::AudioHost (juce::AudioDeviceManager& manager)
    : deviceManager (manager)
{
    registerTrackFormats (formatManager);

    // The manager reports success even when it found no device at all. A device type whose scan
    // or open was refused under load gets another look before the engine gives up.
    const auto noDevice = juce::String ("Desktop audio could not open an audio output device.");
    const auto error = retryDeviceOpen ([this, &noDevice]
    {
        const auto initialiseError = deviceManager.initialise (0, 2, nullptr, true, {}, nullptr);

        if (initialiseError.isEmpty() && deviceManager.getCurrentAudioDevice() == nullptr)
            return noDevice;

        return initialiseError;
    },
    [this] (const juce::String&)
    {
        for (auto* type : deviceManager.getAvailableDeviceTypes())
            type->scanForDevices();

        return true;
    });

    if (error.isNotEmpty())
        throw std::runtime_error (error.toStdString());

    deviceManager.addAudioCallback (this);

    try
    {
        statusThread = std::thread ([this] { runStatusTicker(); });
        analysisThread = std::thread ([this] { runAnalysisWorker(); });
    }
    catch (const std::system_error& threadError)
    {
        // Without the destructor, nothing else would stop what already runs.
        shutDown();
        throw std::system_error (threadError.code(), "thread constructor failed");
    }

    readAheadThread.startThread();
}

AudioHost::~AudioHost()
{
    shutDown();
}

void AudioHost::shutDown()
{
    inputActive = false;
    stopping = true;
    analysisWake.notify();

    if (analysisThread.joinable())
        analysisThread.join();

    if (statusThread.joinable())
        statusThread.join();

    transportSource.stop();
    deviceManager.removeAudioCallback (this);
    transportSource.setSource (nullptr, 0, nullptr, 0.0, 2);
}

} // namespace quorvin
