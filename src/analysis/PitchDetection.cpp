#include "analysis/PitchDetection.h"

#include "analysis/FftwPlanning.h"
#include "analysis/PitchHelpers.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <new>

namespace quorvin
{
namespace
{
constexpr double levelGate = 0.003;
constexpr float dipThreshold = 0.15f;
constexpr size_t shortestUsableHalfWindow = 3;

/** The transforms that correlate the first half of a window with the whole window at one size:
    two forward real transforms and one inverse, on buffers of their own. */
class CorrelationTransforms
{
public:
    explicit CorrelationTransforms (size_t transformSize)
        : size (transformSize),
          whole (fftw_alloc_real (transformSize)),
          firstHalf (fftw_alloc_real (transformSize)),
          correlation (fftw_alloc_real (transformSize)),
          wholeSpectrum (fftw_alloc_complex (transformSize / 2 + 1)),
          halfSpectrum (fftw_alloc_complex (transformSize / 2 + 1))
    {
        if (whole == nullptr || firstHalf == nullptr || correlation == nullptr || wholeSpectrum == nullptr || halfSpectrum == nullptr)
        {
            release();
            throw std::bad_alloc();
        }

        const auto n = static_cast<int> (size);
        serialiseFftwPlanning();
        // Estimated rather than measured plans: planning stays quick on the first pass, and the
        // same size always runs the same arithmetic.
        forwardWhole = fftw_plan_dft_r2c_1d (n, whole, wholeSpectrum, FFTW_ESTIMATE);
        forwardHalf = fftw_plan_dft_r2c_1d (n, firstHalf, halfSpectrum, FFTW_ESTIMATE);
        inverse = fftw_plan_dft_c2r_1d (n, wholeSpectrum, correlation, FFTW_ESTIMATE);
    }

    ~CorrelationTransforms() { release(); }

    CorrelationTransforms (const CorrelationTransforms&) = delete;
    CorrelationTransforms& operator= (const CorrelationTransforms&) = delete;

    /** r(τ) = Σ x[k] · x[k + τ] over k = 0 .. half - 1, for τ = 0 .. half - 1, scaled by the
        transform size; `x` holds at least 2 · half samples and 2 · half ≤ size. */
    const double* correlate (const float* x, size_t half) noexcept
    {
        std::fill (whole, whole + size, 0.0);
        std::fill (firstHalf, firstHalf + size, 0.0);
        for (size_t k = 0; k < half; ++k)
        {
            whole[k] = firstHalf[k] = static_cast<double> (x[k]);
            whole[k + half] = static_cast<double> (x[k + half]);
        }

        fftw_execute (forwardWhole);
        fftw_execute (forwardHalf);

        // The correlation theorem: conj(H) · X transforms back to Σ h[k] · x[k + τ]. Nothing wraps
        // around, as k + τ stays below 2 · half.
        auto* product = reinterpret_cast<std::complex<double>*> (wholeSpectrum);
        const auto* halfBins = reinterpret_cast<const std::complex<double>*> (halfSpectrum);
        for (size_t bin = 0; bin <= size / 2; ++bin)
            product[bin] *= std::conj (halfBins[bin]);

        fftw_execute (inverse);
        return correlation;
    }

    const size_t size;

private:
    void release() noexcept
    {
        for (auto* plan : { forwardWhole, forwardHalf, inverse })
            if (plan != nullptr)
                fftw_destroy_plan (plan);

        fftw_free (whole);
        fftw_free (firstHalf);
        fftw_free (correlation);
        fftw_free (wholeSpectrum);
        fftw_free (halfSpectrum);
    }

    double* whole;
    double* firstHalf;
    double* correlation;
    fftw_complex* wholeSpectrum;
    fftw_complex* halfSpectrum;
    fftw_plan forwardWhole = nullptr;
    fftw_plan forwardHalf = nullptr;
    fftw_plan inverse = nullptr;
};

size_t orderAtLeast (size_t target) noexcept
{
    size_t order = 0;
    while ((size_t { 1 } << order) < target)
        ++order;
    return order;
}

/** The first lag whose d′ dips below the threshold, walked down to the bottom of its dip; else the
    deepest lag below 1; 0 when there is none. Lag 1 is never chosen. */
size_t chooseLag (const float* normalised, size_t half) noexcept
{
    for (size_t lag = 2; lag < half; ++lag)
    {
        if (normalised[lag] < dipThreshold)
        {
            while (lag + 1 < half && normalised[lag] > normalised[lag + 1])
                ++lag;
            return lag;
        }
    }

    size_t deepest = 0;
    auto deepestValue = 1.0f;
    for (size_t lag = 2; lag < half; ++lag)
    {
        if (normalised[lag] < deepestValue)
        {
            deepestValue = normalised[lag];
            deepest = lag;
        }
    }

    return deepest;
}

/** Lag refined between samples through a parabola over its neighbours; refinements of more than
    one sample are not trusted. */
double refineLag (const float* normalised, size_t half, size_t lag) noexcept
{
    const auto a = normalised[lag - 1];
    const auto b = normalised[lag];
    const auto c = normalised[std::min (lag + 1, half - 1)];
    const auto curvature = a - 2.0f * b + c;

    if (std::abs (static_cast<double> (curvature)) < 1.0e-12)
        return static_cast<double> (lag);

    const auto refined = static_cast<double> (lag) + (static_cast<double> (a) - static_cast<double> (c)) / (2.0 * static_cast<double> (curvature));
    if (refined > static_cast<double> (lag) + 1.0 || refined < static_cast<double> (lag) - 1.0)
        return static_cast<double> (lag);

    return refined;
}
} // namespace

struct PitchDetector::Workspace
{
    /** Indexed by the transform's order; made on the first window that needs the size. */
    std::vector<std::unique_ptr<CorrelationTransforms>> transforms;

