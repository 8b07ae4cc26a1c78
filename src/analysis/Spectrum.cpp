#include "analysis/Spectrum.h"

#include "analysis/FftwPlanning.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <new>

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

/** A real-input transform of one size on aligned buffers of its own. */
class RealTransform
{
public:
    explicit RealTransform (size_t transformSize)
        : size (transformSize),
          input (fftwf_alloc_real (transformSize)),
          output (fftwf_alloc_complex (transformSize / 2 + 1))
    {
        if (input == nullptr || output == nullptr)
        {
            release();
            throw std::bad_alloc();
        }

        serialiseFftwPlanning();
        plan = fftwf_plan_dft_r2c_1d (static_cast<int> (size), input, output, FFTW_ESTIMATE);
    }

    ~RealTransform() { release(); }

    RealTransform (const RealTransform&) = delete;
    RealTransform& operator= (const RealTransform&) = delete;

    /** The transform of `samples` weighted by `weights` and padded with zeros; size / 2 + 1 bins. */
    const fftwf_complex* run (const std::vector<float>& samples, const std::vector<float>& weights) noexcept
    {
        const auto length = samples.size();
        for (size_t i = 0; i < length; ++i)
            input[i] = weights[i] * samples[i];
        std::fill (input + length, input + size, 0.0f);

        fftwf_execute (plan);
        return output;
    }

    const size_t size;

private:
    void release() noexcept
    {
        if (plan != nullptr)
            fftwf_destroy_plan (plan);
        fftwf_free (input);
        fftwf_free (output);
    }

    float* input;
    fftwf_complex* output;
    fftwf_plan plan = nullptr;
};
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
    spectrum.magnitudes.clear();
    spectrum.binWidthHz = 0.0;
    spectrum.totalEnergy = 0.0;
    spectrum.maxMagnitude = 0.0;

    const auto order = std::max (orderAtLeast (std::ceil (sampleRate / largestBinWidthHz)),
                                 orderAtLeast (static_cast<double> (samples.size())));
    if (order > largestTransformOrder)
        return spectrum;

    auto& transform = workspace->transformOfOrder (order);
    if (workspace->window.size() != samples.size())
        makeHannWindow (samples.size(), workspace->window);
    const auto* bins = transform.run (samples, workspace->window);

    const auto binCount = transform.size / 2 + 1;
    spectrum.magnitudes.resize (binCount);
    spectrum.binWidthHz = sampleRate / static_cast<double> (transform.size);

    for (size_t k = 0; k < binCount; ++k)
    {
        const auto magnitude = std::hypot (bins[k][0], bins[k][1]);
        spectrum.magnitudes[k] = magnitude;
        spectrum.totalEnergy += static_cast<double> (magnitude) * static_cast<double> (magnitude);
        spectrum.maxMagnitude = std::max (spectrum.maxMagnitude, static_cast<double> (magnitude));
    }

    return spectrum;
}

} // namespace quorvin
