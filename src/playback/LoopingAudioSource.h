#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>
#include <optional>

namespace quorvin
{

/** A track that can repeat a stretch of itself: the A-B loop of a practice player.

    The source presents one continuous stream to the read-ahead buffering above it. Stream
    positions only grow while it plays: when the track position reaches the loop's end, the stream
    goes on with the loop's start, and for its first 10 ms the track's continuation past the end
    fades out under it, so the seam neither gaps nor clicks and everything above (buffering,
    resampling, time-stretch) sees one stream. Each jump in the track position is recorded, so that
    a stream position the player has reached maps back to its track position (`trackPositionAt`).

    A loop applies from the position where the track is read: reading before its end, the stream
    wraps at the end; reading after it, the track plays on to its end. `getTotalLength` is the
    stream position where the track will end, far off while a loop holds playback.

    Seeks go through `streamPositionForSeek`, which gives a stream position past everything read
    so far or being read, so that the buffering above drops what it holds and reads the new place.

    Threads: `getNextAudioBlock`, `setNextReadPosition` and `getNextReadPosition` run on the
    read-ahead thread (and while the device prepares); `getTotalLength` and `isLooping` on the
    audio thread, without a lock; the loop, seek and mapping calls on the command and status
    threads. The read-ahead side never allocates.
*/
class LoopingAudioSource final : public juce::PositionableAudioSource
{
public:
    /** Wraps `track` (not owned; it must outlive this object), which plays at `sampleRate` with
        up to `numChannels` channels. */
    LoopingAudioSource (juce::PositionableAudioSource& track, double sampleRate, int numChannels);
    ~LoopingAudioSource() override;

    LoopingAudioSource (const LoopingAudioSource&) = delete;
    LoopingAudioSource& operator= (const LoopingAudioSource&) = delete;

    void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override;
    void releaseResources() override;
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;
    void setNextReadPosition (juce::int64 streamPosition) override;
    juce::int64 getNextReadPosition() const override;
    juce::int64 getTotalLength() const override;
    bool isLooping() const override;

    /** Loops from `start` to `end` (track samples), or clears the loop when `end` is not after
        `start`. */
    void setLoop (juce::int64 start, juce::int64 end);

    void clearLoop();

    /** The loop's start and end in track samples, if one is set. */
    std::optional<juce::Range<juce::int64>> loop() const;

    /** The stream position at which to continue at `trackPosition` (clamped to the track). */
    juce::int64 streamPositionForSeek (juce::int64 trackPosition);

    /** The track position that a stream position read before stands for, within the track. */
    juce::int64 trackPositionAt (juce::int64 streamPosition) const;

    /** The track position the next read starts from. */
    juce::int64 readTrackPosition() const;

    /** The track's length in samples. */
    juce::int64 trackLength() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace quorvin
