#pragma once

#include "realtime/Nonblocking.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>

namespace quorvin
{

/** The tone mode a preset name selects: 1 for "direct", 2 to 6 for "guitar-clean",
    "guitar-crunch", "guitar-lead", "bass-clean" and "bass-drive", 0 (silence) for any other
    name. Names are compared exactly, letter case included. */
int toneModeForPreset (const juce::String& name) noexcept;

/** The output gain of a monitor level in percent: 0.8 · (p / 100)², with p clamped to 0..100.
    35 % gives 0.098, 100 % gives 0.8. */
float monitorLevelGain (double percent) noexcept;

/** The amp simulation through which the instrument is monitored, one mono block at a time.

    Modes: "direct" passes the input through a DC blocker and the soft limiter at gain 0.72;
    the five amp models run input EQ, a 4× oversampled biased waveshaper mixed with the clean
    signal, a synthesised speaker cabinet, output EQ, the soft limiter and a trim. Every other
    preset name is silence. Every mode ends in the monitor level, which ramps over 12 ms.

    Threads:
    - The constructor and prepare() allocate; prepare() runs while the device is stopped,
      never at the same time as process() or reset().
    - process() runs on the audio thread: it never allocates, locks or throws.
    - setPreset() and setLevel() may be called from the main thread at any time, also while
      process() runs. Each stores one atomic value that process() reads once per block; a new
      mode takes effect at the next block, starting its chain from silence.

    Input samples are expected in [−1, 1]; anything else (including NaN and infinities) is
    limited to that range, or read as silence, before it reaches any filter state.
*/
class AmpProcessor
{
public:
    AmpProcessor();
    ~AmpProcessor();

    AmpProcessor (const AmpProcessor&) = delete;
    AmpProcessor& operator= (const AmpProcessor&) = delete;

    /** Designs every filter, loads the five cabinets and sizes all buffers for blocks of up to
        `blockSize` samples (below 1 counts as 1), then resets. Sample rates below 1 Hz count as
        1 Hz. The cabinets are synthesised and built only for a rate or block size that differs
        from the last prepare; a restart with the same set-up reuses them and costs microseconds
        instead of milliseconds, with the same sound. */
    void prepare (double sampleRate, int blockSize);

    /** Processes channel 0 of the buffer in place; longer buffers than the prepared block size
        are processed in slices. Before prepare() and while silent, every channel is cleared. */
    void process (juce::AudioBuffer<float>& buffer) noexcept QUORVIN_NONBLOCKING;

    /** Clears all filter, oversampler and convolution state and forgets the active mode; the
        level ramp is left alone. */
    void reset() noexcept;

    void setPreset (const juce::String& name) noexcept;
    void setLevel (double percent) noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace quorvin
