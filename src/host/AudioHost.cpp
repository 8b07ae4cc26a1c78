#include "host/AudioHost.h"

#include <chrono>
#include <stdexcept>

namespace quorvin
{

AudioHost::AudioHost (juce::AudioDeviceManager& manager)
    : deviceManager (manager)
{
    const auto error = deviceManager.initialise (0, 2, nullptr, true, {}, nullptr);

    if (error.isNotEmpty())
        throw std::runtime_error (error.toStdString());

    // The manager reports success even when it found no device at all.
    if (deviceManager.getCurrentAudioDevice() == nullptr)
        throw std::runtime_error ("Desktop audio could not open an audio output device.");

    deviceManager.addAudioCallback (this);

    statusThread = std::thread ([this] { runStatusTicker(); });
    analysisThread = std::thread ([this] { runAnalysisWorker(); });
}

AudioHost::~AudioHost()
{
    stopping = true;
    analysisWake.notify_all();

    if (analysisThread.joinable())
        analysisThread.join();

    if (statusThread.joinable())
        statusThread.join();

    deviceManager.removeAudioCallback (this);
}

void AudioHost::audioDeviceIOCallbackWithContext (const float* const*, int,
                                                  float* const* outputChannelData, int numOutputChannels,
                                                  int numSamples, const juce::AudioIODeviceCallbackContext&)
{
    for (int channel = 0; channel < numOutputChannels; ++channel)
        if (auto* output = outputChannelData[channel])
            juce::FloatVectorOperations::clear (output, numSamples);
}

void AudioHost::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    const auto rate = device != nullptr ? device->getCurrentSampleRate() : 0.0;
    sampleRate = rate;
    inputLatencyMs = device != nullptr && rate > 0.0 ? device->getInputLatencyInSamples() * 1000.0 / rate : 0.0;
}

void AudioHost::audioDeviceStopped()
{
    sampleRate = 0.0;
}

void AudioHost::runStatusTicker()
{
    while (! stopping)
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
}

void AudioHost::runAnalysisWorker()
{
    while (! stopping)
    {
        std::unique_lock<std::mutex> lock (analysisMutex);
        analysisWake.wait_for (lock, std::chrono::milliseconds (40));
    }
}

} // namespace quorvin
