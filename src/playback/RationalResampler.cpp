#include "playback/RationalResampler.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace quorvin
{
namespace
{
// The input is raised to `up` times its rate by inserting zeros, low-passed and every `down`-th
// sample kept. Each output sample meets only every `up`-th tap: one phase of `tapsPerPhase` taps.
// With a Blackman window this many taps narrow the transition band to about a ninth of the lower
// Nyquist frequency, and the stop band lies 74 dB down.
constexpr int tapsPerPhase = 96;

// The cut-off, as a share of the lower Nyquist frequency: what folds back lands in the
// transition band, above the cut-off.
constexpr double cutoffShare = 0.94;

// The taps of each phase are stored oldest-first, so that each output is a plain dot product
// with the input samples it meets.
std::vector<float> designFilter (int up, int down)
{
    const auto numTaps = up * tapsPerPhase;
    const auto cutoff = cutoffShare / (2.0 * std::max (up, down)); // per sample at the raised rate
    const auto centre = (numTaps - 1) / 2.0;
    std::vector<float> taps (static_cast<size_t> (numTaps));

    for (int i = 0; i < numTaps; ++i)
    {
        // Tap i serves phase i % up and meets the input sample i / up places before the newest.
        const auto slot = (i % up) * tapsPerPhase + (tapsPerPhase - 1 - i / up);

        const auto x = 2.0 * M_PI * cutoff * (i - centre);
        const auto sinc = 2.0 * cutoff * (x == 0.0 ? 1.0 : std::sin (x) / x);
        const auto phase = 2.0 * M_PI * i / (numTaps - 1);
        const auto window = 0.42 - 0.5 * std::cos (phase) + 0.08 * std::cos (2.0 * phase);

        // The inserted zeros divide the level by `up`.
        taps[static_cast<size_t> (slot)] = static_cast<float> (up * sinc * window);
    }

    return taps;
}
// Four running sums, so that the additions do not wait on each other.
float dot (const float* taps, const float* samples) noexcept
{
    static_assert (tapsPerPhase % 4 == 0);
    float sums[4] = {};

    for (int n = 0; n < tapsPerPhase; n += 4)
        for (int k = 0; k < 4; ++k)
            sums[k] += taps[n + k] * samples[n + k];

    return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}
} // namespace

struct RationalResampler::Impl
{
    Impl (int upFactor, int downFactor)
        : up (std::max (upFactor, 1)), down (std::max (downFactor, 1)), taps (designFilter (up, down))
    {
    }

    const int up;
    const int down;
    const std::vector<float> taps;

    // Per channel: the last `tapsPerPhase - 1` input samples, then the current call's input.
    juce::AudioBuffer<float> history;

    // For the next output: the index in the current call's input of the newest sample it uses,
    // and its phase (its position at the raised rate, modulo `up`).
    int next = 0;
    int phase = 0;

    void clear() noexcept
    {
        history.clear();
        next = 0;
        phase = 0;
    }
};

RationalResampler::RationalResampler (int up, int down)
    : impl (std::make_unique<Impl> (up, down))
{
}

RationalResampler::~RationalResampler() = default;

void RationalResampler::prepare (int numChannels, int maxInputCount)
{
    impl->history.setSize (std::max (numChannels, 1), tapsPerPhase - 1 + std::max (maxInputCount, 1));
    impl->clear();
}

void RationalResampler::reset() noexcept
{
    impl->clear();
}

int RationalResampler::maxOutputCount (int inputCount) const noexcept
{
    return (inputCount * impl->up + impl->down - 1) / impl->down + 1;
}

double RationalResampler::inputDelay() const noexcept
{
    return (impl->taps.size() - 1) / (2.0 * impl->up);
}

double RationalResampler::outputDelay() const noexcept
{
    return (impl->taps.size() - 1) / (2.0 * impl->down);
}

int RationalResampler::process (const float* const* input, int inputCount, float* const* output) noexcept QUORVIN_NONBLOCKING
{
    auto& history = impl->history;
    constexpr int kept = tapsPerPhase - 1;
    const auto* taps = impl->taps.data();
    int written = 0;
    int next = impl->next;
    int phase = impl->phase;

    for (int channel = 0; channel < history.getNumChannels(); ++channel)
    {
        auto* samples = history.getWritePointer (channel);
        juce::FloatVectorOperations::copy (samples + kept, input[channel], inputCount);

        written = 0;
        next = impl->next;
        phase = impl->phase;

        while (next < inputCount)
        {
            output[channel][written++] = dot (taps + phase * tapsPerPhase, samples + next);

            phase += impl->down;
            next += phase / impl->up;
            phase %= impl->up;
        }

        // The newest samples stay for the next call's first outputs.
        std::memmove (samples, samples + inputCount, sizeof (float) * static_cast<size_t> (kept));
    }

    impl->next = next - inputCount;
    impl->phase = phase;
    return written;
}

} // namespace quorvin
