/*
 * Plays sine tones through a VariableRateResampler in fixed output blocks and checks delay, pitch,
 * level, input use, aliasing, continuity and allocations. Each run calls prepare first, sets a
 * speed where one is needed, then for every block asks inputNeeded, passes process the input at
 * the read position and moves that position on by the answer. The inputs are made longer than the
 * speed demands, so reading never runs past their end.
 */
#include "playback/VariableRateResampler.h"
#include "support/AllocationCounter.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace quorvin::test
{
namespace
{
// The resampler is never told this rate; it only ties the frequencies given to makeSine to those
// measured afterwards.
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 256;

/** Pulls `numBlocks` blocks of `blockSize` outputs from `input`, one channel; `consumed` gets
    the input count used. */
std::vector<float> resample (VariableRateResampler& resampler, const std::vector<float>& input, int numBlocks,
                             size_t* consumed = nullptr)
{
    std::vector<float> output (static_cast<size_t> (numBlocks * blockSize));
    size_t read = 0;

    for (int block = 0; block < numBlocks; ++block)
    {
        // Asked before process in every block, because the answer is also how far the read
        // position moves.
        const auto needed = static_cast<size_t> (resampler.inputNeeded (blockSize));
        EXPECT_LE (read + needed, input.size());
        const float* in[] = { input.data() + read };
        float* out[] = { output.data() + static_cast<size_t> (block * blockSize) };
        resampler.process (in, out, blockSize);
        read += needed;
    }

    if (consumed != nullptr)
        *consumed = read;

    return output;
}

TEST (VariableRateResampler, AtSpeedOneDelaysTheInputBitForBit)
{
    VariableRateResampler resampler;
    resampler.prepare (1, blockSize);
    const auto input = makeSine (1234.5, sampleRate, 40 * blockSize, 0.7f);
    const auto output = resample (resampler, input, 30);
    const auto delay = static_cast<size_t> (VariableRateResampler::inputDelay());

    // The first `delay` outputs have no input counterpart, so comparison starts after them.
    for (size_t i = delay; i < output.size(); ++i)
        ASSERT_EQ (output[i], input[i - delay]) << i;
}

class ResamplerSpeeds : public testing::TestWithParam<double> {};

// Tones move by the speed, the input is consumed at exactly the speed, and the level stays.
TEST_P (ResamplerSpeeds, MovesAToneByTheSpeedAndConsumesExactlyThatMuchInput)
{
    const auto speed = GetParam();
    VariableRateResampler resampler;
    resampler.prepare (1, blockSize);
    resampler.setSpeed (speed);

    constexpr int numBlocks = 200;
    // 107520 samples: speed 2.0 uses 102400 for the 51200 outputs, which leaves 5120 spare.
    const auto input = makeSine (440.0, sampleRate, static_cast<int> (numBlocks * blockSize * 2.1), 0.5f);
    size_t consumed = 0;
    const auto output = resample (resampler, input, numBlocks, &consumed);

    // Input is taken in whole samples while the product can be fractional (38356.66 at 0.7491535),
    // hence the tolerance of one.
    EXPECT_NEAR (static_cast<double> (consumed), numBlocks * blockSize * speed, 1.0);
    constexpr int length = 8192;
    // Measures only the last 8192 outputs, well clear of the start-up delay.
    const auto* tail = output.data() + output.size() - length;
    EXPECT_NEAR (dominantFrequency (tail, length, sampleRate) / (440.0 * speed), 1.0, 1.0e-4);
    EXPECT_NEAR (rms (tail, length), 0.5 / std::sqrt (2.0), 0.005);
}

INSTANTIATE_TEST_SUITE_P (Speeds, ResamplerSpeeds, testing::Values (0.5, 0.7491535, 1.0005777, 1.33484, 2.0));

TEST (VariableRateResampler, FiltersOutWhatWouldFoldBackWhenRaising)
{
    // 18 kHz played at twice the speed would be 36 kHz, which folds back to 12 kHz at 48 kHz.
    VariableRateResampler resampler;
    resampler.prepare (1, blockSize);
    resampler.setSpeed (2.0);
    const auto input = makeSine (18000.0, sampleRate, 100 * blockSize * 2 + 100, 0.5f);
    const auto output = resample (resampler, input, 100);
    constexpr int length = 8192;
    // The limit is 1/500 of the input's amplitude, about 54 dB down.
    EXPECT_LT (amplitudeAt (output.data() + output.size() - length, length, 12000.0, sampleRate), 0.001);
}

TEST (VariableRateResampler, ChangesSpeedWithoutADiscontinuityOrAnAllocation)
{
    VariableRateResampler resampler;
    resampler.prepare (2, blockSize);
    const auto input = makeSine (220.0, sampleRate, 400 * blockSize, 0.5f);
    // About 0.0288 per sample; slower speeds give smaller steps, so one limit serves the whole
    // run.
    const auto maxStep = 0.5 * 2.0 * M_PI * 220.0 * 2.0 / sampleRate; // steepest slope at speed 2

    std::vector<float> output (blockSize);
    size_t read = 0;
    float previous = 0.0f;
    auto largestStep = 0.0;
    const double speeds[] = { 1.0, 2.0, 0.5, 1.2599, 0.8909, 1.0 };

    // Starts after the vectors exist, so their storage is not counted.
    AllocationCounter counter;

    for (int block = 0; block < 120; ++block)
    {
        // Each speed lasts 20 blocks, so 120 blocks use exactly the six entries; the reset at
        // block 60 coincides with the change to 1.2599.
        resampler.setSpeed (speeds[block / 20]);
        if (block == 60)
            resampler.reset();

        // Takes its pointers before `read` advances below; both channels share one input and one
        // output buffer.
        const float* in[] = { input.data() + read, input.data() + read };
        float* out[] = { output.data(), output.data() };
        read += static_cast<size_t> (resampler.inputNeeded (blockSize));
        resampler.process (in, out, blockSize);

        // The delay's silence at the start and after the reset ramps in; skip those blocks.
        for (int i = 0; i < blockSize; ++i)
        {
            if (block > 1 && (block < 60 || block > 61))
                largestStep = std::max (largestStep, static_cast<double> (std::abs (output[static_cast<size_t> (i)] - previous)));
            // Updated in skipped blocks too, so the first sample of a checked block is compared
            // with the last one before it.
            previous = output[static_cast<size_t> (i)];
        }
    }

    EXPECT_EQ (counter.count(), 0u);
    EXPECT_LT (largestStep, maxStep * 1.05);
}
} // namespace
} // namespace quorvin::test
