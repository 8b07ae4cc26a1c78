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

// Taps per phase of the widest kernel, rounded up to whole groups of four for the dot product.
constexpr int tapsPerGroup = 4;
constexpr int maxTaps = (2 * maxHalfWidth + 1 + tapsPerGroup - 1) / tapsPerGroup * tapsPerGroup;

// Phases per input sample in the polyphase table: as fine as the kernel table, so that at speed 1
// and below interpolating between two phases gives what interpolating the kernel gives.
constexpr int numPhases = tableResolution;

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

// Four running sums, so that the additions do not wait on each other.
float dot (const float* taps, const float* samples, int count) noexcept
{
    float sums[tapsPerGroup] = {};

    for (int n = 0; n < count; n += tapsPerGroup)
        for (int k = 0; k < tapsPerGroup; ++k)
            sums[k] += taps[n + k] * samples[n + k];

    return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}
} // namespace

struct VariableRateResampler::Impl
{
    const std::vector<float> kernel = designKernel();

    // Per channel: the last `historySamples` input samples, then the current call's input, then
    // room for the zero taps that round a phase up to whole groups.
    juce::AudioBuffer<float> samples;
    double speed = 1.0;
    double fraction = 0.0;

    // The kernel at the scale last used, sampled at `numPhases + 1` positions between whole input
    // samples: row p holds the taps of an output lying p / numPhases of a sample before the input
    // sample `sideTaps` after the row's first, and the row's sum. Built for speed 1 and below at
    // construction, and again when a speed above 1 changes the scale.
    std::vector<float> phaseTaps = std::vector<float> (static_cast<size_t> ((numPhases + 1) * maxTaps));
    std::vector<float> phaseSums = std::vector<float> (static_cast<size_t> (numPhases + 1));
    double phaseScale = 0.0;
    int sideTaps = 0;
    int groupedTaps = 0;

    Impl() { buildPhases (1.0); }

    void buildPhases (double scale) noexcept
    {
        sideTaps = static_cast<int> (std::ceil (zeroCrossings / scale));
        groupedTaps = (2 * sideTaps + 1 + tapsPerGroup - 1) / tapsPerGroup * tapsPerGroup;

        for (int phase = 0; phase <= numPhases; ++phase)
        {
            auto* row = phaseTaps.data() + phase * maxTaps;
            auto sum = 0.0f;

            for (int k = 0; k < groupedTaps; ++k)
            {
                const auto distance = k - sideTaps + static_cast<double> (phase) / numPhases;
                row[k] = kernelAt (distance * scale);
                sum += row[k];
            }

            phaseSums[static_cast<size_t> (phase)] = sum;
        }

        phaseScale = scale;
    }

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
    impl->samples.setSize (std::max (numChannels, 1), historySamples + maxInputCount (std::max (maxOutputCount, 1)) + tapsPerGroup);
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

    for (int channel = 0; channel < samples.getNumChannels(); ++channel)
        juce::FloatVectorOperations::copy (samples.getWritePointer (channel, historySamples), input[channel], inputCount);

    // At speed 1 on a whole-sample position the kernel is 1 at its centre and 0 elsewhere: the
    // output is the input, delayed, so the pitch-neutral path costs a copy, not a filter.
    const bool delayOnly = speed == 1.0 && impl->fraction == 0.0;

    if (delayOnly)
        for (int channel = 0; channel < samples.getNumChannels(); ++channel)
            juce::FloatVectorOperations::copy (output[channel], samples.getReadPointer (channel, historySamples - delaySamples), outputCount);

    if (! delayOnly && scale != impl->phaseScale)
        impl->buildPhases (scale);

    // Each output's taps interpolate between the two phases around its position, scaled to unit
    // gain, once for all channels: a kernel lookup per tap would cost far more, and a dot product
    // per phase and channel a third more.
    float outputTaps[maxTaps];

    for (int j = 0; ! delayOnly && j < outputCount; ++j)
    {
        const auto centre = historySamples + impl->fraction + j * speed - delaySamples;
        const auto next = std::ceil (centre);
        const auto position = (next - centre) * numPhases;
        const auto phase = std::min (static_cast<int> (position), numPhases - 1);
        const auto weight = static_cast<float> (position - phase);
        const auto* before = impl->phaseTaps.data() + phase * maxTaps;
        const auto* after = before + maxTaps;
        const auto first = static_cast<int> (next) - impl->sideTaps;
        const auto count = impl->groupedTaps;

        // Unit gain at every position, so that a steady level stays steady as the speed moves.
        const auto sumBefore = impl->phaseSums[static_cast<size_t> (phase)];
        const auto sum = sumBefore + weight * (impl->phaseSums[static_cast<size_t> (phase) + 1] - sumBefore);
        const auto gain = sum != 0.0f ? 1.0f / sum : 0.0f;

        for (int k = 0; k < count; ++k)
            outputTaps[k] = (before[k] + weight * (after[k] - before[k])) * gain;

        for (int channel = 0; channel < samples.getNumChannels(); ++channel)
            output[channel][j] = dot (outputTaps, samples.getReadPointer (channel, first), count);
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
