#pragma once

#include "realtime/Nonblocking.h"

namespace quorvin
{

/** A real-time time-stretching engine with exact sample counts.

    Each `process` call consumes exactly the given number of input samples per channel and
    writes exactly the given number of output samples per channel; the speed of that call is
    input count / output count. Only `configure` may allocate: `reset` and `process` work within
    the storage it sized, so both may run on the audio thread.

    The latencies may be read from any thread while the audio thread processes.
*/
class StretchEngine
{
public:
    virtual ~StretchEngine() = default;

    /** Sets the engine up for a channel count and sample rate. A `process` call may then pass up
        to `maxInputCount` input and `maxOutputCount` output samples. May allocate. */
    virtual void configure (int numChannels, double sampleRate, int maxInputCount, int maxOutputCount) = 0;

    /** Pitch multiplier; 1 keeps the pitch. Call it from the thread that configures. */
    virtual void setTransposeFactor (double factor) = 0;

    /** Drops all buffered input, output and analysis history; the next `process` continues as
        after configuration. */
    virtual void reset() noexcept = 0;

    /** Consumes `inputCount` samples from each input channel and writes `outputCount` samples to
        each output channel. `inputCount` may be 0. */
    virtual void process (const float* const* input, int inputCount, float* const* output, int outputCount) noexcept QUORVIN_NONBLOCKING = 0;

    /** Latency on the input side, in input samples. */
    virtual int inputLatency() const noexcept = 0;

    /** Latency on the output side, in output samples. */
    virtual int outputLatency() const noexcept = 0;
};

} // namespace quorvin
