#include "monitor/PartitionedConvolution.h"
#include "support/AllocationCounter.h"
#include "support/CaseNames.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace quorvin
{
namespace
{
std::vector<float> noise (int length, int seed, double decaySamples = 0.0)
{
    juce::Random random (seed);
    std::vector<float> samples (static_cast<size_t> (length));
    for (int i = 0; i < length; ++i)
        samples[static_cast<size_t> (i)] = (2.0f * random.nextFloat() - 1.0f)
                                         * static_cast<float> (decaySamples > 0.0 ? std::exp (-i / decaySamples) : 1.0);
    return samples;
}

std::vector<double> directConvolution (const std::vector<float>& input, const std::vector<float>& response)
{
    std::vector<double> output (input.size(), 0.0);
    for (size_t n = 0; n < input.size(); ++n)
        for (size_t k = 0; k < response.size() && k <= n; ++k)
            output[n] += static_cast<double> (input[n - k]) * response[k];
    return output;
}

/** Runs `samples` through a prepared convolution in place, in calls of the given sizes, round and
    round. */
void convolveInCalls (PartitionedConvolution& convolution, std::vector<float>& samples, const std::vector<int>& calls)
{
    size_t call = 0;
    for (size_t done = 0; done < samples.size(); ++call)
    {
        const auto count = std::min (static_cast<size_t> (calls[call % calls.size()]), samples.size() - done);
        convolution.process (samples.data() + done, static_cast<int> (count));
        done += count;
    }
}

struct ConvolutionCase
{
    const char* name;
    int responseLength;
    int maximumBlockSize;
    std::vector<int> calls;
};

class PartitionedConvolutionCases : public testing::TestWithParam<ConvolutionCase> {};

// Every output sample is the direct form's within single-precision rounding, whatever the calls'
// sizes, and the calls allocate nothing.
TEST_P (PartitionedConvolutionCases, MatchesTheDirectFormWithoutLatency)
{
    const auto& param = GetParam();
    const auto response = noise (param.responseLength, 3, param.responseLength / 4.0);
    const auto input = noise (6000, 5);

    PartitionedConvolution convolution;
    convolution.prepare (response.data(), param.responseLength, param.maximumBlockSize);

    auto output = input;
    {
        const test::AllocationCounter allocations;
        convolveInCalls (convolution, output, param.calls);
        EXPECT_EQ (allocations.count(), 0u);
    }

    const auto expected = directConvolution (input, response);
    double peak = 0.0, worst = 0.0;
    for (size_t i = 0; i < expected.size(); ++i)
    {
        peak = std::max (peak, std::abs (expected[i]));
        worst = std::max (worst, std::abs (output[i] - expected[i]));
    }
    EXPECT_LT (worst, 1.0e-5 * peak) << "peak " << peak;
}

INSTANTIATE_TEST_SUITE_P (Shapes, PartitionedConvolutionCases,
                          testing::Values (ConvolutionCase { "CabinetInWholeBlocks", 2048, 256, { 256 } },
                                           ConvolutionCase { "UnevenCalls", 2048, 256, { 1, 100, 256, 37, 200 } },
                                           ConvolutionCase { "BlockSizeNotAPowerOfTwo", 2048, 100, { 100, 3, 99 } },
                                           ConvolutionCase { "ResponseShorterThanABlock", 50, 256, { 64, 256 } },
                                           ConvolutionCase { "ResponseEndsInsideABlock", 1000, 128, { 128, 17 } }),
                          test::CaseName());

TEST (PartitionedConvolution, ResetForgetsTheInputHeardBefore)
{
    const auto response = noise (2048, 3, 512.0);
    const auto input = noise (3000, 5);

    PartitionedConvolution used;
    used.prepare (response.data(), 2048, 256);
    auto earlier = noise (1000, 9);
    convolveInCalls (used, earlier, { 256, 77 });
    used.reset();

    PartitionedConvolution fresh;
    fresh.prepare (response.data(), 2048, 256);

    auto afterReset = input;
    auto fromFresh = input;
    convolveInCalls (used, afterReset, { 256 });
    convolveInCalls (fresh, fromFresh, { 256 });
    EXPECT_EQ (afterReset, fromFresh);
}

} // namespace
} // namespace quorvin
