/*
 * Runs a latency measurement without an audio device: runDevice feeds the probe's own output back
 * to it as delayed input, and poll is given times counted from `t0`, so no test has to wait. A
 * measurement goes through start, runDevice and poll in that order, and its answer is then read
 * from the captured events. The queue holds the round trip in use, which shows whether a result
 * was taken over.
 */
#include "analysis/LatencyCalibration.h"
#include "support/EventCapture.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvin
{
namespace
{
using Clock = LatencyCalibration::Clock;

class Calibration : public testing::Test
{
public:
    // The 3.0 and 5.0 add up to the 8.0 ms that the tests expect as the reported round trip.
    Calibration() { queue.startStream (48000.0, 3.0, 5.0); }

    /** Runs the probe in 256-frame blocks on a device whose input hears its output `delay`
        (at least a block) frames later, scaled by `gain`, until it stops playing or `blocks` ran. */
    void runDevice (int delay, float gain = 1.0f, int blocks = 1000)
    {
        // `line` starts as `delay` zeros and loses and gains 256 frames in each pass, so its
        // length stays the same and a frame written now is read back exactly `delay` frames later.
        // With fewer than 256 frames the copy below would read past its end.
        std::vector<float> line (static_cast<size_t> (delay), 0.0f), out (256);
        for (int b = 0; b < blocks && probe.beginBlock(); ++b)
        {
            std::vector<float> in (line.begin(), line.begin() + 256);
            line.erase (line.begin(), line.begin() + 256);
            for (auto& sample : in)
                sample *= gain;
            const float* inputs[] = { in.data() };
            probe.process (inputs, 1, 0, 0, out.data(), 256);
            line.insert (line.end(), out.begin(), out.end());
        }
    }

    std::vector<juce::var> answers() const { return events.events(); }

    // Members are built in this order and destroyed in reverse, so JUCE is up before the others
    // and outlives them, and `calibration` comes after the probe and queue it is given.
    juce::ScopedJuceInitialiser_GUI juce;
    test::EventCapture events;
    CaptureQueue queue;
    RoundTripProbe probe;
    LatencyCalibration calibration { probe, queue };
    Clock::time_point t0 = Clock::now();
};

TEST_F (Calibration, AnswersTheMeasuredRoundTripAndUsesItUntilTheQueueResets)
{
    EXPECT_DOUBLE_EQ (queue.roundTripMs(), 8.0);
    calibration.start ("cal", "g1", "g1", t0);
    calibration.poll (t0 + std::chrono::milliseconds (100));
    EXPECT_TRUE (answers().empty()); // nothing played yet

    runDevice (720 + 256, 0.3f); // a loop of 720 frames, plus a block of the line's own
    calibration.poll (t0 + std::chrono::milliseconds (1500));

    const auto answer = events.single();
    ASSERT_EQ (answer["type"].toString(), "latency-calibrated") << events.text();
    EXPECT_EQ (answer.getDynamicObject()->getProperties().getName (0).toString(), "requestId");
    EXPECT_EQ (answer["requestId"].toString(), "cal");
    // 976 frames at 48 per millisecond are about 20.33 ms, far enough from the reported 8.0 to
    // tell the two apart.
    EXPECT_NEAR (static_cast<double> (answer["roundTripMs"]), 976.0 / 48.0, 0.01);
    EXPECT_DOUBLE_EQ (static_cast<double> (answer["reportedRoundTripMs"]), 8.0);
    EXPECT_GT (static_cast<double> (answer["confidence"]), 0.9);
    EXPECT_LE (static_cast<double> (answer["confidence"]), 1.0);
    EXPECT_NEAR (queue.roundTripMs(), 976.0 / 48.0, 0.01);
    EXPECT_FALSE (calibration.running());
    EXPECT_EQ (probe.progress(), RoundTripProbe::Progress::idle);

    queue.reset(); // the session ends
    EXPECT_DOUBLE_EQ (queue.roundTripMs(), 8.0);
}

TEST_F (Calibration, EveryFailureIsAnsweredOnceWithItsMessage)
{
    const juce::String notMeasured ("The round-trip latency could not be measured.");
    // `during` acts between start and the first poll. It is null for the refused sessions, while
    // "device never plays" has an empty one, for a measurement that starts but gets no blocks.
    struct Row { const char* what; const char* session; const char* active; void (*during) (Calibration&); juce::String message; };
    const Row rows[] = {
        { "stale session", "old", "g1", nullptr, "The input session is no longer active." },
        { "no session", "g1", "", nullptr, "The input session is no longer active." },
        { "no echo", "g1", "g1", [] (Calibration& c) { c.runDevice (300, 0.0f); }, notMeasured },
        { "echo too late", "g1", "g1", [] (Calibration& c) { c.runDevice (48000 + 20000); }, notMeasured },
        { "device never plays", "g1", "g1", [] (Calibration&) {}, notMeasured },
        { "device stops", "g1", "g1", [] (Calibration& c) { c.runDevice (300, 1.0f, 3); c.probe.reset(); }, notMeasured },
        { "session stops", "g1", "g1", [] (Calibration& c) { c.runDevice (300, 1.0f, 3); c.calibration.cancel(); }, notMeasured },
    };

    for (const auto& row : rows)
    {
        // The rows share one fixture, so the previous row's answer is dropped here, and each row
        // has to leave the probe idle for the next.
        events.clear();
        calibration.start ("cal", row.session, row.active, t0);
        if (row.during != nullptr)
            row.during (*this);
        calibration.poll (t0 + std::chrono::milliseconds (2600)); // past the limit
        // The second poll gives a repeated answer the chance to show up beside the first.
        calibration.poll (t0 + std::chrono::milliseconds (2700));
        runDevice (256); // a cancelled probe lets go at the next block

        const auto answer = events.single();
        EXPECT_EQ (answer["type"].toString(), "request-error") << row.what << ": " << events.text();
        EXPECT_EQ (answer["requestId"].toString(), "cal") << row.what;
        EXPECT_EQ (answer["message"].toString(), row.message) << row.what;
        EXPECT_FALSE (calibration.running()) << row.what;
        EXPECT_EQ (probe.progress(), RoundTripProbe::Progress::idle) << row.what;
        EXPECT_DOUBLE_EQ (queue.roundTripMs(), 8.0) << row.what;
    }
}

TEST_F (Calibration, ASecondRequestWhileOneRunsIsRefusedAndTheFirstGoesOn)
{
    calibration.start ("", "g1", "g1", t0); // no request id is still a request
    // This is refused while the first measurement is still open, so its answer comes first in the
    // list below.
    calibration.start ("second", "g1", "g1", t0);
    runDevice (500);
    calibration.poll (t0 + std::chrono::milliseconds (1500));

    const auto all = answers();
    ASSERT_EQ (all.size(), 2u) << events.text();
    EXPECT_EQ (all[0]["requestId"].toString(), "second");
    EXPECT_EQ (all[0]["message"].toString(), "A latency measurement is already running.");
    EXPECT_EQ (all[1]["requestId"].toString(), "");
    EXPECT_EQ (all[1]["type"].toString(), "latency-calibrated");
}

} // namespace
} // namespace quorvin
