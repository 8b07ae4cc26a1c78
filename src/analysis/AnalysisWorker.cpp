#include "analysis/AnalysisEvent.h"
#include "analysis/InputTimeline.h"
#include "analysis/PitchHelpers.h"
#include "host/AudioHost.h"
#include "host/EventWriter.h"

#include <chrono>

namespace quorvin
{
namespace
{
constexpr auto wakeTimeout = std::chrono::milliseconds (40);
constexpr auto minimumSpacing = std::chrono::milliseconds (35);
constexpr size_t captureLimit = 32768;
} // namespace

void AudioHost::runAnalysisWorker()
{
    using clock = std::chrono::steady_clock;

    std::vector<float> captureBuffer;
    captureBuffer.reserve (captureLimit + inputQueueCapacity);
    std::vector<CaptureStamp> stamps;
    stamps.reserve (CaptureStampQueue::capacity);
    std::vector<TimedOnset> onsets;
    InputTimeline timeline;
    auto seenGeneration = deviceGeneration.load();
    auto lastAnalysisTime = clock::now() - std::chrono::seconds (1);

    // A device that stalls without stopping (a frozen server) delivers nothing new; analysing the
    // same window again would report a note nobody is playing any more.
    bool newInput = false;

    while (! stopping)
    {
        double deviceRate = 0.0;
        double capturedAtMs = 0.0;
        size_t freshStart = 0;

        {
            std::unique_lock<std::mutex> lock (analysisMutex);
            analysisWake.wait_for (lock, wakeTimeout);

            if (stopping)
                break;

            // Samples from before a device restart or session change are never analysed together
            // with newer ones.
            if (const auto generation = deviceGeneration.load(); generation != seenGeneration)
            {
                captureBuffer.clear();
                timeline.reset();
                lastAnalysisTime = clock::now() - std::chrono::seconds (1);
                seenGeneration = generation;
            }

            freshStart = captureBuffer.size();

            while (inputFifo.getNumReady() > 0)
            {
                int start1, size1, start2, size2;
                inputFifo.prepareToRead (inputFifo.getNumReady(), start1, size1, start2, size2);
                captureBuffer.insert (captureBuffer.end(), inputFifoBuffer.begin() + start1, inputFifoBuffer.begin() + start1 + size1);
                captureBuffer.insert (captureBuffer.end(), inputFifoBuffer.begin() + start2, inputFifoBuffer.begin() + start2 + size2);
                inputFifo.finishedRead (size1 + size2);
                newInput = true;
            }

            // After the samples: every block whose samples were read has its stamp queued.
            stamps.clear();
            captureStamps.drainInto (stamps);

            // Taken with the drain, not after the analysis: a block captured while the window is
            // being analysed belongs to the next pass.
            capturedAtMs = lastCaptureMs.load();
            deviceRate = sampleRate.load();
        }

        // Every new sample goes through the onset detector before the buffer is cut back.
        if (deviceRate > 0.0 && deviceRate != timeline.preparedRate())
            timeline.prepare (deviceRate);

        onsets.clear();
        timeline.addStamps (stamps);
        timeline.addSamples (captureBuffer.data() + freshStart, static_cast<int> (captureBuffer.size() - freshStart),
                             inputLatencyMs + outputLatencyMs, onsets);

        if (captureBuffer.size() > captureLimit)
            captureBuffer.erase (captureBuffer.begin(), captureBuffer.end() - static_cast<std::ptrdiff_t> (captureLimit));

        if (! inputActive || deviceRate <= 0.0)
            continue;

        PitchContext context;
        std::vector<ChordJob> jobs;
        juce::String session;
        int passId = 0;

        {
            const std::lock_guard<std::mutex> lock (sessionMutex);
            context = pitchContext;
            jobs = chordJobs;
            session = inputSessionId;
            passId = ++analysisSequence;
        }

        if (session.isNotEmpty())
            for (const auto& onset : onsets)
                writeEvent (makeOnsetEvent (session, onset));

        const auto windowLength = static_cast<size_t> (minimumAnalysisSamples (context.isBass, deviceRate));
        const auto now = clock::now();

        if (session.isEmpty() || captureBuffer.size() < windowLength || ! newInput
            || now - lastAnalysisTime < minimumSpacing)
            continue;

        const std::vector<float> window (captureBuffer.end() - static_cast<std::ptrdiff_t> (windowLength), captureBuffer.end());

        const auto t0 = clock::now();
        const auto result = analyzer.analyze (window, deviceRate, context, jobs, pitchToleranceCents, chordHitRatio);
        const auto t1 = clock::now();

        AnalysisTiming timing;
        timing.capturedAtMs = capturedAtMs;
        timing.inputLatencyMs = inputLatencyMs;
        timing.analysisMs = std::chrono::duration<double, std::milli> (t1 - t0).count();
        timing.sampleRate = deviceRate; // the device may have stopped since, which leaves 0 behind

        writeEvent (makeAnalysisEvent (session, passId, result, timing, timeline.takeLevel()));
        lastAnalysisTime = now;
        newInput = false;
    }
}

} // namespace quorvin
