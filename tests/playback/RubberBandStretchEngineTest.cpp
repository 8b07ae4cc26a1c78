/*
 * Tests a time-stretching engine whose caller picks both the input and the output count of each
 * call, so their ratio sets the speed. The run helper turns a speed into such counts and collects
 * the output; the tests use it to compare engines after a reset, after a repeated configure and
 * after non-finite input. An engine must be configured before it processes, and no call may exceed
 * the sizes given there. Latencies are compared only after both engines have run at the same
 * speed.
 */
#include "playback/RubberBandStretchEngine.h"
#include "support/AllocationCounter.h"
#include "support/Signals.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

namespace quorvin::test
{
namespace
{
constexpr double sampleRate = 48000.0;
// A full output block of 512 at speed 2 takes 1024 input samples, which fits with 4 to spare.
constexpr int maxInput = 2 * 512 + 4;
constexpr int maxOutput = 512;

/** Feeds `input` through the engine at `speed` in calls of `chunk` output samples. */
juce::AudioBuffer<float> run (RubberBandStretchEngine& engine, const juce::AudioBuffer<float>& input, double speed, int chunk)
{
    // Leaving one chunk off keeps the reads inside the input. For 48000 samples at 0.75 this gives
    // 64000 - 512 = 63488, or 124 chunks that read 47616 samples.
    juce::AudioBuffer<float> output (2, static_cast<int> (input.getNumSamples() / speed) - chunk);
    output.clear(); // the tail after the last whole chunk is never written
    double fraction = 0.0;
    int read = 0;

    for (int written = 0; written + chunk <= output.getNumSamples(); written += chunk)
    {
        // The part cut off by the cast is carried into the next call, so the average speed stays
        // exact. At 0.7 and a chunk of 512 the counts would run 358, 358, 359.
        const auto want = chunk * speed + fraction;
        const auto count = static_cast<int> (want);
        fraction = want - count;

        const float* in[] = { input.getReadPointer (0, read), input.getReadPointer (1, read) };
        float* out[] = { output.getWritePointer (0, written), output.getWritePointer (1, written) };
        engine.process (in, count, out, chunk);
        read += count;
    }

    return output;
}

juce::AudioBuffer<float> stereo (const std::vector<float>& samples)
{
    juce::AudioBuffer<float> buffer (2, static_cast<int> (samples.size()));
    for (int channel = 0; channel < 2; ++channel)
        buffer.copyFrom (channel, 0, samples.data(), buffer.getNumSamples());
    return buffer;
}

TEST (RubberBandStretchEngine, WritesExactlyTheRequestedCountWhateverTheInput)
{
    RubberBandStretchEngine engine;
    engine.configure (2, sampleRate, maxInput, maxOutput);
    engine.reset();

    const auto input = stereo (makeSine (440.0, sampleRate, maxInput));
    juce::AudioBuffer<float> output (2, maxOutput);

    // Input and output counts of successive calls, from none in to twice as much in as out.
    const std::pair<int, int> calls[] = { { 0, 256 }, { 128, 512 }, { 1028, 512 }, { 1, 1 }, { 384, 512 }, { 0, 0 } };
    // Each round gives 1541 samples and asks for 1793, so the engine is also tested while input
    // keeps falling short of output.
    for (int round = 0; round < 40; ++round)
    {
        for (const auto& [in, out] : calls)
        {
            // NaN marks samples not yet written: one left below `out` shows a gap, one missing at
            // or above it shows a write too far. The { 0, 0 } call must leave all 512 in place.
            for (int channel = 0; channel < 2; ++channel)
                juce::FloatVectorOperations::fill (output.getWritePointer (channel), std::numeric_limits<float>::quiet_NaN(), maxOutput);

            engine.process (input.getArrayOfReadPointers(), in, output.getArrayOfWritePointers(), out);

            for (int channel = 0; channel < 2; ++channel)
                for (int i = 0; i < maxOutput; ++i)
                    ASSERT_EQ (std::isnan (output.getSample (channel, i)), i >= out) << in << " in, " << out << " out";
        }
    }
}

// Speeds before and after the reset: sped-up starts take a different path through the engine.
class RubberBandStretchEngineReset : public testing::TestWithParam<std::pair<double, double>> {};

TEST_P (RubberBandStretchEngineReset, DropsEverythingHeardBefore)
{
    const auto [before, after] = GetParam();

    RubberBandStretchEngine used;
    used.configure (2, sampleRate, maxInput, maxOutput);
    const auto earlier = run (used, stereo (makeSine (110.0, sampleRate, 48000, 0.8f)), before, 512);
    // Without audible output here, the silence expected after the reset would prove nothing.
    ASSERT_GT (earlier.getMagnitude (0, earlier.getNumSamples()), 0.5f);

    used.reset();
    const auto afterReset = run (used, stereo (std::vector<float> (48000, 0.0f)), after, 512);
    for (int channel = 0; channel < 2; ++channel)
        EXPECT_EQ (afterReset.getMagnitude (channel, 0, afterReset.getNumSamples()), 0.0f) << "channel " << channel;

    // This engine has no past, so its latencies after running at the same speed are the reference
    // for the reset one.
    RubberBandStretchEngine fresh;
    fresh.configure (2, sampleRate, maxInput, maxOutput);
    run (fresh, stereo (std::vector<float> (4800, 0.0f)), after, 512);
    EXPECT_EQ (used.inputLatency(), fresh.inputLatency());
    EXPECT_EQ (used.outputLatency(), fresh.outputLatency());
}

// Each pair is the speed before and after the reset: slow to slow, fast to slow, slow to fast, and
// fast to fast.
INSTANTIATE_TEST_SUITE_P (Speeds, RubberBandStretchEngineReset,
                          testing::Values (std::make_pair (0.5, 0.75), std::make_pair (1.5, 0.75), std::make_pair (0.5, 2.0),
                                           std::make_pair (2.0, 1.25)));

TEST (RubberBandStretchEngine, ConfiguringTheSameShapeAgainKeepsTheStretcherAndPlaysLikeANewOne)
{
    // Every device start configures the engine again, mostly for the same rate and sizes.
    RubberBandStretchEngine restarted;
    restarted.configure (2, sampleRate, maxInput, maxOutput);
    run (restarted, stereo (makeSine (110.0, sampleRate, 24000, 0.8f)), 1.5, 512);

    {
        const AllocationCounter allocations;
        // No reset() follows, so this call alone has to clear the 110 Hz tone, and do it without
        // allocating.
        restarted.configure (2, sampleRate, maxInput, maxOutput);
        EXPECT_EQ (allocations.count(), 0u);
    }

    RubberBandStretchEngine fresh;
    fresh.configure (2, sampleRate, maxInput, maxOutput);

    const auto input = stereo (makeSine (330.0, sampleRate, 24000, 0.5f));
    const auto expected = run (fresh, input, 0.75, 512);
    const auto actual = run (restarted, input, 0.75, 512);
    EXPECT_EQ (restarted.inputLatency(), fresh.inputLatency());
    EXPECT_EQ (restarted.outputLatency(), fresh.outputLatency());

    // The library's analysis history differs in detail from a new stretcher's, not in sound.
    constexpr int window = 4096;
    // Only the last 4096 samples are compared, long after the start. Both windows end in the same
    // 256 unwritten zeros (31488 samples hold 61 whole chunks), so their levels still match up.
    // The tone stays at 330 Hz because the stretch changes duration, not pitch.
    const auto settled = expected.getNumSamples() - window;
    for (int channel = 0; channel < 2; ++channel)
    {
        const auto* heard = actual.getReadPointer (channel, settled);
        EXPECT_NEAR (dominantFrequency (heard, window, sampleRate), 330.0, 3.0);
        EXPECT_NEAR (juce::Decibels::gainToDecibels (rms (heard, window)),
                     juce::Decibels::gainToDecibels (rms (expected.getReadPointer (channel, settled), window)), 0.1);
    }
}

TEST (RubberBandStretchEngine, TakesNonFiniteInputAsSilence)
{
    RubberBandStretchEngine engine;
    engine.configure (2, sampleRate, maxInput, maxOutput);

    auto input = stereo (makeSine (440.0, sampleRate, 96000, 0.5f));
    // Every third sample of the first quarter is spoilt, NaN on the left and infinity on the
    // right; the remaining 72000 stay a plain tone.
    for (int i = 0; i < 24000; i += 3)
    {
        input.setSample (0, i, std::numeric_limits<float>::quiet_NaN());
        input.setSample (1, i, std::numeric_limits<float>::infinity());
    }

    const auto output = run (engine, input, 0.75, 256);

    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < output.getNumSamples(); ++i)
            ASSERT_TRUE (std::isfinite (output.getSample (channel, i))) << "sample " << i;
    // At 0.75 the spoilt input covers about the first 32000 of 127744 output samples, so the last
    // 24000 show whether the engine recovered. A sine of amplitude 0.5 has an RMS of about 0.354.
    EXPECT_NEAR (rms (output.getReadPointer (0, output.getNumSamples() - 24000), 24000), 0.5 / std::sqrt (2.0), 0.05);
}

} // namespace
} // namespace quorvin::test
