#include "playback/LoopingAudioSource.h"

#include <array>
#include <atomic>
#include <cmath>
#include <mutex>

namespace quorvin
{
namespace
{
constexpr double fadeSeconds = 0.01;

// Jumps kept for mapping positions back: the read-ahead span over the shortest loop the player
// sets (0.05 s) at the lowest track rates is well within this.
constexpr int maxJumps = 256;

// The stream end while a loop holds playback: far beyond any session, yet exact in a double
// after rate conversions.
constexpr juce::int64 farStreamEnd = juce::int64 (1) << 50;

// How far short of a seek's stream position the transport's conversions may land.
constexpr juce::int64 seekLandingSamples = 2;

// From stream position `stream` on, the stream plays the track from `track`.
struct Jump
{
    juce::int64 stream = 0;
    juce::int64 track = 0;
};

// The state of the read: where the stream and the track stand, and the fade of the track's
// continuation past the loop's end under the loop's start.
struct ReadState
{
    juce::int64 stream = 0;
    juce::int64 track = 0;
    juce::int64 tailTrack = 0;
    int fadeDone = 0;
    int fadeLength = 0;
};
} // namespace

struct LoopingAudioSource::Impl
{
    Impl (juce::PositionableAudioSource& wrapped, double sampleRate, int numChannels)
        : track (wrapped),
          length (std::max (wrapped.getTotalLength(), juce::int64 (0))),
          fadeLength (std::max (1, static_cast<int> (std::lround (fadeSeconds * sampleRate)))),
          tail (std::max (numChannels, 1), fadeLength)
    {
        jumps[0] = {};
        streamEnd = length;
    }

    juce::PositionableAudioSource& track;
    const juce::int64 length;
    const int fadeLength;
    juce::AudioBuffer<float> tail;

    mutable std::mutex mutex;
    std::array<Jump, maxJumps> jumps;
    int oldestJump = 0;
    int numJumps = 1;
    ReadState read;
    juce::int64 furthestStream = 0;
    juce::int64 loopStart = 0;
    juce::int64 loopEnd = 0;
    bool looping = false;
    std::uint64_t generation = 0;

    std::atomic<juce::int64> streamEnd { 0 };
    std::atomic<juce::int64> readPosition { 0 };

    // The caller holds the mutex for everything below but `readTrack` and `mixTail`.
    const Jump& newestJump() const noexcept { return jumps[static_cast<size_t> ((oldestJump + numJumps - 1) % maxJumps)]; }

    void addJump (Jump jump) noexcept
    {
        if (numJumps == maxJumps)
        {
            oldestJump = (oldestJump + 1) % maxJumps;
            --numJumps;
        }

        jumps[static_cast<size_t> ((oldestJump + numJumps) % maxJumps)] = jump;
        ++numJumps;
    }

    // The newest jump at or before `stream`; the oldest one extends backwards.
    const Jump& jumpFor (juce::int64 stream) const noexcept
    {
        for (int i = numJumps - 1; i > 0; --i)
        {
            const auto& jump = jumps[static_cast<size_t> ((oldestJump + i) % maxJumps)];
            if (jump.stream <= stream)
                return jump;
        }

        return jumps[static_cast<size_t> (oldestJump)];
    }

    juce::int64 unclampedTrackAt (juce::int64 stream) const noexcept
    {
        const auto& jump = jumpFor (stream);
        return jump.track + (stream - jump.stream);
    }

    void updateStreamEnd() noexcept
    {
        if (looping && read.track < loopEnd)
        {
            streamEnd = farStreamEnd;
            return;
        }

        const auto& jump = newestJump();
        streamEnd = jump.stream + (length - jump.track);
    }

    void moveTo (const ReadState& state) noexcept
    {
        read = state;
        furthestStream = std::max (furthestStream, state.stream);
        readPosition = state.stream;
        updateStreamEnd();
    }

    void readTrack (const juce::AudioSourceChannelInfo& info, juce::int64 position) noexcept
    {
        if (track.getNextReadPosition() != position)
            track.setNextReadPosition (position);

        track.getNextAudioBlock (info);
    }

    // The track's continuation past the loop's end fades out under the first samples of the
    // loop's start, which fade in: a raised-cosine crossfade that keeps the sum's level for
    // material that matches at the seam.
    void mixTail (const juce::AudioSourceChannelInfo& info, ReadState& state, int count) noexcept
    {
        readTrack (juce::AudioSourceChannelInfo (&tail, 0, count), state.tailTrack);

        for (int channel = 0; channel < info.buffer->getNumChannels(); ++channel)
        {
            auto* samples = info.buffer->getWritePointer (channel, info.startSample);
            const auto* faded = tail.getReadPointer (std::min (channel, tail.getNumChannels() - 1));

            for (int i = 0; i < count; ++i)
            {
                const auto phase = (state.fadeDone + i + 0.5) / state.fadeLength;
                const auto fadeIn = static_cast<float> (0.5 - 0.5 * std::cos (M_PI * phase));
                samples[i] = fadeIn * samples[i] + (1.0f - fadeIn) * faded[i];
            }
        }

        state.fadeDone += count;
        state.tailTrack += count;
    }
};

LoopingAudioSource::LoopingAudioSource (juce::PositionableAudioSource& track, double sampleRate, int numChannels)
    : impl (std::make_unique<Impl> (track, sampleRate, numChannels))
{
}

LoopingAudioSource::~LoopingAudioSource() = default;

void LoopingAudioSource::prepareToPlay (int samplesPerBlockExpected, double sampleRate)
{
    impl->track.prepareToPlay (samplesPerBlockExpected, sampleRate);
}

void LoopingAudioSource::releaseResources()
{
    impl->track.releaseResources();
}

void LoopingAudioSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    if (info.buffer == nullptr || info.numSamples <= 0)
        return;

