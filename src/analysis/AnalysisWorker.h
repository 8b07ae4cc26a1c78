#pragma once

#include "analysis/CaptureQueue.h"
#include "analysis/InputTimeline.h"
#include "analysis/NoteAnalyzer.h"
#include "analysis/SessionRecords.h"
#include "realtime/WakeSignal.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quorvin
{

/** The input session the analysis reports on: its id, the instrument, the expected chords and
    the number of the last pass. An empty id means no session. */
struct InputSessionRecord
{
    juce::String sessionId;
    PitchContext pitchContext;
    std::vector<ChordJob> chordJobs;
    int analysisSequence = 0;
};

/** The analysis tolerances an "options" object sets. */
struct AnalysisSettings
{
    double pitchToleranceCents = 50.0;
    double chordHitRatio = 0.6;
};

/** The queue's only consumer: drains captured input, analyses the newest window of a running
    session at most every `analysisSpacingMs` and hands each "input-analysis" event to its sink;
    every captured sample also goes through the onset detector, whose attacks become
    "input-onset" events.

    Its thread (start/stop) wakes on every captured block and at least every 40 ms and runs one
    pass. Without the thread, the owner runs passes itself with runPass, so that they happen
    deterministically; the two never run together. The session record is guarded by its own
    mutex, copied at the start of a pass; the settings are atomics.
*/
class AnalysisWorker
{
public:
    using Clock = std::chrono::steady_clock;
    using EventSink = std::function<void (const juce::var& event)>;

    /** The track position (seconds) a position in the player's stream stands for, or empty
        without a track. The worker calls it holding none of its locks. */
    using TrackMapping = std::function<std::optional<double> (double streamSeconds)>;

    /** Without a `trackMapping`, stream positions are taken for track positions. */
    AnalysisWorker (CaptureQueue& queue, EventSink sink, TrackMapping trackMapping = {});
    ~AnalysisWorker();

    AnalysisWorker (const AnalysisWorker&) = delete;
    AnalysisWorker& operator= (const AnalysisWorker&) = delete;

    /** Starts the thread; throws std::system_error when it cannot be created. */
    void start();

    /** Ends the thread after the pass under way, if it runs. */
    void stop();

    /** Any thread, the audio thread included: new input is queued. */
    void wake() noexcept QUORVIN_NONBLOCKING { passWake.notify(); }

    /** One pass at time `now`: drains the queue and analyses the newest window when a session
        runs, a whole window of input captured since the last device start or session change is
        in, new input has arrived since the last analysis, and that one is long enough ago. */
    void runPass (Clock::time_point now);

    /** Installs a new session with its instrument and no chord jobs, numbering passes anew. */
    void startSession (const juce::String& sessionId, const PitchContext& context);

    /** Replaces what is given of the session's instrument and chord jobs; false (and nothing
        changed) when `sessionId` is not the running session's. */
    bool configureSession (const juce::String& sessionId, const std::optional<PitchContext>& context,
                           const std::optional<std::vector<ChordJob>>& chordJobs);

    /** Ends the session; false (and nothing changed) when `sessionId` is not the running
        session's (the empty id matches when none runs). */
    bool endSession (const juce::String& sessionId);

    InputSessionRecord session() const;

    void setSettings (const AnalysisSettings& settings) noexcept;
    AnalysisSettings settings() const noexcept;

private:
    void run();

    CaptureQueue& queue;
    EventSink sink;
    TrackMapping trackMapping;
    NoteAnalyzer analyzer;

    mutable std::mutex sessionMutex;
    InputSessionRecord record;

    std::atomic<double> pitchToleranceCents { AnalysisSettings().pitchToleranceCents };
    std::atomic<double> chordHitRatio { AnalysisSettings().chordHitRatio };

    // Pass state: touched by one pass at a time.
    std::vector<float> window;
    std::vector<CaptureStamp> stamps;
    std::vector<TimedOnset> onsets;
    InputTimeline timeline;
    std::uint64_t seenGeneration;
    Clock::time_point lastAnalysisTime;
    bool newInput = false;

    WakeSignal passWake;
    std::atomic<bool> stopping { false };
    std::thread thread;
};

} // namespace quorvin
