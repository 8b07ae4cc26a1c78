#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace quorvin
{

/** The engine: owns the playback chain, the input session and the worker threads, and is the
    device manager's only audio callback.

    Threads and what they may touch:
    - main (message) thread: start-up, teardown and every command handler, one at a time.
    - audio device thread: the three callback overrides only. It takes none of the locks below,
      allocates nothing and writes no events; it shares scalars through atomics and captured
      input through the lock-free queue.
    - status thread and analysis worker: started at the end of construction, joined first in the
      destructor.

    Locks, from outermost to innermost: `transportMutex` (playback group) or `sessionMutex`
    (input session record), never together with `analysisMutex` (queue reset and draining); the
    event writer's lock is always innermost.

    The members are declared in construction order; the destructor relies on it.
*/
class AudioHost final : public juce::AudioIODeviceCallback
{
public:
    /** Opens the default output, registers the callback and starts the threads.
        Throws std::runtime_error when no audio output can be opened. */
    explicit AudioHost (juce::AudioDeviceManager& manager);
    ~AudioHost() override;

    AudioHost (const AudioHost&) = delete;
    AudioHost& operator= (const AudioHost&) = delete;

    void audioDeviceIOCallbackWithContext (const float* const* inputChannelData,
                                           int numInputChannels,
                                           float* const* outputChannelData,
                                           int numOutputChannels,
                                           int numSamples,
                                           const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;

    // Playback group: guarded by transportMutex (commands and status ticks).
    std::mutex transportMutex;

    // Main thread only.
    juce::AudioDeviceManager& deviceManager;

    // Input session switches and control values: written by commands, read by the audio thread
    // and the analysis worker without locks.
    std::atomic<bool> inputActive { false };
    std::atomic<std::uint64_t> deviceGeneration { 0 };
    std::atomic<int> inputChannel { 0 };
    std::atomic<int> outputChannel { 0 };
    std::atomic<float> inputGain { 1.0f };

    // Device stream state, written by the device's start and stop steps.
    std::atomic<double> sampleRate { 0.0 };
    std::atomic<double> inputLatencyMs { 0.0 };
    std::atomic<double> lastCaptureMs { 0.0 };

    // Input session record: guarded by sessionMutex (commands and the analysis worker's copy).
    std::mutex sessionMutex;
    juce::String inputSessionId;
    int analysisSequence = 0;

    // Analysis options, read by the worker without a lock.
    std::atomic<double> pitchToleranceCents { 50.0 };
    std::atomic<double> chordHitRatio { 0.6 };

    // Monitoring options: main thread only.
    juce::String tonePreset { "off" };
    double monitorLevel = 35.0;

    // Set once by the destructor; the status thread and the analysis worker end on it.
    std::atomic<bool> stopping { false };

    // Pairs with analysisWake; guards the queue reset and draining.
    std::mutex analysisMutex;
    std::condition_variable analysisWake;

    std::thread statusThread;
    std::thread analysisThread;

private:
    void runStatusTicker();
    void runAnalysisWorker();
};

} // namespace quorvin
