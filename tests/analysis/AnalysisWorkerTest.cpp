#include "support/Signals.h"
#include "support/TestHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace quorvin
{
namespace
{
using namespace std::chrono_literals;

/** A guitar session on the fake interface (48 kHz); the test delivers blocks at the device's pace
    in its own time and runs a pass after each, as the worker's thread would. */
class AnalysisPasses : public testing::Test
{
protected:
    test::TestHost fixture;
    AudioHost& host = *fixture.host;
    AnalysisWorker& worker = host.analysisWorker();
    AnalysisWorker::Clock::time_point now = AnalysisWorker::Clock::now();

    void SetUp() override
    {
        worker.startSession ("g", {});
        host.captureQueue().setCapturing (true);
    }

    void capture (const float* samples, int count)
    {
        const float* input[] = { samples };
        host.audioDeviceIOCallbackWithContext (input, 1, nullptr, 0, count, {});
    }

    /** `blocks` blocks of 256 samples from `tone`, 5.33 ms apart, with a pass after each. */
    void feed (const std::vector<float>& tone, int blocks)
    {
        for (int block = 0; block < blocks; ++block)
        {
            capture (tone.data() + block * 256, 256);
            now += 5333us;
            worker.runPass (now);
        }
    }

    /** Passes every 40 ms for `duration` without new input, as the worker wakes on its timeout. */
    void idle (std::chrono::milliseconds duration)
    {
        for (auto waited = 0ms; waited < duration; waited += 40ms)
        {
            now += 40ms;
            worker.runPass (now);
        }
    }

    std::vector<juce::var> events() const { return fixture.events.events(); }
};

TEST_F (AnalysisPasses, AnalysesOnlyNewlyCapturedInputWhenTheDeviceStalls)
{
    // 110 Hz for 160 ms, then the device stalls without stopping (a frozen audio server).
    feed (test::makeSine (110.0, 48000.0, 256 * 30, 0.5f), 30);
    ASSERT_EQ (events().size(), 3u) << "a first 4096-sample window after 16 blocks, then two more 35 ms apart";

    idle (400ms);
    const auto all = events();
    ASSERT_EQ (all.size(), 3u) << "the same window was analysed again";

    for (size_t i = 1; i < all.size(); ++i)
    {
        EXPECT_GT (static_cast<double> (all[i]["timing"]["capturedAtMs"]), static_cast<double> (all[i - 1]["timing"]["capturedAtMs"]));
        EXPECT_GT (static_cast<int> (all[i]["id"]), static_cast<int> (all[i - 1]["id"]));
    }
}

TEST_F (AnalysisPasses, EachAnalysisIsDatedByTheNewestBlockItDrained)
{
    const auto tone = test::makeSine (110.0, 48000.0, 8192, 0.5f);
    auto& queue = host.captureQueue();

    capture (tone.data(), 8192);
    const auto first = queue.lastCapturedAtMs();
    worker.runPass (now);

    capture (tone.data(), 256);
    const auto second = queue.lastCapturedAtMs();
    worker.runPass (now + 40ms);

    const auto all = events();
    ASSERT_EQ (all.size(), 2u) << "one window, then one more with the late block";
    EXPECT_EQ (static_cast<double> (all[0]["timing"]["capturedAtMs"]), first);
    EXPECT_EQ (static_cast<double> (all[1]["timing"]["capturedAtMs"]), second);
    EXPECT_LT (first, second);
    EXPECT_EQ (static_cast<double> (all[0]["timing"]["sampleRate"]), 48000.0);
}

TEST_F (AnalysisPasses, NothingIsAnalysedWithoutARunningDeviceOrASession)
{
    const auto tone = test::makeSine (110.0, 48000.0, 8192, 0.5f);

    capture (tone.data(), 8192);
    host.audioDeviceStopped();
    worker.runPass (now);
    EXPECT_TRUE (events().empty()) << "the device stopped";

    fixture.manager.restartLastAudioDevice();
    capture (tone.data(), 8192);
    ASSERT_TRUE (worker.endSession ("g"));
    worker.runPass (now + 40ms);
    EXPECT_TRUE (events().empty()) << "the session ended";
}

// A device restart in the middle of a session: the first analysis after it waits for a whole
// window of new samples instead of completing one with samples from before the restart.
TEST_F (AnalysisPasses, NeverAnalysesSamplesFromBeforeAndAfterADeviceRestartTogether)
{
    // A guitar window is 4096 samples at 48 kHz: 16 blocks of 256.
    feed (test::makeSine (110.0, 48000.0, 256 * 30, 0.5f), 30);
    const auto beforeRestart = events().size();
    ASSERT_GT (beforeRestart, 0u);

    fixture.manager.closeAudioDevice();
    fixture.manager.restartLastAudioDevice();
    ASSERT_NE (fixture.manager.getCurrentAudioDevice(), nullptr);

    const auto after = test::makeSine (220.0, 48000.0, 256 * 20, 0.5f);
    feed (after, 15);
    EXPECT_EQ (events().size(), beforeRestart) << "a window was completed with samples from before the restart";

    feed (std::vector<float> (after.begin() + 15 * 256, after.end()), 2);

    const auto all = events();
    ASSERT_GT (all.size(), beforeRestart);
    for (auto i = beforeRestart; i < all.size(); ++i)
        EXPECT_NEAR (static_cast<double> (all[i]["pitch"]["freq"]), 220.0, 2.0);
}

// The worker places an onset in the player's stream and asks the host's mapping where in the
// track that lies, as a loop or a seek moves the track under the stream.
TEST (AnalysisWorkerOnsets, PlacesEachOnsetInTheTrackThroughTheMapping)
{
    constexpr double rate = 48000.0;
    constexpr int blockSize = 256;
    CaptureQueue queue;
    std::vector<juce::var> sent;
    std::vector<double> asked;
    AnalysisWorker worker (queue, [&sent] (const juce::var& event) { sent.push_back (event); },
                           [&asked] (double streamSeconds) -> std::optional<double>
                           {
                               asked.push_back (streamSeconds);
                               return 10.0 + std::fmod (streamSeconds, 1.0); // a one-second loop from 10 s
                           });
    queue.startStream (rate, 0.0, 0.0);
    queue.setCapturing (true);
    worker.startSession ("g", {});

    const auto attack = static_cast<int> (0.4 * rate) + 100;
    const auto pluck = test::makeSine (220.0, rate, static_cast<int> (rate) - attack, 0.4f);
    std::vector<float> signal (static_cast<size_t> (rate), 0.0f);
    for (size_t i = 0; i < pluck.size(); ++i)
        signal[static_cast<size_t> (attack) + i] = pluck[i] * static_cast<float> (std::exp (-3.0 * static_cast<double> (i) / rate));

    auto now = AnalysisWorker::Clock::now();
    for (int start = 0; start < static_cast<int> (signal.size()); start += blockSize)
    {
        const auto n = std::min (blockSize, static_cast<int> (signal.size()) - start);
        CaptureStamp stamp;
        stamp.capturedAtMs = 1000.0 * (start + n - 1) / rate;
        stamp.trackPlaying = true;
        stamp.streamSeconds = 100.0 + start / rate; // far past the track's positions
        queue.push (signal.data() + start, n, stamp);
        now += std::chrono::microseconds (5333);
        worker.runPass (now);
    }

    std::vector<juce::var> onsets;
    for (const auto& event : sent)
        if (event["type"].toString() == "input-onset")
            onsets.push_back (event);

    ASSERT_EQ (onsets.size(), 1u);
    ASSERT_EQ (asked.size(), 1u);
    EXPECT_NEAR (asked[0], 100.0 + attack / rate, 0.0015);
    EXPECT_DOUBLE_EQ (static_cast<double> (onsets[0]["trackTime"]), 10.0 + std::fmod (asked[0], 1.0));
}

} // namespace
} // namespace quorvin