    /** squaresBefore[n] = Σ x[k]² over k < n. */
    std::vector<double> squaresBefore;

    std::vector<float> normalised;

    CorrelationTransforms& transformsFor (size_t half)
    {
        const auto order = orderAtLeast (2 * half);
        if (transforms.size() <= order)
            transforms.resize (order + 1);
        if (transforms[order] == nullptr)
            transforms[order] = std::make_unique<CorrelationTransforms> (size_t { 1 } << order);
        return *transforms[order];
    }

    /** YIN's cumulative-mean-normalised difference d′ over lags 0 .. half - 1, d′[0] = 1, from
        d(τ) = e(0) + e(τ) - 2 r(τ), where e(τ) is the energy of x[τ .. τ + half - 1]. Every term is
        in double precision: near a dip d is a small difference of large terms. */
    void computeNormalisedDifference (const float* x, size_t half)
    {
        auto& transform = transformsFor (half);

        squaresBefore.resize (2 * half + 1);
        squaresBefore[0] = 0.0;
        for (size_t k = 0; k < 2 * half; ++k)
            squaresBefore[k + 1] = squaresBefore[k] + static_cast<double> (x[k]) * static_cast<double> (x[k]);

        const auto* correlation = transform.correlate (x, half);
        const auto scale = 2.0 / static_cast<double> (transform.size);
        const auto firstHalfEnergy = squaresBefore[half];

        normalised.assign (half, 1.0f);
        double runningSum = 0.0;

        for (size_t lag = 1; lag < half; ++lag)
        {
            const auto shiftedEnergy = squaresBefore[lag + half] - squaresBefore[lag];
            // Rounding may take a difference that is truly 0 a hair below it.
            const auto difference = std::max (0.0, firstHalfEnergy + shiftedEnergy - scale * correlation[lag]);
            runningSum += difference;

            if (runningSum > 0.0)
                normalised[lag] = static_cast<float> (difference * static_cast<double> (lag) / runningSum);
        }
    }
};

PitchDetector::PitchDetector() : workspace (std::make_unique<Workspace>()) {}

PitchDetector::~PitchDetector() = default;

PitchEstimate PitchDetector::detect (const std::vector<float>& samples, double sampleRate)
{
    PitchEstimate estimate;
    if (! yin::measureLevel (samples, sampleRate, estimate))
        return estimate;

    const auto half = samples.size() / 2;
    workspace->computeNormalisedDifference (samples.data(), half);
    yin::readPitch (workspace->normalised.data(), half, sampleRate, estimate);
    return estimate;
}

namespace yin
{
    bool measureLevel (const std::vector<float>& samples, double sampleRate, PitchEstimate& estimate) noexcept
    {
        const auto half = samples.size() / 2;
        estimate.underBuffered = static_cast<double> (half) < std::ceil (sampleRate / lowestPitchHz);

        if (! (sampleRate > 0.0) || half < shortestUsableHalfWindow)
            return false;

        double sumOfSquares = 0.0;
        for (auto sample : samples)
            sumOfSquares += static_cast<double> (sample) * static_cast<double> (sample);

        // A window holding NaN or infinity has no level and no pitch.
        if (! std::isfinite (sumOfSquares))
            return false;

        estimate.rms = std::sqrt (sumOfSquares / static_cast<double> (samples.size()));
        return estimate.rms >= levelGate;
    }

    void readPitch (const float* normalised, size_t half, double sampleRate, PitchEstimate& estimate) noexcept
    {
        const auto lag = chooseLag (normalised, half);
        if (lag == 0)
            return;

        const auto frequency = sampleRate / refineLag (normalised, half, lag);
        if (! (frequency >= lowestPitchHz) || ! std::isfinite (frequency))
            return;

        estimate.frequency = frequency;
        estimate.confidence = std::clamp (1.0 - static_cast<double> (normalised[lag]), 0.0, 1.0);
    }
} // namespace yin

} // namespace quorvin
