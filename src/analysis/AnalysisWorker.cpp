#include "analysis/AnalysisWorker.h"

#include "analysis/AnalysisEvent.h"
#include "analysis/PitchHelpers.h"

namespace quorvin
{
namespace
{
constexpr auto wakeTimeout = std::chrono::milliseconds (40);
constexpr size_t windowLimit = 32768;
constexpr std::chrono::duration<double, std::milli> passSpacing (analysisSpacingMs);

// Before the first pass of a generation: long enough ago for any spacing.
AnalysisWorker::Clock::time_point longAgo (AnalysisWorker::Clock::time_point now)
{
    return now - std::chrono::seconds (1);
}
} // namespace

AnalysisWorker::AnalysisWorker (CaptureQueue& captureQueue, EventSink eventSink, TrackMapping mapping)
    : queue (captureQueue),
      sink (std::move (eventSink)),
      trackMapping (std::move (mapping)),
      seenGeneration (captureQueue.generation()),
      lastAnalysisTime (longAgo (Clock::now()))
{
    window.reserve (windowLimit + CaptureQueue::capacity);
    stamps.reserve (CaptureStampQueue::capacity);
}

AnalysisWorker::~AnalysisWorker()
{
    stop();
}

void AnalysisWorker::start()
{
    stopping = false;
    thread = std::thread ([this] { run(); });
}

void AnalysisWorker::stop()
{
    stopping = true;
    passWake.notify();

    if (thread.joinable())
        thread.join();
}

void AnalysisWorker::run()
{
    while (! stopping)
    {
        passWake.waitFor (wakeTimeout);

        if (stopping)
            break;

        runPass (Clock::now());
    }
}

void AnalysisWorker::runPass (Clock::time_point now)
{
    auto freshStart = window.size();
    stamps.clear();
    const auto drained = queue.drainInto (window, seenGeneration, &stamps);

    if (drained.generation != seenGeneration)
    {
        lastAnalysisTime = longAgo (now);
        seenGeneration = drained.generation;
        timeline.reset();
        freshStart = 0;
    }

    // Every new sample goes through the onset detector before the window is cut back.
    if (drained.sampleRate > 0.0 && drained.sampleRate != timeline.preparedRate())
        timeline.prepare (drained.sampleRate);

    onsets.clear();
    timeline.addStamps (stamps);
    timeline.addSamples (window.data() + freshStart, static_cast<int> (window.size() - freshStart),
                         queue.roundTripMs(), onsets);

    // A device that stalls without stopping (a frozen server) delivers nothing new; analysing the
    // same window again would report a note nobody is playing any more.
    newInput = newInput || drained.newSamples;

    if (window.size() > windowLimit)
        window.erase (window.begin(), window.end() - static_cast<std::ptrdiff_t> (windowLimit));

    if (! queue.isCapturing() || drained.sampleRate <= 0.0)
        return;

    InputSessionRecord pass;
    {
        const std::lock_guard<std::mutex> lock (sessionMutex);
        pass = record;
        pass.analysisSequence = ++record.analysisSequence;
    }

    if (pass.sessionId.isNotEmpty())
    {
        for (auto& onset : onsets)
        {
            if (onset.heardStreamSeconds)
                onset.trackTime = trackMapping ? trackMapping (*onset.heardStreamSeconds) : onset.heardStreamSeconds;

            sink (makeOnsetEvent (pass.sessionId, onset));
        }
    }

    const auto windowLength = static_cast<size_t> (minimumAnalysisSamples (pass.pitchContext.isBass, drained.sampleRate));

    if (pass.sessionId.isEmpty() || window.size() < windowLength || ! newInput || now - lastAnalysisTime < passSpacing)
        return;

    const std::vector<float> newest (window.end() - static_cast<std::ptrdiff_t> (windowLength), window.end());

    const auto t0 = Clock::now();
    const auto result = analyzer.analyze (newest, drained.sampleRate, pass.pitchContext, pass.chordJobs,
                                          pitchToleranceCents, chordHitRatio);
    const auto t1 = Clock::now();

    AnalysisTiming timing;
    timing.capturedAtMs = drained.capturedAtMs;
    timing.inputLatencyMs = queue.inputLatencyMs();
    timing.analysisMs = std::chrono::duration<double, std::milli> (t1 - t0).count();
    timing.sampleRate = drained.sampleRate; // the device may have stopped since, which leaves 0 behind

    sink (makeAnalysisEvent (pass.sessionId, pass.analysisSequence, result, timing, timeline.takeLevel()));
    lastAnalysisTime = now;
    newInput = false;
}

void AnalysisWorker::startSession (const juce::String& sessionId, const PitchContext& context)
{
    const std::lock_guard<std::mutex> lock (sessionMutex);
    record = { sessionId, context, {}, 0 };
}

bool AnalysisWorker::configureSession (const juce::String& sessionId, const std::optional<PitchContext>& context,
                                       const std::optional<std::vector<ChordJob>>& chordJobs)
{
    const std::lock_guard<std::mutex> lock (sessionMutex);

    if (sessionId != record.sessionId)
        return false;

    if (context)
        record.pitchContext = *context;

    if (chordJobs)
        record.chordJobs = *chordJobs;

    return true;
}

bool AnalysisWorker::endSession (const juce::String& sessionId)
{
    const std::lock_guard<std::mutex> lock (sessionMutex);

    if (sessionId != record.sessionId)
        return false;

    record.sessionId = {};
    record.chordJobs.clear();
    return true;
}

InputSessionRecord AnalysisWorker::session() const
{
    const std::lock_guard<std::mutex> lock (sessionMutex);
    return record;
}

void AnalysisWorker::setSettings (const AnalysisSettings& settings) noexcept
{
    pitchToleranceCents = settings.pitchToleranceCents;
    chordHitRatio = settings.chordHitRatio;
}

AnalysisSettings AnalysisWorker::settings() const noexcept
{
    return { pitchToleranceCents.load(), chordHitRatio.load() };
}

} // namespace quorvin
