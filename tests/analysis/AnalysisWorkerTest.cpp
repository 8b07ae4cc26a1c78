#include "support/Signals.h"
#include "support/TestHost.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace quorvin
{
namespace
{
TEST (AnalysisWorker, AnalysesOnlyNewlyCapturedInputWhenTheDeviceStalls)
{
    test::TestHost fixture;
    auto& host = *fixture.host;
    {
        const std::lock_guard<std::mutex> lock (host.sessionMutex);
        host.inputSessionId = "g";
    }
    host.inputActive = true;

    // 110 Hz for 160 ms in blocks of 256 at the device's pace, then the device stalls without
    // stopping (a frozen audio server) for 400 ms.
    const auto tone = test::makeSine (110.0, 48000.0, 256 * 30, 0.5f);
    for (int block = 0; block < 30; ++block)
    {
        const float* input[] = { tone.data() + block * 256 };
        host.audioDeviceIOCallbackWithContext (input, 1, nullptr, 0, 256, {});
        std::this_thread::sleep_for (std::chrono::microseconds (5333));
    }
    std::this_thread::sleep_for (std::chrono::milliseconds (400));

    fixture.stopThreads();

    const auto events = fixture.events.events();
    ASSERT_FALSE (events.empty());
    EXPECT_LE (events.size(), 4u) << "160 ms of input holds a first 4096-sample window and two more 35 ms apart";

    // Every analysis describes input captured after the previous one.
    for (size_t i = 1; i < events.size(); ++i)
        EXPECT_GT (static_cast<double> (events[i]["timing"]["capturedAtMs"]),
                   static_cast<double> (events[i - 1]["timing"]["capturedAtMs"]));
}

TEST (AnalysisWorker, ABlockCapturedDuringAPassDoesNotDateThatPassesWindow)
{
    test::TestHost fixture;
    auto& host = *fixture.host;
    host.inputActive = true;
    const auto tone = test::makeSine (110.0, 48000.0, 8192, 0.5f);
    const float* input[] = { tone.data() };

    {
        // Holding the session record keeps the worker between its drain of the queue and its
        // analysis while one more block arrives.
        std::unique_lock<std::mutex> session (host.sessionMutex);
        host.inputSessionId = "g";
        host.audioDeviceIOCallbackWithContext (input, 1, nullptr, 0, 8192, {});
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
        host.audioDeviceIOCallbackWithContext (input, 1, nullptr, 0, 256, {});
    }

    std::this_thread::sleep_for (std::chrono::milliseconds (200));
    fixture.stopThreads();

    const auto events = fixture.events.events();
    ASSERT_EQ (events.size(), 2u) << "one window, then one more with the late block";
    EXPECT_LT (static_cast<double> (events[0]["timing"]["capturedAtMs"]),
               static_cast<double> (events[1]["timing"]["capturedAtMs"]));
}

TEST (AnalysisWorker, ReportsTheRateTheWindowWasAnalysedAtWhenTheDeviceStopsMidPass)
{
    test::TestHost fixture;
    auto& host = *fixture.host;
    host.inputActive = true;

    {
        // Holding the session record keeps the worker inside its pass, after it has taken the
        // device rate, until the device has stopped.
        std::unique_lock<std::mutex> session (host.sessionMutex);
        host.inputSessionId = "g";
        const auto tone = test::makeSine (110.0, 48000.0, 8192, 0.5f);
        const float* input[] = { tone.data() };
        host.audioDeviceIOCallbackWithContext (input, 1, nullptr, 0, 8192, {});
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
        host.audioDeviceStopped();
    }

    std::this_thread::sleep_for (std::chrono::milliseconds (100));
    fixture.stopThreads();

    const auto events = fixture.events.events();
    ASSERT_EQ (events.size(), 1u) << "one pass was under way; none start without a running device";
    EXPECT_EQ (static_cast<double> (events[0]["timing"]["sampleRate"]), 48000.0);
}

// A device restart in the middle of a session: the first analysis after it waits for a whole
// window of new samples instead of completing one with samples from before the restart.
TEST (AnalysisWorker, NeverAnalysesSamplesFromBeforeAndAfterADeviceRestartTogether)
{
    test::TestHost fixture;
    auto& host = *fixture.host;
    {
        const std::lock_guard<std::mutex> lock (host.sessionMutex);
        host.inputSessionId = "g";
    }
    host.inputActive = true;

    const auto feed = [&host] (const std::vector<float>& tone, int blocks)
    {
        for (int block = 0; block < blocks; ++block)
        {
            const float* input[] = { tone.data() + block * 256 };
            host.audioDeviceIOCallbackWithContext (input, 1, nullptr, 0, 256, {});
            std::this_thread::sleep_for (std::chrono::microseconds (5333));
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
    };

    // A guitar window is 4096 samples at 48 kHz: 16 blocks of 256.
    feed (test::makeSine (110.0, 48000.0, 256 * 30, 0.5f), 30);
    const auto beforeRestart = fixture.events.events().size();
    ASSERT_GT (beforeRestart, 0u);

    fixture.manager.closeAudioDevice();
    fixture.manager.restartLastAudioDevice();
    ASSERT_NE (fixture.manager.getCurrentAudioDevice(), nullptr);

    const auto after = test::makeSine (220.0, 48000.0, 256 * 20, 0.5f);
    feed (after, 15);
    EXPECT_EQ (fixture.events.events().size(), beforeRestart) << "a window was completed with samples from before the restart";

    feed (std::vector<float> (after.begin() + 15 * 256, after.end()), 2);
    fixture.stopThreads();

    const auto events = fixture.events.events();
    ASSERT_GT (events.size(), beforeRestart);
    for (auto i = beforeRestart; i < events.size(); ++i)
        EXPECT_NEAR (static_cast<double> (events[i]["pitch"]["freq"]), 220.0, 2.0);
}

} // namespace
} // namespace quorvin
