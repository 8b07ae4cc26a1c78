/*
 * Keeps running totals of frames, peak and energy, and converts them to decibels only when a
 * reading is taken, which also clears them for the next stretch.
 */
#include "analysis/InputLevel.h"

#include <algorithm>
#include <cmath>

namespace quorvin
{
namespace
{
double toDb (double magnitude) noexcept
{
    // The logarithm of zero is minus infinity, so silence takes the floor directly; 0.5 gives
    // about -6 dB.
    return magnitude > 0.0 ? std::max (InputLevel::floorDb, 20.0 * std::log10 (magnitude)) : InputLevel::floorDb;
}
} // namespace

void InputLevelMeter::add (int count, float blockPeak, double blockSumOfSquares) noexcept
{
    frames += count;
    peak = std::max (peak, blockPeak);
    sumOfSquares += blockSumOfSquares;
}

InputLevel InputLevelMeter::takeReading() noexcept
{
    InputLevel level;
    if (frames > 0)
    {
        level.rmsDb = toDb (std::sqrt (sumOfSquares / static_cast<double> (frames)));
        level.peakDb = toDb (peak);
        level.clipped = peak >= InputLevel::clipMagnitude;
    }
    reset();
    return level;
}

void InputLevelMeter::reset() noexcept
{
    frames = 0;
    peak = 0.0f;
    sumOfSquares = 0.0;
}

} // namespace quorvin
