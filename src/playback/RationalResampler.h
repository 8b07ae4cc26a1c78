#pragma once

#include "realtime/Nonblocking.h"

#include <memory>

namespace quorvin
{

/** Changes a stream's number of samples by a small ratio: every `down` input samples become `up`
    output samples. Played at the same rate, the stream then runs down/up times as fast, and its
    tones move by that factor. Content the output cannot carry, which would fold back into the
    audible band, is filtered out (a windowed-sinc low-pass just below the lower of the two
    Nyquist frequencies).

    Output sample j stands for the input at j·down/up − `inputDelay()` samples. Storage is sized
    in `prepare`; `process` and `reset` never allocate.
*/
class RationalResampler
{
public:
    RationalResampler (int up, int down);
    ~RationalResampler();

    RationalResampler (const RationalResampler&) = delete;
    RationalResampler& operator= (const RationalResampler&) = delete;

    /** A `process` call may then pass up to `maxInputCount` samples per channel. May allocate. */
    void prepare (int numChannels, int maxInputCount);

    /** Forgets all earlier input: the stream starts from silence. */
    void reset() noexcept;

    /** Consumes `inputCount` samples of each channel and returns how many output samples it wrote
        to each output channel (up/down of the input over time, at most `maxOutputCount`). */
    int process (const float* const* input, int inputCount, float* const* output) noexcept QUORVIN_NONBLOCKING;

    /** The most output samples one `process` call of `inputCount` samples may write. */
    int maxOutputCount (int inputCount) const noexcept;

    /** The filter's delay, in input samples. */
    double inputDelay() const noexcept;

    /** The filter's delay, in output samples. */
    double outputDelay() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace quorvin
