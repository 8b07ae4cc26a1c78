#pragma once

#include <cstdint>
#include <memory>

namespace quorvin
{

/** One note attack found in the input stream. */
struct Onset
{
    /** Index of the attack's first sample, counted from the first sample processed since
        `prepare` or `reset`. */
    std::int64_t sample = 0;

    /** Loudness of the attack: the level of its first 10 ms, −60 dBFS and below as 0, full
        scale as 1. */
    float strength = 0.0f;
};

/** Finds note attacks (plucks, re-plucks on a ringing string, hammer-ons, strums) in a mono
    stream, sample by sample.

    A log-compressed spectrum (frames longer than a low bass string's period, so its waveform does
    not flicker from frame to frame) on short hops is compared with a slightly older one whose bands
    are widened by a maximum filter, so a partial that glides (vibrato, bends) adds little while
    a new partial or a broadband transient adds a lot. Peaks of that novelty curve above an
    adaptive threshold (a multiple of its recent median plus a fixed floor) become attacks; an
    attack within 90 ms of the previous one is taken as part of it, so a strum counts once. A
    second, stricter path finds a string struck again at the same pitch, which brings no new
    partial: a clear peak of the phase deviation (how far each bin lies from what the frames
    before it predict), while the level rises clearly over its lowest point just before. Where
    the level instead falls to silence and does not rise, a note was damped: its end is no attack.
    An attack is then placed on the energy of the signal above 1 kHz: where it first rises clearly
    above its held, slowly decaying peak (the first of rises close together, so a strum starts at
    its first string, and the periodic peaks of a note still ringing do not count as a rise;
    rises more than 30 dB below the attack's loudest moment, a lossy sample's pre-echo, are
    ignored) or where the level of the whole band first rises far above its own held peak, a
    string that starts dark, whichever comes first; and from there on to where the new sound,
    over what rang before, first comes within 15 dB of its peak in the next 40 ms, in its energy
    above 1 kHz or in its level over the whole band, whichever comes first: a sample that swells
    in is placed on its loud part, whether it starts from silence or a ringing note hides its
    faint start, and one whose low partials sound loud before its bright ones is placed on the
    low ones. Where a ringing note hides a faint start that is neither louder nor brighter than
    it, the start still stops the ringing's waveform from repeating period after period: when the
    repetition broke shortly before the placed attack and stayed broken, the attack moves back to
    the break, and on from there to where the signal comes within 15 dB of its coming peak.

    Attacks are reported some 45 to 90 ms after they happen. `prepare` allocates; `process` and
    `reset` do not. One caller at a time.
*/
class OnsetDetector
{
public:
    OnsetDetector();
    ~OnsetDetector();

    OnsetDetector (const OnsetDetector&) = delete;
    OnsetDetector& operator= (const OnsetDetector&) = delete;

    /** Sizes the detector for a sample rate (8 kHz to 384 kHz) and resets it. */
    void prepare (double sampleRate);

    /** Forgets the stream: the next sample processed has index 0. */
    void reset() noexcept;

    /** Feeds `count` samples; writes at most `capacity` attacks found meanwhile to `found`,
        oldest first, and returns how many it wrote. */
    int process (const float* samples, int count, Onset* found, int capacity) noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace quorvin
