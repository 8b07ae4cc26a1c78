/*
 * Runs one round-trip measurement as a small state machine driven by a timer. A successful start
 * sets `measuring` and the timer; each poll then reads the probe's progress and ends in either
 * answer() or fail(). Both clear `measuring` and stop the timer before sending, which is what
 * keeps a request from being answered twice.
 */
#include "analysis/LatencyCalibration.h"

#include "protocol/EventWriter.h"

namespace quorvin
{
namespace
{
// The longest round trip looked for, on top of the probe's own length: together they mute the
// track and the monitor for under 1.4 s of the device's audio.
constexpr double longestRoundTripSeconds = 1.0;

// A device whose blocks stop coming (or come slower than real time) is given up after this
// long on the wall clock.
constexpr auto measurementLimit = std::chrono::milliseconds (2500);
constexpr int pollIntervalMs = 20;

const char* const notMeasured = "The round-trip latency could not be measured.";
} // namespace

LatencyCalibration::LatencyCalibration (RoundTripProbe& roundTripProbe, CaptureQueue& captureQueue)
    : probe (roundTripProbe), queue (captureQueue)
{
}

LatencyCalibration::~LatencyCalibration()
{
    stopTimer();
}

void LatencyCalibration::start (const juce::String& request, const juce::String& sessionId,
                                const juce::String& activeSessionId, Clock::time_point now)
{
    if (sessionId.isEmpty() || sessionId != activeSessionId)
    {
        sendRequestError (request, "The input session is no longer active.");
        return;
    }

    if (running())
    {
        sendRequestError (request, "A latency measurement is already running.");
        return;
    }

    // Kept for the whole measurement, so answer() converts frames to milliseconds at the rate the
    // probe signal was made for.
    sampleRate = queue.sampleRate();
    if (sampleRate <= 0.0 || probe.progress() != RoundTripProbe::Progress::idle)
    {
        sendRequestError (request, notMeasured);
        return;
    }

    auto signal = makeProbeSignal (sampleRate);
    // At 48 kHz this adds 48000 frames to the probe's length, so an echo a full second late still
    // fits whole.
    const auto recordFrames = static_cast<int> (signal.size()) + static_cast<int> (longestRoundTripSeconds * sampleRate);
    probe.prepare (std::move (signal), recordFrames);

    if (! probe.start())
    {
        sendRequestError (request, notMeasured);
        return;
    }

    // Set only once the probe has started: the refusals above answer with their own request id and
    // leave no measurement state behind.
    measuring = true;
    requestId = request;
    startedAt = now;
    startTimer (pollIntervalMs);
}

void LatencyCalibration::timerCallback()
{
    poll (Clock::now());
}

void LatencyCalibration::poll (Clock::time_point now)
{
    if (! running())
        return;

    switch (probe.progress())
    {
        case RoundTripProbe::Progress::finished:
        {
            // The estimate reads the probe's signal and recording, so it comes before the cancel.
            const auto estimate = estimateRoundTrip (probe.signal(), probe.recording());
            probe.cancel();
            if (estimate.confidence >= minimumRoundTripConfidence)
                answer (estimate);
            else
                fail();
            return;
        }

        case RoundTripProbe::Progress::idle: // the device stopped under it
            fail();
            return;

        case RoundTripProbe::Progress::playing:
            // Checked only while playing, so a recording already finished at a late poll is still
            // used.
            if (now - startedAt > measurementLimit)
                cancel();
            return;
    }
}

void LatencyCalibration::cancel()
{
    if (! running())
        return;

    probe.cancel();
    fail();
}

void LatencyCalibration::answer (const RoundTripEstimate& estimate)
{
    // A negative delay estimate counts as zero; 480 frames at 48 kHz give 10 ms.
    const auto roundTripMs = std::max (0.0, 1000.0 * estimate.delayFrames / sampleRate);
    queue.setMeasuredRoundTripMs (roundTripMs);

    auto event = makeEvent ("requestId", requestId, "latency-calibrated");
    event->setProperty ("roundTripMs", roundTripMs);
    event->setProperty ("reportedRoundTripMs", queue.inputLatencyMs() + queue.outputLatencyMs());
    event->setProperty ("confidence", estimate.confidence);
    measuring = false;
    stopTimer();
    writeEvent (juce::var (event.get()));
}

void LatencyCalibration::fail()
{
    // Cleared first, so running() is already false when the error goes out.
    measuring = false;
    stopTimer();
    sendRequestError (requestId, notMeasured);
}

} // namespace quorvin
