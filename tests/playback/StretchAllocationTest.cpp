#include "playback/StretchAudioSource.h"
#include "playback/StretchTestSources.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

namespace quorvin::test
{
namespace
{
TEST (StretchAllocation, BlocksSpeedAndPitchChangesFlushesAndResetsAllocateNothing)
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
    // Pitch changes move the engine's speed (rate / 2^(pitch/12)) over 0.125..4, with and without
    // resets, and pitch alone at speed 1 leaves and enters the bypass.
    struct Step
    {
        double ratio;
        bool flush;
        double pitch = 0.0;
    };

    const Step steps[] = { { 0.5, false }, { 2.0, false }, { 0.25, false }, { 2.0, true }, { 1.0, false },
                           { 1.0, true },  { 1.5, false }, { 0.8, true },   { 0.9, false },
                           { 0.9, false, -5.0 }, { 2.0, false, -12.0 }, { 0.25, false, 12.0 }, { 0.25, true, 12.0 },
                           { 1.0, false, 0.5 }, { 1.0, false, 0.0 }, { 1.0, false, 3.0 }, { 1.5, true, -1.0 } };

    AllocationCounter counter;

    for (const auto& step : steps)
    {
        stretch.setRatio (step.ratio);
        stretch.setPitch (step.pitch);
        if (step.flush)
            stretch.flush();
        play (40);
    }

    EXPECT_EQ (counter.count(), 0u);
}
} // namespace
} // namespace quorvin::test
