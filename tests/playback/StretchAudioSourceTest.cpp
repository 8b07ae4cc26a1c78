/*
 * Checks how StretchAudioSource pulls from its source, cuts blocks into chunks, resets its engine
 * and reports latency. A StretchRig puts a signal generator before the stretcher and hands it a
 * counting wrapper around the engine, so a test can compare the samples that come out with the
 * counts recorded on both sides. A new speed or pitch shows up in the next block played, so the
 * tests set, play and then look. Some clear the recorded lists before the block they inspect,
 * because earlier blocks leave their entries there.
 */
#include "playback/StretchAudioSource.h"
#include "playback/StretchTestSources.h"
#include "playback/VariableRateResampler.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvin::test
{
namespace
{
constexpr double sampleRate = 48000.0;

/** A generating source, the real engine behind a counter, and the stretcher under test. */
struct StretchRig
{
    explicit StretchRig (GeneratorSource::Signal signal = sine (440.0, sampleRate))
        : source (std::move (signal))
    {
    }

    juce::AudioBuffer<float> play (int blockSize, int numBlocks, int numChannels = 2)
    {
        return render (stretch, blockSize, numBlocks, numChannels);
    }

    // Engine resets while one block of 256 samples is played.
    int resetsInNextBlock()
    {
        // Taken as a difference, so resets made by prepareToPlay or by earlier blocks do not
        // count.
        const auto before = engine.resets;
        play (256, 1);
        return engine.resets - before;
    }

    GeneratorSource source;
    std::unique_ptr<CountingEngine> ownedEngine = std::make_unique<CountingEngine>();
    // Bound while ownedEngine still holds the object. The move below hands over the pointer but
    // leaves the engine at its address, so tests can go on reading its counters. The members must
    // stay in this order: they are initialised as declared, and stretch needs both source and
    // ownedEngine.
    CountingEngine& engine = *ownedEngine;
    StretchAudioSource stretch { source, std::move (ownedEngine) };
};

struct BypassCase
{
    double ratio;
    bool bypassed;
    // In semitones, so -12 is an octave down. Cases that leave it out vary the speed alone.
    double pitch = 0.0;
};

class StretchBypass : public testing::TestWithParam<BypassCase> {};

TEST_P (StretchBypass, PassesTheSourceThroughBitForBitWithinAMillionthOfSpeedOne)
{
    StretchRig rig;
    rig.stretch.prepareToPlay (256, sampleRate);
    rig.stretch.setRatio (GetParam().ratio);
    rig.stretch.setPitch (GetParam().pitch);
    const auto output = rig.play (256, 20);

    // The generator computes a sample from its position alone, so one pull of 5120 samples gives
    // the same values as the rig's 20 pulls of 256.
    GeneratorSource reference (sine (440.0, sampleRate));
    juce::AudioBuffer<float> expected (2, output.getNumSamples());
    reference.getNextAudioBlock (juce::AudioSourceChannelInfo (expected));

    // Gathered into one flag because the stretched cases expect a difference, and a single
    // differing sample is enough for that.
    bool identical = true;
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < output.getNumSamples(); ++i)
            identical = identical && output.getSample (channel, i) == expected.getSample (channel, i);

    EXPECT_EQ (identical, GetParam().bypassed);
    EXPECT_EQ (rig.engine.calls.empty(), GetParam().bypassed);
    EXPECT_EQ (rig.stretch.latencySeconds() == 0.0, GetParam().bypassed);
}

// 1.0000005 is half a millionth away from 1 and bypasses; 1.0000011 is just over a millionth away
// and does not. Pitch has to be near zero as well: 1.0e-6 semitones still bypass, while 0.01, a
// frequency ratio of about 1.0006, needs the engine even at speed 1.
INSTANTIATE_TEST_SUITE_P (Ratios, StretchBypass, testing::Values (
    BypassCase { 1.0, true },
    BypassCase { 1.0000005, true },
    BypassCase { 0.9999995, true },
    BypassCase { 1.0000011, false },
    BypassCase { 1.0, true, 1.0e-6 },
    BypassCase { 1.0, false, 0.01 },
    BypassCase { 1.0, false, -12.0 }));

struct ChunkCase
{
    int preparedBlockSize;
    double requestedRatio;
    int deviceBlockSize;
    // One entry per device block, which holds as long as the device block is no longer than the
    // prepared one.
    std::vector<int> inputPerChunk;
};

class StretchChunks : public testing::TestWithParam<ChunkCase> {};

TEST_P (StretchChunks, PullsRatioTimesTheOutputCarryingTheFraction)
{
    const auto& c = GetParam();
    StretchRig rig;
    rig.stretch.prepareToPlay (c.preparedBlockSize, sampleRate);
    rig.stretch.setRatio (c.requestedRatio);
    // The length of the expected list also sets how many blocks are played.
    rig.play (c.deviceBlockSize, static_cast<int> (c.inputPerChunk.size()));

    // Compares the whole history of pulls, so it also fails if preparing had already pulled from
    // the source.
    EXPECT_EQ (rig.source.pulls, c.inputPerChunk);
}

// In the last case a chunk of 10 at 0.35 needs 3.5 samples: the first pulls 3 and carries 0.5, the
// second reaches 4.0, pulls 4 and carries nothing, and the pair repeats. Without the carry, every
// chunk would pull the same count and the source would drift from the requested speed.
INSTANTIATE_TEST_SUITE_P (Ratios, StretchChunks, testing::Values (
    ChunkCase { 512, 0.25, 512, { 128, 128, 128 } },
    ChunkCase { 512, 2.0, 512, { 1024, 1024, 1024 } },
    ChunkCase { 512, 0.1, 512, { 128, 128 } },   // clamped to 0.25
    ChunkCase { 512, 3.0, 512, { 1024, 1024 } }, // clamped to 2
    ChunkCase { 512, 0.75, 512, { 384, 384 } },
    ChunkCase { 10, 0.35, 10, { 3, 4, 3, 4, 3, 4 } }));

TEST (StretchAudioSource, ServesALongBlockInChunksAtTheirOwnOffsets)
{
    StretchRig rig;
    rig.stretch.prepareToPlay (512, sampleRate);
    // 512 * 0.75 is exactly 384, so the warm-up blocks leave no fraction that could shift the
    // counts expected below.
    rig.stretch.setRatio (0.75);
    rig.play (512, 60); // past the engine's start-up silence

    // Far outside the tone's amplitude of 0.5, so a sample that still holds it was not written.
    constexpr float untouched = 7.0f;
    juce::AudioBuffer<float> output (2, 1400);
    for (int channel = 0; channel < 2; ++channel)
        juce::FloatVectorOperations::fill (output.getWritePointer (channel), untouched, 1400);

    // Clearing a vector keeps its capacity, which CountingEngine needs to go on recording.
    rig.engine.calls.clear();
    rig.stretch.getNextAudioBlock (juce::AudioSourceChannelInfo (&output, 100, 1200));

    // 1200 samples split into 512 + 512 + 176, and the last chunk needs 176 * 0.75 = 132 input
    // samples.
    const std::vector<std::pair<int, int>> chunks { { 384, 512 }, { 384, 512 }, { 132, 176 } };
    EXPECT_EQ (rig.engine.calls, chunks);

    // Outside the block nothing is written; inside, the stretched 440 Hz tone runs on without a
    // seam: a chunk at a wrong offset would leave a jump or an untouched sample.
    const auto* left = output.getReadPointer (0);
    // The steepest step of the tone is 2 * pi * 440 / 48000 * 0.5, about 0.029 per sample; the
    // factor 1.2 leaves a margin of 20 percent.
    const auto maxStep = 1.2 * 2.0 * M_PI * 440.0 / sampleRate * 0.5;
    for (int i = 0; i < 1400; ++i)
        EXPECT_EQ (left[i] == untouched, i < 100 || i >= 1300) << "sample " << i;
    // Starts at 101, since the step from sample 99 to 100 goes from the fill value into the tone.
    for (int i = 101; i < 1300; ++i)
        ASSERT_LT (std::abs (left[i] - left[i - 1]), maxStep) << "sample " << i;
}

TEST (StretchAudioSource, ResetsTheEngineOnceAtEachSwitchBetweenBypassAndStretching)
{
    struct Step
    {
        double ratio;
        int resets;
        bool stretched;
    };

    // A reset is due where the mode changes, as from 1.0 to 0.8 or from 0.85 to 1.0. Moving
    // between stretched speeds, as from 0.8 to 0.9, must not reset, and neither does a first block
    // that bypasses.
    const Step steps[] = { { 1.0, 0, false }, { 0.8, 1, true }, { 0.9, 0, true }, { 0.85, 0, true },
                           { 1.0, 1, false }, { 1.0, 0, false }, { 1.5, 1, true }, { 1.5, 0, true } };

    StretchRig rig;
    rig.stretch.prepareToPlay (256, sampleRate);

    for (const auto& step : steps)
    {
        rig.stretch.setRatio (step.ratio);
        rig.engine.calls.clear();
        rig.source.pulls.clear();

        EXPECT_EQ (rig.resetsInNextBlock(), step.resets) << "speed " << step.ratio;
        EXPECT_EQ (! rig.engine.calls.empty(), step.stretched) << "speed " << step.ratio;

        // A bypassed block pulls exactly its own length, with no chunking and no remainder from
        // the stretched blocks before it.
        if (! step.stretched)
        {
            EXPECT_EQ (rig.source.pulls, std::vector<int> { 256 });
        }
    }
}

TEST (StretchAudioSource, HonoursAFlushOnceAtTheNextBlock)
{
    for (const auto ratio : { 0.8, 1.0 })
    {
        StretchRig rig;
        rig.stretch.prepareToPlay (256, sampleRate);
        rig.stretch.setRatio (ratio);
        // Uses up the reset that entering the stretched mode causes at 0.8, so the one counted
        // below belongs to the flush.
        rig.play (256, 4);

        rig.stretch.flush();
        EXPECT_EQ (rig.resetsInNextBlock(), 1) << "speed " << ratio;
        EXPECT_EQ (rig.resetsInNextBlock(), 0) << "speed " << ratio;
    }
}

TEST (StretchAudioSource, KeepsAFlushFromBeforeTheDeviceStartedPending)
{
    StretchRig rig;
    rig.stretch.flush();
    rig.stretch.prepareToPlay (256, sampleRate);

    // Resets during prepareToPlay are left out of this count, so the flush has to survive
    // preparation and act in the block itself.
    EXPECT_EQ (rig.resetsInNextBlock(), 1);
    EXPECT_EQ (rig.resetsInNextBlock(), 0);
}

class StretchDestinations : public testing::TestWithParam<int> {};

TEST_P (StretchDestinations, GetLeftOnTheFirstChannelAndRightOnEveryOther)
{
    // Left at -6 dBFS, right 12 dB lower.
    StretchRig rig ([] (int channel, juce::int64 position)
                    { return (channel == 0 ? 0.5f : 0.125f) * static_cast<float> (std::sin (2.0 * M_PI * 440.0 * position / sampleRate)); });
    rig.stretch.prepareToPlay (256, sampleRate);
    rig.stretch.setRatio (0.75);
    // Warms up in stereo; the block count then stays the same while the destination's channel
    // count changes without another prepareToPlay.
    rig.play (256, 60);

    const auto numChannels = GetParam();
    const auto output = rig.play (256, 8, numChannels);
    const auto level = [&] (int channel) { return rms (output.getReadPointer (channel), output.getNumSamples()); };

    // An amplitude of 0.5 has an RMS of about 0.354 and 0.125 one of about 0.088; both tolerances
    // are about 14 percent of their level.
    EXPECT_NEAR (level (0), 0.5 / std::sqrt (2.0), 0.05);
    for (int channel = 1; channel < numChannels; ++channel)
    {
        EXPECT_NEAR (level (channel), 0.125 / std::sqrt (2.0), 0.0125);
        for (int i = 0; i < output.getNumSamples(); ++i)
            ASSERT_EQ (output.getSample (channel, i), output.getSample (1, i));
    }
}

INSTANTIATE_TEST_SUITE_P (ChannelCounts, StretchDestinations, testing::Values (1, 2, 4));

TEST (StretchAudioSource, ReportsLatencyOnlyWhileStretching)
{
    StretchRig rig;
    rig.stretch.setRatio (0.5);
    EXPECT_EQ (rig.stretch.latencySeconds(), 0.0) << "unprepared";

    rig.stretch.prepareToPlay (256, sampleRate);
    EXPECT_EQ (rig.stretch.latencySeconds(), 0.0) << "prepared, no block yet";

    // The key change's resamplers delay by the same count on both sides of the engine: before
    // it in source samples, after it in engine samples, each of which stands for rate / lowering
    // source samples. A raise makes each of the engine's input samples stand for that many.
    const auto delay = VariableRateResampler::inputDelay();
    const auto latencyFor = [&] (double rate, double raise, double lowering)
    {
        return (delay + rig.engine.inputLatency() * raise + (rig.engine.outputLatency() + delay) * rate / lowering) / sampleRate;
    };

    rig.play (256, 1);
    EXPECT_GT (rig.engine.outputLatency(), 0);
    // At half speed this is delay + input latency + 0.5 * (output latency + delay). The
    // resamplers' delay counts even without a key change.
    EXPECT_DOUBLE_EQ (rig.stretch.latencySeconds(), latencyFor (0.5, 1.0, 1.0));

    rig.stretch.setRatio (1.0);
    rig.stretch.setPitch (12.0);
    rig.play (256, 1);
    // Twelve semitones up double the frequency, so the engine's input latency counts twice in
    // source samples.
    EXPECT_DOUBLE_EQ (rig.stretch.latencySeconds(), latencyFor (1.0, 2.0, 1.0)) << "raised an octave";

    rig.stretch.setPitch (-12.0);
    rig.play (256, 1);
    // An octave down gives a factor of 0.5; dividing by it doubles the part behind the engine
    // instead.
    EXPECT_DOUBLE_EQ (rig.stretch.latencySeconds(), latencyFor (1.0, 1.0, 0.5)) << "lowered an octave";

    rig.stretch.setPitch (0.0);
    rig.play (256, 1);
    EXPECT_EQ (rig.stretch.latencySeconds(), 0.0) << "bypassing";

    // Stretches again first, so that releasing has a latency above zero to clear.
    rig.stretch.setRatio (0.5);
    rig.play (256, 1);
    rig.stretch.releaseResources();
    EXPECT_EQ (rig.stretch.latencySeconds(), 0.0) << "released";
}

TEST (StretchAudioSource, TreatsBlockSizeZeroAsOneSamplePerChunk)
{
    StretchRig rig;
    rig.stretch.prepareToPlay (0, sampleRate);
    EXPECT_EQ (rig.source.preparedBlockSize, 6);

    rig.stretch.setRatio (0.5);
    rig.play (3, 1);
    // Three samples become three chunks of one. At 0.5 the input due adds up to 0.5, 1.0 and 0.5
    // again after the carry, so the engine is also called with no input at all.
    const std::vector<std::pair<int, int>> chunks { { 0, 1 }, { 1, 1 }, { 0, 1 } };
    EXPECT_EQ (rig.engine.calls, chunks);
}

TEST (StretchAudioSource, IgnoresDestinationsWithoutBufferOrSamples)
{
    for (const auto ratio : { 1.0, 0.5 })
    {
        StretchRig rig;
        rig.stretch.prepareToPlay (256, sampleRate);
        rig.stretch.setRatio (ratio);

        juce::AudioBuffer<float> buffer (2, 16);
        buffer.clear();
        // One destination has a length but no buffer, the other a buffer but no length. Neither
        // may advance the source, or playback would skip.
        rig.stretch.getNextAudioBlock (juce::AudioSourceChannelInfo (nullptr, 0, 256));
        rig.stretch.getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, 0));

        EXPECT_TRUE (rig.source.pulls.empty()) << "speed " << ratio;
        EXPECT_TRUE (rig.engine.calls.empty()) << "speed " << ratio;
    }
}

