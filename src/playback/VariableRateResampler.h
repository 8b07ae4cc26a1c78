#pragma once

#include <memory>

namespace quorvin
{

/** Plays a stream at a speed that may change at any sample: each output sample reads the input
    `speed` samples further on than the one before, by windowed-sinc interpolation. Played at the
    same rate, the stream runs `speed` times as fast and its tones move up by that factor.

    Above speed 1 the kernel widens by the speed, so content the output cannot carry is filtered
    out instead of folding back; at speed 1 and below it passes the band untouched, and at speed
    exactly 1 the output is the input, delayed. The delay is fixed in input samples, so a change
    of speed moves no sample and the output stays continuous.

    Counts are exact: `inputNeeded` tells how many input samples the next `process` call of a given
    output count consumes, with the fractional position carried from call to call. Storage is sized
    in `prepare`; `setSpeed`, `process` and `reset` never allocate. The kernel is kept as a table of
    phases; the first `process` call at a new speed above 1 remakes it (about 33 000 kernel
    lookups at speed 2), so a speed that glides above 1 costs that on every call.
*/
class VariableRateResampler
{
public:
    static constexpr double minSpeed = 0.5;
    static constexpr double maxSpeed = 2.0;

    VariableRateResampler();
    ~VariableRateResampler();

    VariableRateResampler (const VariableRateResampler&) = delete;
    VariableRateResampler& operator= (const VariableRateResampler&) = delete;

    /** A `process` call may then write up to `maxOutputCount` samples per channel. May allocate. */
    void prepare (int numChannels, int maxOutputCount);

    /** Forgets all earlier input: the stream starts from silence. */
    void reset() noexcept;

    /** Input samples per output sample, clamped to minSpeed..maxSpeed; applies from the next call. */
    void setSpeed (double newSpeed) noexcept;

    /** The input count the next `process` call of `outputCount` samples consumes. */
    int inputNeeded (int outputCount) const noexcept;

    /** The most input samples one call of `outputCount` samples may consume. */
    static int maxInputCount (int outputCount) noexcept;

    /** Consumes `inputNeeded (outputCount)` samples of each channel and writes `outputCount`. */
    void process (const float* const* input, float* const* output, int outputCount) noexcept;

    /** How far the output lags the input, in input samples. */
    static double inputDelay() noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace quorvin
