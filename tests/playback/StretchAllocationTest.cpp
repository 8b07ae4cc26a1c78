#include "playback/StretchAudioSource.h"
#include "playback/StretchTestSources.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

namespace quorvin::test
{
namespace
{
TEST (StretchAllocation, BlocksSpeedChangesFlushesAndResetsAllocateNothing)
{
    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 256;

    GeneratorSource source (sine (440.0, sampleRate));
    StretchAudioSource stretch (source);
    stretch.prepareToPlay (blockSize, sampleRate);
    juce::AudioBuffer<float> output (2, blockSize);

    const auto play = [&] (int numBlocks)
    {
        for (int block = 0; block < numBlocks; ++block)
            stretch.getNextAudioBlock (juce::AudioSourceChannelInfo (output));
    };

    stretch.setRatio (0.75);
    play (200);

    // Speed 1 switches to bypass and back, each with an engine reset; 0.25 <-> 2 are the
    // largest jumps the engine has to follow.
    struct Step
    {
        double ratio;
        bool flush;
    };

    const Step steps[] = { { 0.5, false }, { 2.0, false }, { 0.25, false }, { 2.0, true }, { 1.0, false },
                           { 1.0, true },  { 1.5, false }, { 0.8, true },   { 0.9, false } };

    AllocationCounter counter;

    for (const auto& step : steps)
    {
        stretch.setRatio (step.ratio);
        if (step.flush)
            stretch.flush();
        play (40);
    }

    EXPECT_EQ (counter.count(), 0u);
}
} // namespace
} // namespace quorvin::test