TEST (StretchAudioSource, WritesSilenceWhenAskedToStretchBeforeItWasPrepared)
{
    StretchRig rig;
    rig.stretch.setRatio (0.5);

    juce::AudioBuffer<float> output (2, 256);
    // Filled with ones, so the zeros expected below must have been written.
    for (int channel = 0; channel < 2; ++channel)
        juce::FloatVectorOperations::fill (output.getWritePointer (channel), 1.0f, 256);
    rig.stretch.getNextAudioBlock (juce::AudioSourceChannelInfo (output));

    EXPECT_EQ (output.getMagnitude (0, 256), 0.0f);
    EXPECT_TRUE (rig.source.pulls.empty());
}

TEST (StretchAudioSource, RecoversCleanlyFromASourceThatDeliveredNaN)
{
    // Declared before the rig because the signal captures it by reference: changing it later
    // switches the source from NaN to the tone.
    auto broken = true;
    StretchRig rig ([&broken] (int, juce::int64 position)
                    { return broken ? std::numeric_limits<float>::quiet_NaN()
                                    : 0.5f * static_cast<float> (std::sin (2.0 * M_PI * 440.0 * position / sampleRate)); });
    rig.stretch.prepareToPlay (256, sampleRate);
    rig.stretch.setRatio (0.75);
    const auto duringFault = rig.play (256, 40);

    broken = false;
    rig.stretch.flush();
    const auto afterFlush = rig.play (256, 60);

    for (const auto* output : { &duringFault, &afterFlush })
        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < output->getNumSamples(); ++i)
                ASSERT_TRUE (std::isfinite (output->getSample (channel, i)));

    // Finite is not enough here: the faulty stretch must come out as exact silence.
    EXPECT_EQ (duringFault.getMagnitude (0, duringFault.getNumSamples()), 0.0f);
    // Skips 40 blocks after the flush and measures the last 20, once the tone has settled.
    EXPECT_NEAR (rms (afterFlush.getReadPointer (0, 256 * 40), 256 * 20), 0.5 / std::sqrt (2.0), 0.05);
}

} // namespace
} // namespace quorvin::test
