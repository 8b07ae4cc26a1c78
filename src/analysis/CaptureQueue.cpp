#include "analysis/CaptureQueue.h"

#include <algorithm>

namespace quorvin
{

void CaptureQueue::push (const float* samples, int count, const CaptureStamp& stamp) noexcept QUORVIN_NONBLOCKING
{
    int start1, size1, start2, size2;
    fifo.prepareToWrite (stampQueue.hasRoom() ? count : 0, start1, size1, start2, size2);
    std::copy (samples, samples + size1, storage.begin() + start1);
    std::copy (samples + size1, samples + size1 + size2, storage.begin() + start2);

    if (size1 + size2 == 0)
        return;

    auto queued = stamp;
    queued.frames = size1 + size2;
    stampQueue.push (queued);
    fifo.finishedWrite (size1 + size2);
}

void CaptureQueue::startStream (double sampleRate, double inputLatencyMs, double outputLatencyMs)
{
    const std::lock_guard<std::mutex> lock (drainMutex);
    resetLocked();
    streamRate = sampleRate;
    latencyMs = inputLatencyMs;
    outputMs = outputLatencyMs;
}

void CaptureQueue::reset()
{
    const std::lock_guard<std::mutex> lock (drainMutex);
    resetLocked();
}

double CaptureQueue::roundTripMs() const noexcept
{
    const auto measured = measuredMs.load();
    return measured >= 0.0 ? measured : latencyMs.load() + outputMs.load();
}

void CaptureQueue::resetLocked()
{
    measuredMs = -1.0;
    fifo.reset();
    stampQueue.reset();
    ++streamGeneration;
}

CaptureQueue::Drained CaptureQueue::drainInto (std::vector<float>& window, std::uint64_t seenGeneration,
                                               std::vector<CaptureStamp>* stamps)
{
    const std::lock_guard<std::mutex> lock (drainMutex);
    Drained drained;
    drained.generation = streamGeneration.load();

    if (drained.generation != seenGeneration)
        window.clear();

    while (fifo.getNumReady() > 0)
    {
        int start1, size1, start2, size2;
        fifo.prepareToRead (fifo.getNumReady(), start1, size1, start2, size2);
        window.insert (window.end(), storage.begin() + start1, storage.begin() + start1 + size1);
        window.insert (window.end(), storage.begin() + start2, storage.begin() + start2 + size2);
        fifo.finishedRead (size1 + size2);
        drained.newSamples = true;
    }

    // After the samples: every block whose samples were read has its stamp queued.
    if (stamps != nullptr)
        stampQueue.drainInto (*stamps);

    drained.capturedAtMs = lastCaptureMs.load();
    drained.sampleRate = streamRate.load();
    return drained;
}

} // namespace quorvin
