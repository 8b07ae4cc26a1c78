#pragma once

#include "realtime/Nonblocking.h"

#include <memory>
#include <vector>

namespace quorvin
{

/** The audio thread's part of a round-trip measurement: from the start of the block after
    `start`, it plays a prepared signal in place of the track and the monitor and records the
    raw input channel into a prepared buffer, frame for frame, until the buffer is full. Frame 0
    of the recording was captured together with the signal's first frame, so the echo's offset in
    the recording is the round trip in frames.

    The owner (one thread) prepares while the probe is idle and reads the recording once it has
    finished; the audio thread touches the buffers only while it plays, and allocates, locks and
    waits for nothing. A measurement the owner cancels while a block plays it ends at the next
    block.
*/
class RoundTripProbe
{
public:
    enum class Progress
    {
        idle,
        playing,
        finished
    };

    RoundTripProbe();
    ~RoundTripProbe();

    /** Owner, while idle: keeps the signal and room for `recordFrames` frames. */
    void prepare (std::vector<float> signal, int recordFrames);

    /** Owner: plays from the next block; false when a measurement is under way or nothing is
        prepared. */
    bool start() noexcept;

    /** Owner: where the measurement is. A cancelled one counts as playing until the audio
        thread has let go of it. */
    Progress progress() const noexcept;

    /** Owner: ends a measurement under way, or lets go of a finished one. */
    void cancel() noexcept;

    /** While no block runs (the device stopped): nothing plays any more. */
    void reset() noexcept;

    /** Owner, once finished: the signal played and the input recorded with it. */
    const std::vector<float>& signal() const noexcept;
    const std::vector<float>& recording() const noexcept;

    /** Audio thread, at the start of each block: true when this block plays the probe. */
    bool beginBlock() noexcept QUORVIN_NONBLOCKING;

    /** Audio thread, for `count` frames of a block that plays the probe: writes the signal (or
        silence after it) to `out` and records the input channel's frames from `offset` on
        (-1 mixes every input, as the capture does). */
    void process (const float* const* inputs, int numInputs, int channel, int offset, float* out, int count) noexcept QUORVIN_NONBLOCKING;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace quorvin
