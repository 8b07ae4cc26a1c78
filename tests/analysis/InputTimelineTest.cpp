/*
 * Converts captured frames into times, both on the capture clock and in the track as it was heard,
 * and checks them against hand-worked values. The first tests call the conversion functions
 * directly with a stamp from playingStamp. The timeline test then feeds stamps and samples in
 * block by block, so that finding an attack and placing it in time are checked together. The level
 * meter test shares no state with the others.
 */
#include "analysis/InputTimeline.h"
#include "analysis/TrackTime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace quorvin
{
namespace
{
// Here `rate` is the playback speed of the track, not a sample rate. `streamSeconds` belongs to
// the block's first frame, while the fixed 1.0e6 ms is the capture time of its last.
CaptureStamp playingStamp (int frames, double streamSeconds, double rate)
{
    CaptureStamp stamp;
    stamp.frames = frames;
    stamp.capturedAtMs = 1.0e6;
    stamp.trackPlaying = true;
    stamp.streamSeconds = streamSeconds;
    stamp.trackRate = rate;
    return stamp;
}

TEST (TrackTime, MovesBackOneRoundTripAtThePlaybackSpeed)
{
    struct Row { double sampleRate, speed, roundTripMs; int offset; double expected; };
    const Row rows[] = {
        // Frame 480 of a block whose first frame played stream second 10.
        { 48000.0, 1.0, 0.0, 480, 10.010 },
        { 48000.0, 1.0, 20.0, 480, 9.990 },
        { 48000.0, 0.5, 20.0, 480, 9.995 },
        { 48000.0, 1.5, 20.0, 480, 9.985 },
        { 44100.0, 1.0, 11.61, 0, 10.0 - 0.01161 },
        { 96000.0, 2.0, 5.0, 960, 10.0 + 2.0 * (0.010 - 0.005) },
        { 48000.0, 0.25, 100.0, 0, 10.0 - 0.025 },
    };

    for (const auto& row : rows)
    {
        const auto time = heardStreamSecondsAt (playingStamp (512, 10.0, row.speed), row.offset, row.roundTripMs, row.sampleRate);
        ASSERT_TRUE (time.has_value());
        EXPECT_NEAR (*time, row.expected, 1.0e-9) << row.sampleRate << " Hz, speed " << row.speed << ", " << row.roundTripMs << " ms";
    }
}

TEST (TrackTime, NoneWithoutAPlayingTrackAndNeverBeforeTheStart)
{
    auto stamp = playingStamp (256, 0.002, 1.0);
    // 0.002 s less a round trip of 0.030 s would be -0.028, which is held at 0.0. An empty
    // optional does not equal 0.0, so this also requires a value.
    EXPECT_EQ (heardStreamSecondsAt (stamp, 0, 30.0, 48000.0), 0.0);

    stamp.trackPlaying = false;
    EXPECT_FALSE (heardStreamSecondsAt (stamp, 0, 30.0, 48000.0).has_value());
}

TEST (TrackTime, CaptureTimeCountsBackFromTheBlocksNewestSample)
{
    const auto stamp = playingStamp (480, 0.0, 1.0);
    EXPECT_DOUBLE_EQ (capturedAtMs (stamp, 479, 48000.0), 1.0e6);
    EXPECT_DOUBLE_EQ (capturedAtMs (stamp, 0, 48000.0), 1.0e6 - 479.0 / 48.0);
}

TEST (InputTimeline, PlacesAnAttackByTheBlockThatCapturedIt)
{
    constexpr double rate = 48000.0;
    constexpr int blockSize = 256;
    constexpr double roundTripMs = 10.0;
    std::vector<float> signal (static_cast<size_t> (rate), 0.0f);
    // Sample 19300 lies 100 frames, about 2.1 ms, into its block. An onset placed at the block's
    // start would miss by more than the 1 ms allowed below.
    const auto attack = static_cast<size_t> (0.4 * rate) + 100;
    for (auto i = attack; i < signal.size(); ++i)
        signal[i] = static_cast<float> (0.4 * std::exp (-static_cast<double> (i - attack) / rate * 3.0)
                                        * std::sin (2.0 * 3.14159265358979 * 220.0 * static_cast<double> (i - attack) / rate));

    InputTimeline timeline;
    timeline.prepare (rate);
    std::vector<TimedOnset> found;
    for (size_t start = 0; start < signal.size(); start += blockSize)
    {
        // Each block's first frame played at stream second 5 + its capture position, at speed 1.5.
        const auto n = static_cast<int> (std::min (static_cast<size_t> (blockSize), signal.size() - start));
        auto stamp = playingStamp (n, 5.0 + 1.5 * static_cast<double> (start) / rate, 1.5);
        // The last block has only 128 frames, so the newest sample is counted from `n`, not from
        // the block size.
        stamp.capturedAtMs = 1000.0 * static_cast<double> (start + static_cast<size_t> (n) - 1) / rate;
        timeline.addStamps ({ stamp });
        timeline.addSamples (signal.data() + start, n, roundTripMs, found);
    }

    ASSERT_EQ (found.size(), 1u);
    EXPECT_NEAR (found[0].capturedAtMs, 1000.0 * static_cast<double> (attack) / rate, 1.0);
    ASSERT_TRUE (found[0].heardStreamSeconds.has_value());
    EXPECT_NEAR (*found[0].heardStreamSeconds, 5.0 + 1.5 * (static_cast<double> (attack) / rate - roundTripMs / 1000.0), 0.0015);
}

TEST (InputLevelMeter, ReadsAToneAndAFullScaleSquare)
{
    InputLevelMeter meter;
    EXPECT_EQ (meter.takeReading().rmsDb, InputLevel::floorDb);

    // A sine of amplitude 0.5 in two blocks: −6.02 dB peak, −9.03 dB RMS.
    for (int block = 0; block < 2; ++block)
    {
        float peak = 0.0f;
        double sum = 0.0;
        for (int i = 0; i < 4800; ++i)
        {
            const auto value = 0.5f * static_cast<float> (std::sin (2.0 * 3.14159265358979 * 1000.0 * (block * 4800 + i) / 48000.0));
            peak = std::max (peak, std::abs (value));
            sum += static_cast<double> (value) * value;
        }
        meter.add (4800, peak, sum);
    }
    const auto tone = meter.takeReading();
    EXPECT_NEAR (tone.rmsDb, -9.03, 0.05);
    EXPECT_NEAR (tone.peakDb, -6.02, 0.05);
    EXPECT_FALSE (tone.clipped);

    // 480 squares of 1.0 have a mean of 1, which is 0 dB. Had the tone's 9600 frames (sum 1200)
    // stayed in, the mean would be 1680 / 10080, about -7.8 dB.
    meter.add (480, 1.0f, 480.0);
    const auto square = meter.takeReading();
    EXPECT_NEAR (square.rmsDb, 0.0, 1.0e-9);
    EXPECT_TRUE (square.clipped);

    // Each reading covers only what came after the previous one.
    EXPECT_EQ (meter.takeReading().peakDb, InputLevel::floorDb);
}
} // namespace
} // namespace quorvin
