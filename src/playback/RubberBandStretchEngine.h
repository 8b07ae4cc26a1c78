#pragma once

#include "playback/StretchEngine.h"

#include <memory>

namespace quorvin
{

/** The Rubber Band library's R3 engine in real-time mode, behind the exact-count contract.

    The library takes any amount of input but hands its output back in bursts of a few hundred
    samples, so its output is collected in a ring. After a reset the library is primed with its
    preferred padding of silence and its start delay is dropped from its output, which then lines
    up with the input; the engine writes silence for exactly its latency and from then on plays
    the ring. `inputLatency` is the padding, `outputLatency` the start delay plus a cushion that
    the ring keeps in hand between bursts.

    The speed is learnt from the counts the caller passes (summed over a few thousand samples,
    since single calls round it; a clear jump is taken at once). The library's long-run output
    rate strays slightly from the ratio it is given, so the ratio is trimmed slowly to hold the
    ring's lowest level at the cushion; that also keeps the latency at its stated value.

    When a start (the first call after a reset) finds the track not slowed down, the library works
    on the input raised by a fifth, two thirds as many samples, and its output is lowered back: that
    costs about two thirds as much and keeps low notes clear, but drops what lay above about 15 kHz
    (at 48 kHz) until the next reset. The filters' delays are part of the stated latencies.

    Non-finite input samples enter the library as silence. `configure` must come first.
*/
class RubberBandStretchEngine final : public StretchEngine
{
public:
    RubberBandStretchEngine();
    ~RubberBandStretchEngine() override;

    RubberBandStretchEngine (const RubberBandStretchEngine&) = delete;
    RubberBandStretchEngine& operator= (const RubberBandStretchEngine&) = delete;

    void configure (int numChannels, double sampleRate, int maxInputCount, int maxOutputCount) override;
    void setTransposeFactor (double factor) override;
    void reset() noexcept override;
    void process (const float* const* input, int inputCount, float* const* output, int outputCount) noexcept QUORVIN_NONBLOCKING override;
    int inputLatency() const noexcept override;
    int outputLatency() const noexcept override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace quorvin
