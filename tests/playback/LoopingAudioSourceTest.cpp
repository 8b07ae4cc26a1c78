#include "playback/LoopingAudioSource.h"
#include "support/AllocationCounter.h"
#include "support/CaseNames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

namespace quorvin::test
{
namespace
{
constexpr double trackRate = 48000.0;
constexpr int fadeLength = 480; // 10 ms at 48 kHz

/** A track whose sample at each position is given by a function: by default the position
    plus one, so that every output sample says where in the track it came from. */
class FunctionTrack final : public juce::PositionableAudioSource
{
public:
    using Signal = std::function<float (juce::int64)>;

    explicit FunctionTrack (juce::int64 lengthInSamples, Signal signalToPlay = [] (juce::int64 p) { return static_cast<float> (p + 1); })
        : length (lengthInSamples), signal (std::move (signalToPlay))
    {
    }

    void prepareToPlay (int, double) override {}
    void releaseResources() override {}

    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
    {
        for (int channel = 0; channel < info.buffer->getNumChannels(); ++channel)
            for (int i = 0; i < info.numSamples; ++i)
            {
                const auto p = position + i;
                info.buffer->setSample (channel, info.startSample + i, p >= 0 && p < length ? signal (p) : 0.0f);
            }

        position += info.numSamples;
    }

    void setNextReadPosition (juce::int64 newPosition) override { position = newPosition; }
    juce::int64 getNextReadPosition() const override { return position; }
    juce::int64 getTotalLength() const override { return length; }
    bool isLooping() const override { return false; }

private:
    juce::int64 length;
    Signal signal;
    juce::int64 position = 0;
};

/** Reads `count` samples of the left channel in blocks of `blockSize`, as the read-ahead does. */
std::vector<float> readStream (LoopingAudioSource& source, int count, int blockSize = 512)
{
    std::vector<float> samples;
    juce::AudioBuffer<float> block (2, blockSize);

    for (int done = 0; done < count; done += blockSize)
    {
        const auto n = std::min (blockSize, count - done);
        source.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, n));
        samples.insert (samples.end(), block.getReadPointer (0), block.getReadPointer (0) + n);
    }

    return samples;
}

struct Rig
{
    explicit Rig (juce::int64 length = 10000) : track (length), source (track, trackRate, 2) {}

    FunctionTrack track;
    LoopingAudioSource source;
};

TEST (LoopingAudioSource, WrapsAtTheEndWithAShortCrossfadeAndMapsPositionsBack)
{
    Rig rig;
    rig.source.setLoop (1000, 3000);
    const auto stream = readStream (rig.source, 7000);

    // Before the first seam: the track itself.
    for (int i = 0; i < 3000; ++i)
        ASSERT_EQ (stream[static_cast<size_t> (i)], static_cast<float> (i + 1)) << i;

    for (int round = 0; round < 2; ++round)
    {
        const auto seam = 3000 + round * 2000;

        // The loop's start fades in over the track's continuation past the end...
        for (int i = 0; i < fadeLength; ++i)
        {
            const auto fadeIn = 0.5 - 0.5 * std::cos (M_PI * (i + 0.5) / fadeLength);
            const auto expected = fadeIn * (1001 + i) + (1.0 - fadeIn) * (3001 + i);
            ASSERT_NEAR (stream[static_cast<size_t> (seam + i)], expected, 1.0e-3 * expected) << seam + i;
        }

        // ... and then plays alone, round after round.
        for (int i = fadeLength; i < 2000; ++i)
            ASSERT_EQ (stream[static_cast<size_t> (seam + i)], static_cast<float> (1001 + i)) << seam + i;

        EXPECT_EQ (rig.source.trackPositionAt (seam), 1000);
        EXPECT_EQ (rig.source.trackPositionAt (seam + 1500), 2500);
    }

    EXPECT_EQ (rig.source.trackPositionAt (2999), 2999);
    EXPECT_EQ (rig.source.getNextReadPosition(), 7000);
    EXPECT_FALSE (rig.source.isLooping());
}

