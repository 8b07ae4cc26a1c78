#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace quorvin
{

/** What the device callback knew about one captured block, beside its samples in the queue. */
struct CaptureStamp
{
    /** Samples of the block that went into the queue. */
    int frames = 0;

    /** Wall-clock milliseconds at which the block's newest sample reached the input. */
    double capturedAtMs = 0.0;

    /** Largest magnitude and sum of squares of the raw input channel over those samples,
        before the input gain. */
    float rawPeak = 0.0f;
    double rawSumOfSquares = 0.0;

    /** Whether the backing track played, the position (seconds) in the player's stream of
        the output frame rendered together with the block's first sample, and the playback
        speed. The stream is the track as the loop plays it: it runs straight on through seeks
        and loop rounds, and maps back to the track off the audio thread. */
    bool trackPlaying = false;
    double streamSeconds = 0.0;
    double trackRate = 1.0;
};

/** The stamps of captured blocks on their way from the device callback to the analysis worker:
    one producer and one consumer, lock-free, storage allocated once. The producer pushes a
    block's stamp before it publishes the block's samples, so every sample the consumer reads
    has its stamp queued already. */
class CaptureStampQueue
{
public:
    static constexpr int capacity = 8192;

    /** Producer: queues a stamp; false when the queue is full. */
    bool push (const CaptureStamp& stamp) noexcept;

    /** Producer: whether a stamp would fit now. */
    bool hasRoom() const noexcept;

    /** Consumer: appends every queued stamp to `out`, oldest first. */
    void drainInto (std::vector<CaptureStamp>& out);

    /** Empties the queue; only while neither side is using it. */
    void reset() noexcept;

private:
    juce::AbstractFifo fifo { capacity };
    std::vector<CaptureStamp> slots = std::vector<CaptureStamp> (capacity);
};

} // namespace quorvin
