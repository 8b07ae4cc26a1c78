#include "support/AllocationCounter.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace quorvin::test
{
namespace
{
TEST (AllocationCounter, SeesNewMallocAndJuceBuffers)
{
    AllocationCounter counter;
    auto p = std::make_unique<int> (3);
    std::vector<float> v (100);
    juce::AudioBuffer<float> buffer (2, 256);
    EXPECT_GE (counter.count(), 3u);
}

TEST (AllocationCounter, IgnoresOtherThreads)
{
    AllocationCounter counter;
    std::vector<float> elsewhere;
    const auto before = counter.count();
    std::thread ([&elsewhere] { elsewhere.resize (1000); }).join();
    // Only the thread object itself may have allocated here, never the vector's storage.
    EXPECT_LE (counter.count() - before, 2u);
    EXPECT_EQ (elsewhere.size(), 1000u);
}
} // namespace
} // namespace quorvin::test