TEST (LoopingAudioSource, ASeamRunsOnWithoutAStepLargerThanTheSignalsOwn)
{
    // A tone whose loop cuts it at an arbitrary phase: the seam must not step further than the
    // tone does from one sample to the next.
    constexpr double frequency = 441.3;
    FunctionTrack track (48000, [] (juce::int64 p) { return 0.5f * static_cast<float> (std::sin (2.0 * M_PI * frequency * p / trackRate)); });
    LoopingAudioSource source (track, trackRate, 2);
    source.setLoop (4800, 4800 + 12345);

    const auto stream = readStream (source, 5 * 12345 + 4800);
    const auto ownStep = 0.5 * 2.0 * M_PI * frequency / trackRate;
    auto largest = 0.0;

    for (size_t i = 1; i < stream.size(); ++i)
        largest = std::max (largest, static_cast<double> (std::abs (stream[i] - stream[i - 1])));

    EXPECT_LT (largest, ownStep * 1.05);
}

struct EdgeCase
{
    const char* name;
    juce::int64 loopStart;
    juce::int64 loopEnd;
    juce::int64 seekTo;             // track position the read starts from
    std::optional<juce::Range<juce::int64>> kept;
    bool wraps;                     // the stream holds playback in the loop
};

class LoopEdges : public testing::TestWithParam<EdgeCase> {};

TEST_P (LoopEdges, ClampsClearsAndAppliesFromWhereTheTrackIsRead)
{
    const auto& c = GetParam();
    Rig rig;
    rig.source.setLoop (c.loopStart, c.loopEnd);
    EXPECT_EQ (rig.source.loop(), c.kept);

    const auto stream = rig.source.streamPositionForSeek (c.seekTo);
    EXPECT_EQ (rig.source.trackPositionAt (stream), std::clamp<juce::int64> (c.seekTo, 0, 10000));

    // The buffering above reads from a position one short of the seek's, as rounding may give.
    rig.source.setNextReadPosition (stream - 1);
    const auto samples = readStream (rig.source, 12000);

    if (c.wraps)
    {
        EXPECT_GT (rig.source.getTotalLength(), juce::int64 (1) << 40);
        EXPECT_LT (rig.source.trackPositionAt (stream - 1 + 12000), c.kept->getEnd());
    }
    else
    {
        // Runs on to the track's end: the stream ends there, and reads silence after it.
        const auto start = std::max<juce::int64> (std::clamp<juce::int64> (c.seekTo, 0, 10000) - 1, 0);
        EXPECT_EQ (rig.source.getTotalLength(), stream - 1 + (10000 - start));
        EXPECT_EQ (samples[0], static_cast<float> (start + 1));
        EXPECT_EQ (samples.back(), 0.0f);
    }
}

INSTANTIATE_TEST_SUITE_P (Cases, LoopEdges, testing::Values (
    EdgeCase { "InsideTheLoop", 1000, 3000, 2000, juce::Range<juce::int64> (1000, 3000), true },
    EdgeCase { "BeforeTheLoop", 1000, 3000, 10, juce::Range<juce::int64> (1000, 3000), true },
    EdgeCase { "AfterTheLoopRunsToTheEnd", 1000, 3000, 3001, juce::Range<juce::int64> (1000, 3000), false },
    EdgeCase { "EndBeyondTheTrackIsClamped", 8000, 20000, 8500, juce::Range<juce::int64> (8000, 10000), true },
    EdgeCase { "StartAfterEndClears", 3000, 1000, 2000, std::nullopt, false },
    EdgeCase { "EmptyLoopClears", 2000, 2000, 0, std::nullopt, false },
    EdgeCase { "NegativeStartIsClamped", -500, 1000, 0, juce::Range<juce::int64> (0, 1000), true },
    EdgeCase { "SeekPastTheTrackEnds", 1000, 3000, 20000, juce::Range<juce::int64> (1000, 3000), false }),
    CaseName());

TEST (LoopingAudioSource, ALoopEndingAtTheTracksEndWrapsWithoutReadingPastIt)
{
    Rig rig (4000);
    rig.source.setLoop (1000, 4000);
    const auto stream = readStream (rig.source, 5000);
    EXPECT_EQ (stream[3999], 4000.0f);
    EXPECT_EQ (stream[4000], 1001.0f);
    EXPECT_EQ (stream[4999], 2000.0f);
}

