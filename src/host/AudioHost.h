#pragma once

#include "analysis/CaptureStamps.h"
#include "analysis/NoteAnalyzer.h"
#include "analysis/SessionRecords.h"
#include "monitor/AmpProcessor.h"
#include "playback/PlayheadSource.h"
#include "playback/StretchAudioSource.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvin
{

/** The engine: owns the playback chain, the input session and the worker threads, and is the
    device manager's only audio callback.

    Threads and what they may touch:
    - main (message) thread: start-up, teardown and every command handler, one at a time. A
      load downloads and opens its file without transportMutex and takes it only to swap tracks.
    - audio device thread: the block callback only. It takes none of the locks below,
      allocates nothing and writes no events; it shares scalars through atomics and captured
      input through the lock-free queue (it is the queue's only producer).
    - the device's start and stop steps run on the thread that opens or closes the device, while
      no block runs; the start step re-prepares the playback group under transportMutex.
    - status thread: one playback event every 50 ms while a track is loaded, under
      transportMutex.
    - analysis worker: the queue's only consumer; copies the session record under sessionMutex
      and writes "input-analysis" events.
    - read-ahead thread: JUCE's buffering of the loaded track.

    Locks: transportMutex guards the playback group; sessionMutex the input session record;
    analysisMutex the queue reset and draining. sessionMutex and analysisMutex are never held
    together, and the event writer's lock is always innermost.

    Members are declared in construction order: destruction runs bottom to top, so everything
    the audio callback touches outlives the callback's registration.
*/
class AudioHost final : public juce::AudioIODeviceCallback
{
public:
    static constexpr int inputQueueCapacity = 262144;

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

    // ---- Playback group, guarded by transportMutex (commands and status ticks) ----------------
    std::mutex transportMutex;
    juce::AudioDeviceManager& deviceManager;                  // main thread only
    juce::AudioFormatManager formatManager;                   // main thread only
    juce::AudioSourcePlayer player;                           // audio thread (source set at start-up)
    juce::AudioTransportSource transportSource;
    StretchAudioSource stretchSource { transportSource };
    juce::TimeSliceThread readAheadThread { "Quorvin audio read-ahead" };
    std::unique_ptr<juce::AudioFormatReader> reader;
    std::unique_ptr<juce::AudioFormatReaderSource> readerSource;
    std::unique_ptr<juce::BufferingAudioSource> bufferedSource;
    std::unique_ptr<PlayheadSource> playhead;
    juce::File downloadedFile;
    juce::String sessionId;
    std::atomic<double> rate { 1.0 };
    std::atomic<float> volume { 1.0f };
    std::atomic<double> playheadSeconds { 0.0 };              // published by the playhead, read by the audio thread
    bool trackLoaded = false;
    bool endedReported = false;

    // ---- Captured-input queue: the audio thread produces, the analysis worker consumes -------
    juce::AbstractFifo inputFifo { inputQueueCapacity };
    std::vector<float> inputFifoBuffer = std::vector<float> (inputQueueCapacity, 0.0f);
    CaptureStampQueue captureStamps;                          // one per queued block, reset with the queue

    // ---- Session switches and control values: atomics, read by the audio thread --------------
    std::atomic<bool> inputActive { false };
    std::atomic<std::uint64_t> deviceGeneration { 0 };
    std::atomic<int> inputChannel { 0 };
    std::atomic<int> outputChannel { 0 };
    std::atomic<float> inputGain { 1.0f };

    // ---- Device stream state, written by the device's start/stop steps and the callback ------
    std::atomic<double> sampleRate { 0.0 };
    std::atomic<double> inputLatencyMs { 0.0 };
    std::atomic<double> outputLatencyMs { 0.0 };
    std::atomic<double> lastCaptureMs { 0.0 };
    std::atomic<bool> deviceLost { false };                   // the audio layer gave the device up

    // ---- Input session record, guarded by sessionMutex ----------------------------------------
    std::mutex sessionMutex;
    juce::String inputSessionId;
    PitchContext pitchContext;
    std::vector<ChordJob> chordJobs;
    int analysisSequence = 0;

    // ---- Analysis options (atomics) and the stateless analyser --------------------------------
    std::atomic<double> pitchToleranceCents { 50.0 };
    std::atomic<double> chordHitRatio { 0.6 };
    NoteAnalyzer analyzer;

    // ---- Monitoring: options on the main thread, the amp and scratch buffers on the audio
    //      thread (sized when the device is about to start) ------------------------------------
    juce::String tonePreset { "off" };
    double monitorLevel = 35.0;
    AmpProcessor ampProcessor;
    juce::AudioBuffer<float> monitorBuffer;
    juce::AudioBuffer<float> playbackBuffer;

    // ---- Threads -------------------------------------------------------------------------------
    std::atomic<bool> stopping { false };
    std::mutex analysisMutex;
    std::condition_variable analysisWake;
    std::thread statusThread;
    std::thread analysisThread;

private:
    void shutDown();
    void runStatusTicker();
    void runAnalysisWorker();
};

} // namespace quorvin
