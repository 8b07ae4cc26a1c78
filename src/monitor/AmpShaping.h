#pragma once

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>

namespace quorvin
{

/** The amp's output limiter: the identity up to ±0.72, above it a cubic knee that leaves 0.72
    with slope 1 and reaches ±0.985 at ±1 with slope 0. Never beyond ±0.985. */
inline float softLimit (float x) noexcept
{
    constexpr float knee = 0.72f;
    constexpr float span = 1.0f - knee;

    const auto y = juce::jlimit (-1.0f, 1.0f, x);
    const auto a = std::abs (y);
    if (a <= knee)
        return y;

    const auto t = (a - knee) / span;
    const auto t2 = t * t;
    const auto t3 = t2 * t;
    const auto shaped = knee + span * (0.9464286f * (3.0f * t2 - 2.0f * t3) + (t3 - 2.0f * t2 + t));
    return std::copysign (shaped, y);
}

/** The drive stage's biased tanh curve: W(0) = 0, and the larger of |W(1)| and |W(−1)| is
    exactly 1. The bias makes the two sides clip differently, as a real gain stage does. */
class Waveshaper
{
public:
    Waveshaper (float drive, float biasOffset) noexcept
        : steepness (1.0f + drive),
          bias (biasOffset),
          centre (std::tanh (steepness * bias)),
          range (std::max (std::abs (std::tanh (steepness * (1.0f + bias)) - centre),
                           std::abs (std::tanh (steepness * (bias - 1.0f)) - centre)))
    {
    }

    float operator() (float z) const noexcept
    {
        return (std::tanh (steepness * (juce::jlimit (-1.0f, 1.0f, z) + bias)) - centre) / range;
    }

private:
    float steepness, bias, centre, range;
};

} // namespace quorvin
