#include "analysis/Spectrum.h"

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <cmath>

namespace quorvin
{
namespace
{
constexpr double largestBinWidthHz = 3.0;
constexpr int largestTransformOrder = 22;

/** The order of the smallest power of two not below `target`; largestTransformOrder + 1 when that
    would be too large. A target of 1 or less (or not a number) gives order 0. */
int orderAtLeast (double target) noexcept
{
    int order = 0;
    while (order <= largestTransformOrder && static_cast<double> (1 << order) < target)
        ++order;
    return order;
}

/** Symmetric Hann window in single precision, first and last weights 0, into the front of `buffer`. */
void applyHannWindow (const std::vector<float>& samples, std::vector<float>& buffer) noexcept
{
    constexpr float twoPi = 6.2831855f;
    const auto length = samples.size();
    const auto span = static_cast<float> (length >= 3 ? length - 1 : 1);

    for (size_t i = 0; i < length; ++i)
        buffer[i] = (1.0f - std::cos (twoPi * static_cast<float> (i) / span)) * 0.5f * samples[i];
}
} // namespace

std::unique_ptr<Spectrum> computeSpectrum (const std::vector<float>& samples, double sampleRate)
{
    auto spectrum = std::make_unique<Spectrum>();

    const auto order = std::max (orderAtLeast (std::ceil (sampleRate / largestBinWidthHz)),
                                 orderAtLeast (static_cast<double> (samples.size())));
    if (order > largestTransformOrder)
        return spectrum;

    const auto size = size_t { 1 } << order;
    juce::dsp::FFT fft (order);

    // The real-only transform writes its interleaved complex output over twice the input size.
    std::vector<float> buffer (2 * size, 0.0f);
    applyHannWindow (samples, buffer);
    fft.performRealOnlyForwardTransform (buffer.data(), false);

    const auto binCount = size / 2 + 1;
    spectrum->magnitudes.resize (binCount);
    spectrum->binWidthHz = sampleRate / static_cast<double> (size);

    for (size_t k = 0; k < binCount; ++k)
    {
        const auto magnitude = std::hypot (buffer[2 * k], buffer[2 * k + 1]);
        spectrum->magnitudes[k] = magnitude;
        spectrum->totalEnergy += static_cast<double> (magnitude) * static_cast<double> (magnitude);
        spectrum->maxMagnitude = std::max (spectrum->maxMagnitude, static_cast<double> (magnitude));
    }

    return spectrum;
}

} // namespace quorvin