TEST (LoopingAudioSource, MovingTheLoopAppliesFromTheReadPosition)
{
    Rig rig;
    rig.source.setLoop (1000, 3000);
    readStream (rig.source, 2048);

    // The read position (2048) lies inside the new loop: it wraps at the new end.
    rig.source.setLoop (1500, 2500);
    auto stream = readStream (rig.source, 1000);
    EXPECT_EQ (rig.source.trackPositionAt (2048 + 452), 1500);
    EXPECT_EQ (stream[999], 1500.0f + 548.0f);

    // Now before the new loop: it plays up to the new end first.
    rig.source.setLoop (5000, 6000);
    readStream (rig.source, 4000);
    EXPECT_EQ (rig.source.trackPositionAt (5999), 4999);
    EXPECT_EQ (rig.source.trackPositionAt (6000), 5000);
    EXPECT_EQ (rig.source.trackPositionAt (7000), 5000);

    // A loop behind the read position no longer holds it: the track plays on to its end.
    rig.source.setLoop (100, 1000);
    EXPECT_LT (rig.source.getTotalLength(), juce::int64 (1) << 40);
    rig.source.clearLoop();
    EXPECT_FALSE (rig.source.loop().has_value());
}

TEST (LoopingAudioSource, ReadingAgainFromAnEarlierPointFollowsTheJumpsMadeSince)
{
    // A device that starts again makes the buffering read from the played position once more.
    Rig rig;
    rig.source.setLoop (1000, 3000);
    readStream (rig.source, 6000);

    rig.source.setNextReadPosition (3500);
    EXPECT_EQ (rig.source.trackPositionAt (3500), 1500);
    const auto again = readStream (rig.source, 10);
    EXPECT_EQ (again[0], 1501.0f);

    rig.source.setNextReadPosition (2500);
    EXPECT_EQ (readStream (rig.source, 1)[0], 2501.0f);
}

TEST (LoopingAudioSource, ReadingAcrossSeamsAllocatesNothing)
{
    Rig rig (100000);
    rig.source.setLoop (20000, 22400); // 0.05 s, the shortest loop the player sets
    juce::AudioBuffer<float> block (2, 2048);
    AllocationCounter counter;

    for (int i = 0; i < 200; ++i)
    {
        if (i == 100)
            rig.source.setLoop (21000, 30000);
        rig.source.getNextAudioBlock (juce::AudioSourceChannelInfo (block));
    }

    EXPECT_EQ (counter.count(), 0u);
}

struct SeekInFlightCase
{
    const char* name;
    juce::int64 target;
};

class SeekWhileReading : public ::testing::TestWithParam<SeekInFlightCase>
{
};

TEST_P (SeekWhileReading, LandsPastTheBlockBeingRead)
{
    // The read-ahead reads a block without the source's lock, and the buffering above keeps the
    // block as read even when a seek in the meantime made it stale. The seek must land past it:
    // otherwise the buffering plays the stale block as the new place and reads on from the
    // block's end, beyond the seek, where the track's end no longer lies where the seek put it.
    constexpr juce::int64 length = 10000;
    constexpr int blockSize = 2048;
    const auto target = GetParam().target;

    for (const auto readOnFromBlockEnd : { true, false })
    {
        LoopingAudioSource* reading = nullptr;
        std::optional<juce::int64> seekStream;
        FunctionTrack track (length, [&] (juce::int64 p) {
            if (reading != nullptr && ! seekStream)
                seekStream = reading->streamPositionForSeek (target);
            return static_cast<float> (p + 1);
        });
        LoopingAudioSource source (track, trackRate, 2);
        readStream (source, blockSize, blockSize);

        reading = &source;
        readStream (source, blockSize, blockSize);
        ASSERT_TRUE (seekStream.has_value());
        ASSERT_GE (*seekStream, 2 * blockSize);

        // The transport lands a sample or two short of the seek.
        const auto readOn = readOnFromBlockEnd ? juce::int64 (2 * blockSize) : *seekStream - 2;
        source.setNextReadPosition (readOn);
        const auto heard = readStream (source, blockSize, blockSize);
        EXPECT_EQ (source.trackPositionAt (*seekStream), target);
        EXPECT_EQ (source.getTotalLength(), *seekStream + length - target);
        EXPECT_EQ (heard[static_cast<size_t> (*seekStream - readOn)], target < length ? static_cast<float> (target + 1) : 0.0f);
    }
}

INSTANTIATE_TEST_SUITE_P (LoopingAudioSource, SeekWhileReading,
                          ::testing::Values (SeekInFlightCase { "ToTheEnd", 10000 },
                                             SeekInFlightCase { "ToTheMiddle", 5000 }),
                          CaseName());
} // namespace
} // namespace quorvin::test
