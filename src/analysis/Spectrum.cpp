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

using Complex = juce::dsp::Complex<float>;

/** Symmetric Hann window in single precision, first and last weights 0, into the real parts of the
    front of `buffer`. */
void applyHannWindow (const std::vector<float>& samples, std::vector<Complex>& buffer) noexcept
{
    constexpr float twoPi = 6.2831855f;
    const auto length = samples.size();
    const auto span = static_cast<float> (length >= 3 ? length - 1 : 1);

    for (size_t i = 0; i < length; ++i)
        buffer[i] = { (1.0f - std::cos (twoPi * static_cast<float> (i) / span)) * 0.5f * samples[i], 0.0f };
}
} // namespace

struct SpectrumMaker::Workspace
{
    /** Indexed by the transform's order; made on the first window that needs the size. */
    std::vector<std::unique_ptr<juce::dsp::FFT>> transforms;

    std::vector<Complex> input, output;
    Spectrum spectrum;

    juce::dsp::FFT& transformOfOrder (int order)
    {
        const auto index = static_cast<size_t> (order);
        if (transforms.size() <= index)
            transforms.resize (index + 1);
        if (transforms[index] == nullptr)
            transforms[index] = std::make_unique<juce::dsp::FFT> (order);
        return *transforms[index];
    }
};

SpectrumMaker::SpectrumMaker() : workspace (std::make_unique<Workspace>()) {}

SpectrumMaker::~SpectrumMaker() = default;

const Spectrum& SpectrumMaker::compute (const std::vector<float>& samples, double sampleRate)
{
    auto& spectrum = workspace->spectrum;
    spectrum.magnitudes.clear();
    spectrum.binWidthHz = 0.0;
    spectrum.totalEnergy = 0.0;
    spectrum.maxMagnitude = 0.0;

    const auto order = std::max (orderAtLeast (std::ceil (sampleRate / largestBinWidthHz)),
                                 orderAtLeast (static_cast<double> (samples.size())));
    if (order > largestTransformOrder)
        return spectrum;

    const auto size = size_t { 1 } << order;
    auto& fft = workspace->transformOfOrder (order);

    // The complex transform of the real window, as the real-only transform does it, but on
    // buffers kept here: the real-only one takes its scratch space from the heap from 32768
    // points on.
    auto& input = workspace->input;
    auto& output = workspace->output;
    input.assign (size, Complex {});
    output.resize (size);
    applyHannWindow (samples, input);
    fft.perform (input.data(), output.data(), false);

    const auto binCount = size / 2 + 1;
    spectrum.magnitudes.resize (binCount);
    spectrum.binWidthHz = sampleRate / static_cast<double> (size);

    for (size_t k = 0; k < binCount; ++k)
    {
        const auto magnitude = std::hypot (output[k].real(), output[k].imag());
        spectrum.magnitudes[k] = magnitude;
        spectrum.totalEnergy += static_cast<double> (magnitude) * static_cast<double> (magnitude);
        spectrum.maxMagnitude = std::max (spectrum.maxMagnitude, static_cast<double> (magnitude));
    }

    return spectrum;
}

} // namespace quorvin
