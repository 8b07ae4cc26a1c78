#pragma once

#include "realtime/Nonblocking.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>

namespace quorvin
{

class StretchEngine;

/** Plays another audio source at 0.25 to 2 times its speed, and up to an octave higher or lower,
    each independently of the other.

    The player pulls blocks from here and this source pulls the input it needs from the wrapped
    one: r input samples per output sample at speed r, in chunks of at most the prepared block
    size, with the fractional sample carried from chunk to chunk so the wrapped source advances
    at exactly r times real time (while the key is raised, the raising resampler's carry sets each
    chunk's count, to the same long-run total). Within a millionth of speed 1 the engine is bypassed: the
    wrapped source fills the block itself, bit for bit, with no added latency or cost, as long as
    the pitch is unchanged too.

    Threads: `prepareToPlay` and `releaseResources` run when the device starts and stops, never
    during `getNextAudioBlock` (the audio thread). `setRatio`, `setPitch` and `flush` may come from any
    thread and take effect at the next block (a pitch change while stretching moves no sample, so
    it is heard without a click or a gap); `latencySeconds` may be read from any thread. The
    audio thread allocates nothing and takes no lock.
*/
class StretchAudioSource final : public juce::AudioSource
{
public:
    /** Wraps `source` (not owned; it must outlive this object) with the Rubber Band engine. */
    explicit StretchAudioSource (juce::AudioSource& source);

    /** Wraps `source` with the given engine. */
    StretchAudioSource (juce::AudioSource& source, std::unique_ptr<StretchEngine> engine);

    ~StretchAudioSource() override;

    StretchAudioSource (const StretchAudioSource&) = delete;
    StretchAudioSource& operator= (const StretchAudioSource&) = delete;

    void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override;
    void releaseResources() override;
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) QUORVIN_NONBLOCKING override;

    /** Sets the speed (input samples per output sample), clamped to 0.25..2. */
    void setRatio (double newRatio) noexcept;

    /** Moves the pitch by `semitones` (fractions are cents), clamped to -12..12. */
    void setPitch (double semitones) noexcept;

    /** Drops the engine's buffered audio at the next block, after a seek or a new track. */
    void flush() noexcept;

    /** How far the audible output lags the wrapped source's position, in seconds; 0 while
        bypassing or unprepared. */
    double latencySeconds() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace quorvin
