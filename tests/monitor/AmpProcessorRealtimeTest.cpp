#include "monitor/AmpProcessor.h"
#include "support/AllocationCounter.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace quorvin
{
namespace
{
constexpr int blockSize = 256;

// Every mode, every switch between them (including to and from silence and back to the same
// model), level changes mid-ramp and a buffer longer than the prepared block.
const char* const presetSequence[] = { "direct", "guitar-clean", "guitar-crunch", "guitar-lead", "bass-clean", "bass-drive",
                                       "off", "guitar-clean", "bass-drive", "guitar-clean", "Direct", "direct", "bass-clean" };

TEST (AmpProcessorRealtime, ProcessAllocatesNothingInAnyModeOrAcrossSwitches)
{
    AmpProcessor amp;
    amp.prepare (48000.0, blockSize);

    auto input = test::makeSine (110.0, 48000.0, 4 * blockSize, 0.8f);
    float* channels[] = { input.data() };
    juce::AudioBuffer<float> block (channels, 1, blockSize);
    juce::AudioBuffer<float> longBlock (channels, 1, 4 * blockSize);

    std::size_t allocations = 0;
    double level = 10.0;
    for (const auto* preset : presetSequence)
    {
        amp.setPreset (preset);
        amp.setLevel (level += 7.0);

        const test::AllocationCounter counter;
        for (int i = 0; i < 8; ++i)
            amp.process (block);
        amp.process (longBlock);
        allocations += counter.count();
    }

    EXPECT_EQ (allocations, 0u);
}

// A device restart at the same rate reuses the cabinets built before: the audio thread must
// not be left to install or release any of them.
TEST (AmpProcessorRealtime, ProcessAllocatesNothingAfterARestartAtTheSameRate)
{
    AmpProcessor amp;
    amp.prepare (48000.0, blockSize);

    auto input = test::makeSine (110.0, 48000.0, blockSize, 0.8f);
    float* channels[] = { input.data() };
    juce::AudioBuffer<float> block (channels, 1, blockSize);

    std::size_t allocations = 0;
    for (const auto* preset : presetSequence)
    {
        amp.setPreset (preset);
        amp.process (block);
        amp.prepare (48000.0, blockSize);

        const test::AllocationCounter counter;
        for (int i = 0; i < 4; ++i)
            amp.process (block);
        allocations += counter.count();
    }

    EXPECT_EQ (allocations, 0u);
}

// The command side switches presets and levels while the audio thread keeps processing, as in
// the running engine: the audio thread must neither allocate nor ever produce a broken sample.
TEST (AmpProcessorRealtime, PresetAndLevelChangesWhileProcessingAreSafe)
{
    AmpProcessor amp;
    amp.prepare (48000.0, 64);

    std::atomic<bool> done { false };
    std::size_t audioThreadAllocations = 0;
    bool allFinite = true;

    std::thread audioThread ([&]
    {
        const auto sine = test::makeSine (196.0, 48000.0, 64 * 3000, 0.7f);
        std::vector<float> samples (64);
        float* channels[] = { samples.data() };
        juce::AudioBuffer<float> block (channels, 1, 64);

        const test::AllocationCounter counter;
        for (size_t start = 0; start < sine.size(); start += samples.size())
        {
            std::copy_n (sine.begin() + static_cast<std::ptrdiff_t> (start), samples.size(), samples.begin());
            amp.process (block);
            for (const auto sample : samples)
                allFinite = allFinite && std::isfinite (sample) && std::abs (sample) <= 0.985f;
        }
        audioThreadAllocations = counter.count();
        done = true;
    });

    for (int i = 0; ! done; ++i)
    {
        amp.setPreset (presetSequence[static_cast<size_t> (i) % std::size (presetSequence)]);
        amp.setLevel (i % 120);
        std::this_thread::yield();
    }
    audioThread.join();

    EXPECT_EQ (audioThreadAllocations, 0u);
    EXPECT_TRUE (allFinite);
}
} // namespace
} // namespace quorvin
