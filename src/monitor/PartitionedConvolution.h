#pragma once

#include "realtime/Nonblocking.h"

#include <memory>

namespace quorvin
{

/** Convolves a mono stream with a fixed impulse response, without latency.

    The response is cut into partitions of the block size (the largest block, rounded up to a
    power of two) and each block's spectrum is multiplied with every partition's, on FFTW's
    single-precision real transforms of twice the block size: the sum over the earlier blocks is
    made once per block, and each call adds the block so far, so a call of any length up to the
    block size costs one forward and one inverse transform.

    `prepare` plans (under FFTW's planner lock) and allocates, while no `process` runs; `process`
    and `reset` never allocate, lock or wait.
*/
class PartitionedConvolution
{
public:
    PartitionedConvolution();
    ~PartitionedConvolution();

    PartitionedConvolution (const PartitionedConvolution&) = delete;
    PartitionedConvolution& operator= (const PartitionedConvolution&) = delete;

    /** Takes `length` samples of response (at least one is used; a missing one is silence) for
        calls of up to `maximumBlockSize` samples (at least 1), and resets. */
    void prepare (const float* response, int length, int maximumBlockSize);

    /** Forgets the input heard so far. */
    void reset() noexcept;

    /** Convolves `numSamples` (at most the prepared block size) in place; before `prepare` the
        samples are left as they are. */
    void process (float* samples, int numSamples) noexcept QUORVIN_NONBLOCKING;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace quorvin
