#pragma once

#include "analysis/CaptureQueue.h"
#include "analysis/RoundTripEstimate.h"
#include "analysis/RoundTripProbe.h"

#include <juce_events/juce_events.h>

#include <chrono>

namespace quorvin
{

/** The "latency-calibrate" request on the main thread: starts the probe, watches it without
    holding up other commands, works out the round trip once the recording is in, answers, and
    hands the measured figure to the capture queue for placing onsets in the track until the
    session ends or the device restarts.

    One measurement at a time; it is answered exactly once: "latency-calibrated", or a
    "request-error" when no clear echo came back, it took longer than its limit, or the input
    session or the device went away meanwhile.
*/
class LatencyCalibration : private juce::Timer
{
public:
    using Clock = std::chrono::steady_clock;

    LatencyCalibration (RoundTripProbe& probe, CaptureQueue& queue);
    ~LatencyCalibration() override;

    /** Starts a measurement for `sessionId` when it is the running `activeSessionId`, or answers
        with the reason it cannot start. `now` is when it started. */
    void start (const juce::String& requestId, const juce::String& sessionId, const juce::String& activeSessionId,
                Clock::time_point now = Clock::now());

    /** Answers the measurement under way if it finished, failed or ran out of time by `now`. */
    void poll (Clock::time_point now);

    /** Ends the measurement under way with the failure answer: its session stops or the device
        changes. */
    void cancel();

    bool running() const noexcept { return measuring; }

private:
    void timerCallback() override;
    void answer (const RoundTripEstimate& estimate);
    void fail();

    RoundTripProbe& probe;
    CaptureQueue& queue;
    bool measuring = false;
    juce::String requestId;
    Clock::time_point startedAt;
    double sampleRate = 0.0;
};

} // namespace quorvin
