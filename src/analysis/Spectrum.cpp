#include "analysis/Spectrum.h"

#include "analysis/RealTransform.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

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

/** Symmetric Hann weights in single precision for a window of `length`, first and last 0. */
void makeHannWindow (size_t length, std::vector<float>& weights)
{
    constexpr float twoPi = 6.2831855f;
    const auto span = static_cast<float> (length >= 3 ? length - 1 : 1);

    weights.resize (length);
    for (size_t i = 0; i < length; ++i)
        weights[i] = (1.0f - std::cos (twoPi * static_cast<float> (i) / span)) * 0.5f;
}

/** The magnitude of `value` as hypotf gives it, through double precision (where no square of a
    float overflows), at a fraction of its cost. */
float magnitudeOf (std::complex<float> value) noexcept
{
    const auto real = static_cast<double> (value.real());
    const auto imaginary = static_cast<double> (value.imag());
    if (std::isinf (real) || std::isinf (imaginary))
        return std::numeric_limits<float>::infinity();
    return static_cast<float> (std::sqrt (real * real + imaginary * imaginary));
}

} // namespace

struct SpectrumMaker::Workspace
{
    /** Indexed by the transform's order; made on the first window that needs the size. */
    std::vector<std::unique_ptr<RealTransform>> transforms;

    /** The Hann weights of the last window length met. */
    std::vector<float> window;

    Spectrum spectrum;

    RealTransform& transformOfOrder (int order)
    {
        const auto index = static_cast<size_t> (order);
        if (transforms.size() <= index)
            transforms.resize (index + 1);
        if (transforms[index] == nullptr)
            transforms[index] = std::make_unique<RealTransform> (size_t { 1 } << order);
        return *transforms[index];
    }
};

SpectrumMaker::SpectrumMaker() : workspace (std::make_unique<Workspace>()) {}

SpectrumMaker::~SpectrumMaker() = default;

const Spectrum& SpectrumMaker::compute (const std::vector<float>& samples, double sampleRate)
{
    auto& spectrum = workspace->spectrum;
    spectrum.binWidthHz = 0.0;
    spectrum.totalEnergy = 0.0;
    spectrum.maxMagnitude = 0.0;
    spectrum.windowLength = 0;

    const auto order = std::max (orderAtLeast (std::ceil (sampleRate / largestBinWidthHz)),
                                 orderAtLeast (static_cast<double> (samples.size())));
    if (order > largestTransformOrder)
    {
        spectrum.magnitudes.clear();
        spectrum.values.clear();
        return spectrum;
    }

    auto& transform = workspace->transformOfOrder (order);
    if (workspace->window.size() != samples.size())
        makeHannWindow (samples.size(), workspace->window);
    const auto& window = workspace->window;
    auto* frame = transform.frame();
    for (size_t i = 0; i < samples.size(); ++i)
        frame[i] = window[i] * samples[i];
    std::fill (frame + samples.size(), frame + transform.size(), 0.0f);
    transform.run();

    const auto binCount = transform.size() / 2 + 1;
    spectrum.magnitudes.resize (binCount);
    spectrum.values.resize (binCount);
    spectrum.binWidthHz = sampleRate / static_cast<double> (transform.size());
    spectrum.windowLength = samples.size();

    for (size_t k = 0; k < binCount; ++k)
    {
        const auto value = transform.value (k);
        const auto magnitude = magnitudeOf (value);
        spectrum.values[k] = value;
        spectrum.magnitudes[k] = magnitude;
        spectrum.totalEnergy += static_cast<double> (magnitude) * static_cast<double> (magnitude);
        spectrum.maxMagnitude = std::max (spectrum.maxMagnitude, static_cast<double> (magnitude));
    }

    return spectrum;
}

} // namespace quorvin
