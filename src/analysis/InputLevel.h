#pragma once

namespace quorvin
{

/** Level of the raw input over a stretch of time, as "input-analysis" reports it. */
struct InputLevel
{
    static constexpr double floorDb = -120.0;
    static constexpr float clipMagnitude = 0.999f;

    double rmsDb = floorDb;
    double peakDb = floorDb;
    bool clipped = false;
};

/** Sums raw input level block by block until a reading is taken. */
class InputLevelMeter
{
public:
    /** Adds `frames` samples whose largest magnitude was `peak` and sum of squares `sumOfSquares`. */
    void add (int frames, float peak, double sumOfSquares) noexcept;

    /** The level since the previous reading (the floor when nothing came), and starts over. */
    InputLevel takeReading() noexcept;

    void reset() noexcept;

private:
    long long frames = 0;
    float peak = 0.0f;
    double sumOfSquares = 0.0;
};

} // namespace quorvin
