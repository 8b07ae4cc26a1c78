#include "analysis/PitchDetection.h"

#include <algorithm>
#include <cmath>

namespace quorvin
{
namespace
{
constexpr double lowestPitchHz = 30.0;
constexpr double levelGate = 0.003;
constexpr float dipThreshold = 0.15f;
constexpr size_t shortestUsableHalfWindow = 3;

/** Σ (x[k] - y[k])², each difference in single precision, squares summed in double precision. */
double sumOfSquaredDifferences (const float* x, const float* y, size_t count) noexcept
{
    // Eight independent partial sums: the additions overlap instead of waiting on each other,
    // which measured faster than packed two-lane arithmetic on baseline x86-64.
    constexpr size_t lanes = 8;
    double partial[lanes] = {};

    size_t k = 0;
    for (; k + lanes <= count; k += lanes)
    {
        for (size_t lane = 0; lane < lanes; ++lane)
        {
            const double difference = x[k + lane] - y[k + lane];
            partial[lane] += difference * difference;
        }
    }

    double sum = 0.0;
    for (; k < count; ++k)
    {
        const double difference = x[k] - y[k];
        sum += difference * difference;
    }

    for (auto value : partial)
        sum += value;

    return sum;
}

/** YIN's cumulative-mean-normalised difference d′ over lags 0 .. half - 1; d′[0] = 1. Values
    near 0 mark lags at which the window repeats itself. */
std::vector<float> normalisedDifference (const float* x, size_t half)
{
    std::vector<float> normalised (half, 1.0f);
    double runningSum = 0.0;

    for (size_t lag = 1; lag < half; ++lag)
    {
        const auto difference = sumOfSquaredDifferences (x, x + lag, half);
        runningSum += difference;

        if (runningSum > 0.0)
            normalised[lag] = static_cast<float> (difference * static_cast<double> (lag) / runningSum);
    }

    return normalised;
}

/** The first lag whose d′ dips below the threshold, walked down to the bottom of its dip; else the
    deepest lag below 1; 0 when there is none. Lag 1 is never chosen. */
size_t chooseLag (const std::vector<float>& normalised) noexcept
{
    const auto half = normalised.size();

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
double refineLag (const std::vector<float>& normalised, size_t lag) noexcept
{
    const auto a = normalised[lag - 1];
    const auto b = normalised[lag];
    const auto c = normalised[std::min (lag + 1, normalised.size() - 1)];
    const auto curvature = a - 2.0f * b + c;

    if (std::abs (static_cast<double> (curvature)) < 1.0e-12)
        return static_cast<double> (lag);

    const auto refined = static_cast<double> (lag) + (static_cast<double> (a) - static_cast<double> (c)) / (2.0 * static_cast<double> (curvature));
    if (refined > static_cast<double> (lag) + 1.0 || refined < static_cast<double> (lag) - 1.0)
        return static_cast<double> (lag);

    return refined;
}
} // namespace

PitchEstimate detectPitch (const std::vector<float>& samples, double sampleRate)
{
    PitchEstimate estimate;

    const auto half = samples.size() / 2;
    estimate.underBuffered = static_cast<double> (half) < std::ceil (sampleRate / lowestPitchHz);

    if (! (sampleRate > 0.0) || half < shortestUsableHalfWindow)
        return estimate;

    double sumOfSquares = 0.0;
    for (auto sample : samples)
        sumOfSquares += static_cast<double> (sample) * static_cast<double> (sample);

    // A window holding NaN or infinity has no level and no pitch.
    if (! std::isfinite (sumOfSquares))
        return estimate;

    estimate.rms = std::sqrt (sumOfSquares / static_cast<double> (samples.size()));
    if (estimate.rms < levelGate)
        return estimate;

    const auto normalised = normalisedDifference (samples.data(), half);
    const auto lag = chooseLag (normalised);
    if (lag == 0)
        return estimate;

    const auto frequency = sampleRate / refineLag (normalised, lag);
    if (! (frequency >= lowestPitchHz) || ! std::isfinite (frequency))
        return estimate;

    estimate.frequency = frequency;
    estimate.confidence = std::clamp (1.0 - static_cast<double> (normalised[lag]), 0.0, 1.0);
    return estimate;
}

} // namespace quorvin
