#include "monitor/InputOutputRouting.h"

#include <juce_core/juce_core.h>

#include <cmath>

namespace quorvin
{
namespace
{
constexpr float outputLimit = 0.985f;

float channelValue (const float* const* inputs, int inputChannelCount, int sampleIndex, int channel) noexcept
{
    if (channel == -1)
    {
        float sum = 0.0f;
        int count = 0;
        for (int c = 0; c < inputChannelCount; ++c)
        {
            if (inputs[c] != nullptr)
            {
                sum += inputs[c][sampleIndex];
                ++count;
            }
        }
        return count > 0 ? sum / static_cast<float> (count) : 0.0f;
    }

    const auto c = channel >= 0 && channel < inputChannelCount ? channel : 0;
    return inputs[c] != nullptr ? inputs[c][sampleIndex] : 0.0f;
}

// A broken driver buffer must not feed NaN into the monitor chain and the analysis queue.
float limitedSample (float value) noexcept
{
    return std::isnan (value) ? 0.0f : juce::jlimit (-1.0f, 1.0f, value);
}
} // namespace

float readInputSample (const float* const* inputs, int inputChannelCount, int sampleIndex, int channel, float gain) noexcept QUORVIN_NONBLOCKING
{
    if (inputs == nullptr || inputChannelCount <= 0)
        return 0.0f;

    return limitedSample (gain * channelValue (inputs, inputChannelCount, sampleIndex, channel));
}

InputSample readInputSampleWithRaw (const float* const* inputs, int inputChannelCount, int sampleIndex, int channel, float gain) noexcept QUORVIN_NONBLOCKING
{
    if (inputs == nullptr || inputChannelCount <= 0)
        return {};

    const auto value = channelValue (inputs, inputChannelCount, sampleIndex, channel);
    return { limitedSample (value), limitedSample (gain * value) };
}

void routeToOutputPair (const float* playbackLeft, const float* playbackRight, const float* monitor,
                        float* const* outputs, int outputChannelCount, int outputChannel,
                        int startSample, int numSamples) noexcept QUORVIN_NONBLOCKING
{
    if (outputs == nullptr || outputChannelCount <= 0 || numSamples <= 0)
        return;

    const auto left = outputChannel >= 0 && outputChannel < outputChannelCount ? outputChannel : 0;
    auto* leftOut = outputs[left];
    auto* rightOut = left + 1 < outputChannelCount ? outputs[left + 1] : nullptr;

    if (leftOut == nullptr && rightOut == nullptr)
        return;

    // Playback alone passes unlimited; once the monitor is mixed in, every written sample is
    // limited, the fold-down after averaging.
    const auto hasMonitor = monitor != nullptr;
    const auto finish = [hasMonitor] (float x) { return hasMonitor ? juce::jlimit (-outputLimit, outputLimit, x) : x; };

    for (int i = 0; i < numSamples; ++i)
    {
        const auto m = hasMonitor ? monitor[i] : 0.0f;
        const auto l = (playbackLeft != nullptr ? playbackLeft[i] : 0.0f) + m;
        const auto r = (playbackRight != nullptr ? playbackRight[i] : 0.0f) + m;

        if (leftOut != nullptr)
            leftOut[startSample + i] = finish (rightOut != nullptr ? l : (l + r) * 0.5f);

        if (rightOut != nullptr)
            rightOut[startSample + i] = finish (r);
    }
}

} // namespace quorvin
