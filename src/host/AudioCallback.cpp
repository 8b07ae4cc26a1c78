#include "host/AudioHost.h"

#include "monitor/InputOutputRouting.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace quorvin
{
namespace
{
double wallClockMs() noexcept
{
    using namespace std::chrono;
    return duration<double, std::milli> (system_clock::now().time_since_epoch()).count();
}
} // namespace

void AudioHost::audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs,
                                                  float* const* outputs, int numOutputs,
                                                  int numSamples, const juce::AudioIODeviceCallbackContext& context)
{
    const bool capturing = numInputs > 0 && inputActive.load();
    const auto channel = inputChannel.load();
    const auto gain = inputGain.load();

    if (capturing)
    {
        // Frames that do not fit are dropped: the newest ones, never samples already queued. A
        // block whose stamp finds no room is dropped whole.
        int start1, size1, start2, size2;
        inputFifo.prepareToWrite (captureStamps.hasRoom() ? numSamples : 0, start1, size1, start2, size2);

        for (int k = 0; k < size1; ++k)
            inputFifoBuffer[static_cast<size_t> (start1 + k)] = readInputSample (inputs, numInputs, k, channel, gain);

        for (int k = 0; k < size2; ++k)
            inputFifoBuffer[static_cast<size_t> (start2 + k)] = readInputSample (inputs, numInputs, size1 + k, channel, gain);

        CaptureStamp stamp;
        stamp.frames = size1 + size2;
        stamp.capturedAtMs = wallClockMs() - inputLatencyMs.load();

        for (int k = 0; k < stamp.frames; ++k)
        {
            const auto raw = readInputSample (inputs, numInputs, k, channel, 1.0f);
            stamp.rawPeak = std::max (stamp.rawPeak, std::abs (raw));
            stamp.rawSumOfSquares += static_cast<double> (raw) * raw;
        }

        // Read before this block is rendered: the position of its first output frame.
        stamp.trackPlaying = transportSource.isPlaying();
        stamp.trackSeconds = playheadSeconds.load (std::memory_order_relaxed) - stretchSource.latencySeconds();
        stamp.trackRate = rate.load (std::memory_order_relaxed);

        if (stamp.frames > 0)
            captureStamps.push (stamp);

        inputFifo.finishedWrite (stamp.frames);
        lastCaptureMs = stamp.capturedAtMs;
    }

    if (numOutputs <= 0)
    {
        if (capturing)
            analysisWake.notify_one();
        return;
    }

    for (int i = 0; i < numOutputs; ++i)
        if (outputs[i] != nullptr)
            juce::FloatVectorOperations::clear (outputs[i], numSamples);

    if (playbackBuffer.getNumChannels() < 2 || playbackBuffer.getNumSamples() == 0 || monitorBuffer.getNumSamples() == 0)
        return;

    const auto chunk = juce::jmin (playbackBuffer.getNumSamples(), monitorBuffer.getNumSamples());
    const auto pair = outputChannel.load();

    for (int offset = 0; offset < numSamples; offset += chunk)
    {
        const auto n = juce::jmin (chunk, numSamples - offset);
        float* playback[] = { playbackBuffer.getWritePointer (0), playbackBuffer.getWritePointer (1) };
        player.audioDeviceIOCallbackWithContext (nullptr, 0, playback, 2, n, context);

        const float* monitor = nullptr;

        if (capturing)
        {
            auto* m = monitorBuffer.getWritePointer (0);
            for (int k = 0; k < n; ++k)
                m[k] = readInputSample (inputs, numInputs, offset + k, channel, gain);

            juce::AudioBuffer<float> view (&m, 1, n);
            ampProcessor.process (view);
            monitor = m;
        }

        routeToOutputPair (playback[0], playback[1], monitor, outputs, numOutputs, pair, offset, n);
    }

    if (capturing)
        analysisWake.notify_one();
}

void AudioHost::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    const auto deviceRate = device != nullptr ? device->getCurrentSampleRate() : 0.0;
    const auto blockSize = device != nullptr ? device->getCurrentBufferSizeSamples() : 512;

    {
        // Re-preparing changes the transport's rate, which the status ticker reads.
        const std::lock_guard<std::mutex> lock (transportMutex);

        if (device != nullptr)
            player.audioDeviceAboutToStart (device);
        else
            player.prepareToPlay (48000.0, juce::jmax (1, blockSize));
    }

    {
        const std::lock_guard<std::mutex> lock (analysisMutex);
        inputFifo.reset();
        captureStamps.reset();
        sampleRate = deviceRate;
        ++deviceGeneration;
    }

    deviceLost = false;
    inputLatencyMs = device != nullptr && deviceRate > 0.0 ? device->getInputLatencyInSamples() * 1000.0 / deviceRate : 0.0;
    outputLatencyMs = device != nullptr && deviceRate > 0.0 ? device->getOutputLatencyInSamples() * 1000.0 / deviceRate : 0.0;

    const auto n = juce::jmax (1, blockSize);

    if (monitorBuffer.getNumChannels() != 1 || monitorBuffer.getNumSamples() != n)
        monitorBuffer.setSize (1, n, false, false, true);

    if (playbackBuffer.getNumChannels() != 2 || playbackBuffer.getNumSamples() != n)
        playbackBuffer.setSize (2, n, false, false, true);

    ampProcessor.prepare (juce::jmax (deviceRate, 1.0), blockSize);
}

void AudioHost::audioDeviceStopped()
{
    player.audioDeviceStopped();
    sampleRate = 0.0;

    // The engine stops devices only on the message thread (commands and teardown). A stop from
    // any other thread is the audio layer giving the device up, as JACK does when its server
    // goes away: nothing plays from here until a device starts again.
    deviceLost = ! juce::MessageManager::existsAndIsCurrentThread();
}

} // namespace quorvin