    std::unique_lock<std::mutex> lock (impl->mutex);
    const auto generation = impl->generation;
    auto state = impl->read;
    const auto looping = impl->looping;
    const auto loopStart = impl->loopStart;
    const auto loopEnd = impl->loopEnd;
    // A seek while this block is read must land past it: the buffering above keeps the block as
    // read even when it is stale.
    impl->furthestStream = std::max (impl->furthestStream, state.stream + info.numSamples);
    lock.unlock();

    for (int done = 0; done < info.numSamples;)
    {
        const auto wraps = looping && state.track < loopEnd;
        auto count = info.numSamples - done;

        if (wraps)
            count = static_cast<int> (std::min<juce::int64> (count, loopEnd - state.track));

        const juce::AudioSourceChannelInfo piece (info.buffer, info.startSample + done, count);
        impl->readTrack (piece, state.track);

        if (state.fadeDone < state.fadeLength)
            impl->mixTail (piece, state, std::min (count, state.fadeLength - state.fadeDone));

        state.stream += count;
        state.track += count;
        done += count;

        if (wraps && state.track == loopEnd)
        {
            state.tailTrack = loopEnd;
            state.track = loopStart;
            state.fadeDone = 0;
            state.fadeLength = static_cast<int> (std::min ({ static_cast<juce::int64> (impl->fadeLength),
                                                             impl->length - loopEnd, loopEnd - loopStart }));

            lock.lock();
            if (impl->generation != generation)
                return;
            impl->addJump ({ state.stream, loopStart });
            lock.unlock();
        }
    }

    // A seek while the block was read has made it stale.
    lock.lock();
    if (impl->generation == generation)
        impl->moveTo (state);
}

void LoopingAudioSource::setNextReadPosition (juce::int64 streamPosition)
{
    const std::lock_guard<std::mutex> lock (impl->mutex);

    if (streamPosition == impl->read.stream)
        return;

    // Reading again from an earlier point (the device prepared anew) reads the jumps after it
    // again, under the loop as it is now.
    while (impl->numJumps > 1 && impl->newestJump().stream > streamPosition)
        --impl->numJumps;

    const auto unclamped = impl->unclampedTrackAt (streamPosition);
    const auto trackPosition = juce::jlimit (juce::int64 (0), impl->length, unclamped);

    if (trackPosition != unclamped)
        impl->addJump ({ streamPosition, trackPosition });

    ++impl->generation;
    impl->moveTo ({ streamPosition, trackPosition, 0, 0, 0 });
}

juce::int64 LoopingAudioSource::getNextReadPosition() const
{
    return impl->readPosition;
}

juce::int64 LoopingAudioSource::getTotalLength() const
{
    return impl->streamEnd;
}

bool LoopingAudioSource::isLooping() const
{
    // The stream itself never wraps: it only grows.
    return false;
}

void LoopingAudioSource::setLoop (juce::int64 start, juce::int64 end)
{
    const std::lock_guard<std::mutex> lock (impl->mutex);
    impl->loopStart = juce::jlimit (juce::int64 (0), impl->length, start);
    impl->loopEnd = juce::jlimit (juce::int64 (0), impl->length, end);
    impl->looping = impl->loopEnd > impl->loopStart;
    impl->updateStreamEnd();
}

void LoopingAudioSource::clearLoop()
{
    const std::lock_guard<std::mutex> lock (impl->mutex);
    impl->looping = false;
    impl->updateStreamEnd();
}

std::optional<juce::Range<juce::int64>> LoopingAudioSource::loop() const
{
    const std::lock_guard<std::mutex> lock (impl->mutex);

    if (! impl->looping)
        return std::nullopt;

    return juce::Range<juce::int64> (impl->loopStart, impl->loopEnd);
}

juce::int64 LoopingAudioSource::streamPositionForSeek (juce::int64 trackPosition)
{
    const std::lock_guard<std::mutex> lock (impl->mutex);

    // Past everything read, so that nothing buffered stands for it; the transport's conversions
    // of the position may land a sample or two short, which the jump extends back to.
    const auto stream = impl->furthestStream + seekLandingSamples;
    const auto position = juce::jlimit (juce::int64 (0), impl->length, trackPosition);

    impl->oldestJump = 0;
    impl->numJumps = 1;
    impl->jumps[0] = { stream, position };
    ++impl->generation;
    impl->moveTo ({ stream, position, 0, 0, 0 });
    return stream;
}

juce::int64 LoopingAudioSource::trackPositionAt (juce::int64 streamPosition) const
{
    const std::lock_guard<std::mutex> lock (impl->mutex);
    const auto& oldest = impl->jumps[static_cast<size_t> (impl->oldestJump)];

    // A position the transport landed on just short of a seek stands for the seek's target.
    const auto landed = streamPosition < oldest.stream && streamPosition >= oldest.stream - seekLandingSamples;
    const auto track = landed ? oldest.track : impl->unclampedTrackAt (streamPosition);
    return juce::jlimit (juce::int64 (0), impl->length, track);
}

juce::int64 LoopingAudioSource::readTrackPosition() const
{
    const std::lock_guard<std::mutex> lock (impl->mutex);
    return impl->read.track;
}

juce::int64 LoopingAudioSource::trackLength() const noexcept
{
    return impl->length;
}

} // namespace quorvin
