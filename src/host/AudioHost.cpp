#include "host/AudioHost.h"

#include <stdexcept>
#include <system_error>

namespace quorvin
{

AudioHost::AudioHost (juce::AudioDeviceManager& manager)
    : deviceManager (manager)
{
    formatManager.registerBasicFormats();

    const auto error = deviceManager.initialise (0, 2, nullptr, true, {}, nullptr);

    if (error.isNotEmpty())
        throw std::runtime_error (error.toStdString());

    // The manager reports success even when it found no device at all.
    if (deviceManager.getCurrentAudioDevice() == nullptr)
        throw std::runtime_error ("Desktop audio could not open an audio output device.");

    deviceManager.addAudioCallback (this);
    player.setSource (&stretchSource);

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
    analysisWake.notify_all();

    if (analysisThread.joinable())
        analysisThread.join();

    if (statusThread.joinable())
        statusThread.join();

    transportSource.stop();
    player.setSource (nullptr);
    deviceManager.removeAudioCallback (this);
    transportSource.setSource (nullptr, 0, nullptr, 0.0, 2);
}

} // namespace quorvin
