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
/** Makes the optimiser treat `p` as used elsewhere, so that an allocation nothing reads is not
    elided (clang removes such new/delete and malloc/free pairs at -O2). */
void keep (const void* p)
{
    asm volatile ("" : : "r"(p) : "memory");
}

TEST (AllocationCounter, SeesNewMallocAndJuceBuffers)
{
    AllocationCounter counter;
    auto p = std::make_unique<int> (3);
    std::vector<float> v (100);
    juce::AudioBuffer<float> buffer (2, 256);
    keep (p.get());
    keep (v.data());
    keep (buffer.getReadPointer (0));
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
