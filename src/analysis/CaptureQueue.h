#pragma once

#include "analysis/CaptureStamps.h"
#include "realtime/Nonblocking.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace quorvin
{

/** Captured input on its way from the audio thread to the analysis, with the stream it comes
    from: the device's rate and input latency, and a generation that counts device starts and
    session changes, so that samples from before one are never analysed together with newer ones.

    The audio thread is the only producer (push, markCaptured) and takes no lock; the analysis is
    the only consumer (drainInto). reset, startStream and drainInto share one mutex.
*/
class CaptureQueue
{
public:
    static constexpr int capacity = 262144;

    /** Whether the audio thread captures (and monitors) input: on while an input session runs. */
    void setCapturing (bool on) noexcept { capturing = on; }
    bool isCapturing() const noexcept { return capturing.load(); }

    /** Audio thread: queues the samples with the stamp of their block (its `frames` set to the
        samples queued, and queued before them); samples that do not fit are dropped (the newest
        ones, never samples already queued), and a block whose stamp finds no room is dropped
        whole. */
    void push (const float* samples, int count, const CaptureStamp& stamp = {}) noexcept QUORVIN_NONBLOCKING;

    /** Audio thread: the wall-clock time, in ms, at which the last pushed block was captured. */
    void markCaptured (double wallClockMs) noexcept QUORVIN_NONBLOCKING { lastCaptureMs = wallClockMs; }

    /** A device is about to start: empties the queue, starts a new generation and keeps the
        device's rate and input latency. Runs while no block runs. */
    void startStream (double sampleRate, double inputLatencyMs, double outputLatencyMs = 0.0);

    /** The device stopped: nothing is analysed until one starts again. */
    void stopStream() noexcept { streamRate = 0.0; }

    /** Empties the queue and starts a new generation (a session starts or ends). */
    void reset();

    /** What one drain found. */
    struct Drained
    {
        std::uint64_t generation = 0;
        bool newSamples = false;

        /** The capture time of the newest drained block: a block captured while the window is
            being analysed belongs to the next pass. */
        double capturedAtMs = 0.0;

        /** The device's rate at the drain; 0 while no device runs. */
        double sampleRate = 0.0;
    };

    /** Appends every queued sample to `window`, which is emptied first when the generation is no
        longer `seenGeneration`, and, when `stamps` is given, the stamps of those blocks and of
        any queued since to it. */
    Drained drainInto (std::vector<float>& window, std::uint64_t seenGeneration, std::vector<CaptureStamp>* stamps = nullptr);

    double sampleRate() const noexcept { return streamRate.load(); }
    double inputLatencyMs() const noexcept { return latencyMs.load(); }
    double outputLatencyMs() const noexcept { return outputMs.load(); }

    /** The delay from an output frame's rendering to its echo's capture: the measured one once
        set, else the device's input plus output latency. A reset or a device start forgets the
        measured one. */
    double roundTripMs() const noexcept;
    void setMeasuredRoundTripMs (double ms) noexcept { measuredMs = ms; }
    double lastCapturedAtMs() const noexcept { return lastCaptureMs.load(); }
    std::uint64_t generation() const noexcept { return streamGeneration.load(); }
    int numQueued() const noexcept { return fifo.getNumReady(); }

private:
    void resetLocked();

    std::mutex drainMutex;
    juce::AbstractFifo fifo { capacity };
    std::vector<float> storage = std::vector<float> (capacity, 0.0f);
    std::atomic<bool> capturing { false };
    std::atomic<std::uint64_t> streamGeneration { 0 };
    std::atomic<double> streamRate { 0.0 };
    std::atomic<double> latencyMs { 0.0 };
    std::atomic<double> outputMs { 0.0 };
    std::atomic<double> measuredMs { -1.0 }; // below 0: none measured
    CaptureStampQueue stampQueue;
    std::atomic<double> lastCaptureMs { 0.0 };
};

} // namespace quorvin
