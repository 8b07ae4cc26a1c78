#include "playback/VariableRateResampler.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace quorvin
{
namespace
{
// Zero crossings of the kernel on each side at speed 1 and below; a Blackman window over them
// keeps what folds back 74 dB down.
constexpr int zeroCrossings = 16;

// Kernel values per input sample in the table; values between are interpolated linearly.
constexpr int tableResolution = 512;

// The widest kernel's half-width, in input samples.
constexpr int maxHalfWidth = static_cast<int> (zeroCrossings * VariableRateResampler::maxSpeed);

// The newest sample an output reads lies `delay` samples before its centre's input sample:
// enough for the widest kernel, plus two for the fractional position at the end of a call.
constexpr int delaySamples = maxHalfWidth + 2;

// Input kept from call to call: the oldest sample the first output of a call may read.
constexpr int historySamples = delaySamples + maxHalfWidth + 2;

constexpr int maxTaps = 2 * maxHalfWidth + 2;

// One side of the windowed sinc, from 0 to `zeroCrossings`, with exact zeros at whole samples
// so that speed 1 at a whole-sample position passes the input through unchanged.
std::vector<float> designKernel()
{
    std::vector<float> table (static_cast<size_t> (zeroCrossings * tableResolution + 2), 0.0f);
    table[0] = 1.0f;

    for (int i = 1; i < zeroCrossings * tableResolution; ++i)
    {
        if (i % tableResolution == 0)
            continue;

        const auto x = static_cast<double> (i) / tableResolution;
        const auto sinc = std::sin (M_PI * x) / (M_PI * x);
        const auto u = M_PI * x / zeroCrossings;
        const auto window = 0.42 + 0.5 * std::cos (u) + 0.08 * std::cos (2.0 * u);
        table[static_cast<size_t> (i)] = static_cast<float> (sinc * window);
    }

    return table;
}
} // namespace

struct VariableRateResampler::Impl
{
    const std::vector<float> kernel = designKernel();

    // Per channel: the last `historySamples` input samples, then the current call's input.
    juce::AudioBuffer<float> samples;
    double speed = 1.0;
    double fraction = 0.0;

    float kernelAt (double distance) const noexcept
    {
        const auto position = std::abs (distance) * tableResolution;
        const auto index = static_cast<int> (position);

        if (index >= zeroCrossings * tableResolution)
            return 0.0f;

        const auto weight = static_cast<float> (position - index);
        const auto below = kernel[static_cast<size_t> (index)];
        return below + weight * (kernel[static_cast<size_t> (index) + 1] - below);
    }
};

VariableRateResampler::VariableRateResampler()
    : impl (std::make_unique<Impl>())
{
}

VariableRateResampler::~VariableRateResampler() = default;

void VariableRateResampler::prepare (int numChannels, int maxOutputCount)
{
    impl->samples.setSize (std::max (numChannels, 1), historySamples + maxInputCount (std::max (maxOutputCount, 1)));
    reset();
}

void VariableRateResampler::reset() noexcept
{
    impl->samples.clear();
    impl->fraction = 0.0;
}

void VariableRateResampler::setSpeed (double newSpeed) noexcept
{
    impl->speed = juce::jlimit (minSpeed, maxSpeed, newSpeed);
}

int VariableRateResampler::inputNeeded (int outputCount) const noexcept
{
    return static_cast<int> (std::floor (impl->fraction + outputCount * impl->speed));
}

int VariableRateResampler::maxInputCount (int outputCount) noexcept
{
    return static_cast<int> (std::ceil (outputCount * maxSpeed)) + 1;
}

double VariableRateResampler::inputDelay() noexcept
{
    return delaySamples;
}

void VariableRateResampler::process (const float* const* input, float* const* output, int outputCount) noexcept
{
    auto& samples = impl->samples;
    const auto inputCount = inputNeeded (outputCount);
    const auto speed = impl->speed;

    // Above speed 1 the kernel widens, lowering its cut-off to the output's band.
    const auto scale = speed > 1.0 ? 1.0 / speed : 1.0;
    const auto halfWidth = zeroCrossings / scale;

    for (int channel = 0; channel < samples.getNumChannels(); ++channel)
        juce::FloatVectorOperations::copy (samples.getWritePointer (channel, historySamples), input[channel], inputCount);

    float weights[maxTaps];

    for (int j = 0; j < outputCount; ++j)
    {
        const auto centre = historySamples + impl->fraction + j * speed - delaySamples;
        const auto first = static_cast<int> (std::ceil (centre - halfWidth));
        const auto last = static_cast<int> (std::floor (centre + halfWidth));
        const auto count = last - first + 1;
        auto sum = 0.0f;

        for (int k = 0; k < count; ++k)
        {
            weights[k] = impl->kernelAt ((first + k - centre) * scale);
            sum += weights[k];
        }

        // Unit gain at every position, so that a steady level stays steady as the speed moves.
        const auto gain = sum != 0.0f ? 1.0f / sum : 0.0f;

        for (int channel = 0; channel < samples.getNumChannels(); ++channel)
        {
            const auto* in = samples.getReadPointer (channel, first);
            auto value = 0.0f;

            for (int k = 0; k < count; ++k)
                value += weights[k] * in[k];

            output[channel][j] = value * gain;
        }
    }

    impl->fraction += outputCount * speed - inputCount;

    // The newest samples stay for the next call's first outputs.
    for (int channel = 0; channel < samples.getNumChannels(); ++channel)
    {
        auto* data = samples.getWritePointer (channel);
        std::memmove (data, data + inputCount, sizeof (float) * static_cast<size_t> (historySamples));
    }
}

} // namespace quorvin
