#include "analysis/RoundTripProbe.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace quorvin
{
namespace
{
/** A device whose input hears its output `delayFrames` (at least a block) later, run block by
    block. */
struct Loopback
{
    explicit Loopback (int delayFrames) : line (static_cast<size_t> (delayFrames), 0.0f) {}

    /** One block of `frames`: returns whether the probe played in it; `played` gets its output. */
    bool block (RoundTripProbe& probe, int frames, std::vector<float>& played)
    {
        std::vector<float> in (static_cast<size_t> (frames)), out (static_cast<size_t> (frames), 0.0f);
        for (auto& sample : in)
        {
            sample = line.front();
            line.pop_front();
        }
        const float* inputs[] = { in.data() };

        bool playing;
        {
            test::AllocationCounter allocations;
            playing = probe.beginBlock();
            if (playing)
                probe.process (inputs, 1, 0, 0, out.data(), frames);
            EXPECT_EQ (allocations.count(), 0u);
        }

        line.insert (line.end(), out.begin(), out.end());
        played.insert (played.end(), out.begin(), out.end());
        return playing;
    }

    std::deque<float> line;
};

std::vector<float> ramp (int length)
{
    std::vector<float> signal (static_cast<size_t> (length));
    for (size_t k = 0; k < signal.size(); ++k)
        signal[k] = static_cast<float> (k + 1) / 1024.0f;
    return signal;
}

TEST (RoundTripProbe, RecordsFromTheBlockItStartsInFrameForFrame)
{
    RoundTripProbe probe;
    probe.prepare (ramp (300), 1000);
    Loopback device (333);
    std::vector<float> played;

    EXPECT_FALSE (device.block (probe, 256, played)); // not started: plays nothing
    ASSERT_TRUE (probe.start());
    EXPECT_FALSE (probe.start()); // one at a time
    played.clear();

    int blocks = 0;
    while (device.block (probe, 256, played))
        ++blocks;

    EXPECT_EQ (blocks, 4); // 1000 frames in blocks of 256
    EXPECT_EQ (probe.progress(), RoundTripProbe::Progress::finished);
    for (size_t k = 0; k < 1000; ++k)
    {
        EXPECT_EQ (played[k], k < 300 ? static_cast<float> (k + 1) / 1024.0f : 0.0f) << k;
        EXPECT_EQ (probe.recording()[k], k >= 333 && k < 633 ? static_cast<float> (k - 332) / 1024.0f : 0.0f) << k;
    }

    probe.cancel(); // lets go of the finished one
    EXPECT_EQ (probe.progress(), RoundTripProbe::Progress::idle);
    EXPECT_TRUE (probe.start());
}

TEST (RoundTripProbe, ACancelledOrStoppedMeasurementPlaysNoMore)
{
    for (const bool deviceStops : { false, true })
    {
        RoundTripProbe probe;
        probe.prepare (ramp (300), 1000);
        Loopback device (256);
        std::vector<float> played;
        ASSERT_TRUE (probe.start());
        ASSERT_TRUE (device.block (probe, 256, played));

        if (deviceStops)
            probe.reset();
        else
            probe.cancel();

        EXPECT_FALSE (device.block (probe, 256, played));
        EXPECT_EQ (probe.progress(), RoundTripProbe::Progress::idle);
    }

    RoundTripProbe unprepared;
    EXPECT_FALSE (unprepared.start());
}

} // namespace
} // namespace quorvin
