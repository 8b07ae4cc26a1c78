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
                                                  int numSamples, const juce::AudioIODeviceCallbackContext&) QUORVIN_NONBLOCKING
{
    const bool capturing = numInputs > 0 && capture.isCapturing();
    const auto capturedAtMs = capturing ? wallClockMs() - capture.inputLatencyMs() : 0.0;

    for (int i = 0; i < numOutputs; ++i)
        if (outputs[i] != nullptr)
            juce::FloatVectorOperations::clear (outputs[i], numSamples);

    if (playbackBuffer.getNumChannels() < 2 || playbackBuffer.getNumSamples() == 0 || inputBuffer.getNumSamples() == 0)
        return;

    const auto channel = settings.inputChannel.load();
    const auto gain = settings.inputGain.load();
    const auto pair = settings.outputChannel.load();
    const auto chunk = juce::jmin (playbackBuffer.getNumSamples(), inputBuffer.getNumSamples());

    // While the probe plays, the track and the monitor are muted and the analysis hears silence,
    // so the probe's echo is never taken for a note.
    const bool probing = probe.beginBlock();

    for (int offset = 0; offset < numSamples; offset += chunk)
    {
        const auto n = juce::jmin (chunk, numSamples - offset);
        const float* monitor = nullptr;

        if (capturing)
        {
            // Each input sample is read once: the same samples are metered raw, queued and
            // monitored. The stamp carries the newest frame's capture time and the playhead
            // before these frames are rendered.
            auto* input = inputBuffer.getWritePointer (0);
            CaptureStamp stamp;
            for (int k = 0; k < n; ++k)
            {
                const auto sample = readInputSampleWithRaw (inputs, numInputs, offset + k, channel, gain);
                stamp.rawPeak = std::max (stamp.rawPeak, std::abs (sample.raw));
                stamp.rawSumOfSquares += static_cast<double> (sample.raw) * sample.raw;
                input[k] = probing ? 0.0f : sample.withGain;
            }

            const auto rate = capture.sampleRate();
            stamp.capturedAtMs = rate > 0.0 ? capturedAtMs - 1000.0 * (numSamples - offset - n) / rate : capturedAtMs;
            const auto playhead = tracks.playhead();
            stamp.trackPlaying = playhead.playing;
            stamp.streamSeconds = playhead.streamSeconds;
            stamp.trackRate = playhead.rate;
            capture.push (input, n, stamp);

            if (numOutputs > 0 && ! probing)
            {
                juce::AudioBuffer<float> view (&input, 1, n);
                ampProcessor.process (view);
                monitor = input;
            }
        }

        if (numOutputs > 0)
        {
            auto* left = playbackBuffer.getWritePointer (0);
            auto* right = playbackBuffer.getWritePointer (1);
            tracks.render (left, right, n);
            if (probing)
            {
                probe.process (inputs, numInputs, channel, offset, left, n);
                juce::FloatVectorOperations::copy (right, left, n);
            }
            routeToOutputPair (left, right, monitor, outputs, numOutputs, pair, offset, n);
        }
    }

    if (capturing)
    {
        capture.markCaptured (capturedAtMs);
        analysis.wake();
    }
}

void AudioHost::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    const auto deviceRate = device != nullptr ? device->getCurrentSampleRate() : 0.0;
    const auto blockSize = device != nullptr ? device->getCurrentBufferSizeSamples() : 512;

    tracks.prepare (device, blockSize);
    const auto known = device != nullptr && deviceRate > 0.0;
    capture.startStream (deviceRate, known ? device->getInputLatencyInSamples() * 1000.0 / deviceRate : 0.0,
                         known ? device->getOutputLatencyInSamples() * 1000.0 / deviceRate : 0.0);
    lost = false;

    const auto n = juce::jmax (1, blockSize);

    if (inputBuffer.getNumChannels() != 1 || inputBuffer.getNumSamples() != n)
        inputBuffer.setSize (1, n, false, false, true);

    if (playbackBuffer.getNumChannels() != 2 || playbackBuffer.getNumSamples() != n)
        playbackBuffer.setSize (2, n, false, false, true);

    ampProcessor.prepare (juce::jmax (deviceRate, 1.0), blockSize);
}

void AudioHost::audioDeviceStopped()
{
    probe.reset();
    tracks.deviceStopped();
    capture.stopStream();

    // The engine stops devices only on the message thread (commands and teardown). A stop from
    // any other thread is the audio layer giving the device up, as JACK does when its server
    // goes away: nothing plays from here until a device starts again.
    lost = ! juce::MessageManager::existsAndIsCurrentThread();
}

} // namespace quorvin
