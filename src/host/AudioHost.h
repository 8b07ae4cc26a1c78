#pragma once

#include "analysis/AnalysisWorker.h"
#include "analysis/CaptureQueue.h"
#include "analysis/LatencyCalibration.h"
#include "analysis/RoundTripProbe.h"
#include "devices/DeviceCommandContext.h"
#include "monitor/AmpProcessor.h"
#include "playback/TrackPlayer.h"
#include "protocol/CommandDispatcher.h"
#include "realtime/Nonblocking.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>

namespace quorvin
{

/** The engine: owns the subsystems, is the device manager's only audio callback, and wires the
    commands to the subsystems.

    Who owns what:
    - TrackPlayer: the backing track (download, decoder, transport, stretcher, rate, volume,
      status events) and its status thread.
    - CaptureQueue: captured input on its way to the analysis, and the stream it comes from.
    - AnalysisWorker: the input session record, the analysis settings and the worker thread.
    - InputSettings and the AmpProcessor: the input's routing, level and monitor tone.
    - the device commands (devices/) reach the device manager and the above through the
      DeviceCommandContext this host implements.

    Threads and what they may touch:
    - main (message) thread: start-up, teardown and every command, one at a time.
    - audio device thread: the block callback only, which calls the subsystems in order: input
      into the capture queue, playback from the track player, the amp (or, while a latency
      measurement plays, the round-trip probe), then the output routing.
      It takes no lock of the engine's (only the JUCE playback chain's own, inside the track
      player), allocates nothing and writes no events.
    - the device's start and stop steps run on the thread that opens or closes the device, while
      no block runs.
    - the track player's status thread and read-ahead thread, and the analysis worker.

    Locks: the track player's transport mutex guards the transport group; the worker's session
    mutex its session record; the capture queue's mutex its reset and draining. None is held
    while another is taken (the worker asks the track player where an onset lies in the track
    holding none), and the event writer's lock is always innermost.

    Members are declared in construction order: destruction runs bottom to top, and teardown
    unregisters the callback before anything it touches goes.
*/
class AudioHost final : public juce::AudioIODeviceCallback,
                        public EngineCommands,
                        public DeviceCommandContext
{
public:
    enum class Threads
    {
        /** The status ticks and the analysis run on their own threads. */
        run,

        /** Neither thread runs: the owner calls the track player's tick and the worker's
            runPass itself, so that nothing else writes events. */
        none
    };

    /** Opens the default output, registers the callback and starts the threads.
        Throws std::runtime_error when no audio output can be opened. */
    explicit AudioHost (juce::AudioDeviceManager& manager, Threads threads = Threads::run);
    ~AudioHost() override;

    AudioHost (const AudioHost&) = delete;
    AudioHost& operator= (const AudioHost&) = delete;

    // ---- juce::AudioIODeviceCallback -----------------------------------------------------------
    void audioDeviceIOCallbackWithContext (const float* const* inputChannelData,
                                           int numInputChannels,
                                           float* const* outputChannelData,
                                           int numOutputChannels,
                                           int numSamples,
                                           const juce::AudioIODeviceCallbackContext& context) QUORVIN_NONBLOCKING override;
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;

    // ---- EngineCommands ------------------------------------------------------------------------
    void load (const juce::String& sessionId, const juce::String& url) override;
    void play() override;
    void pause() override;
    void stop() override;
    void seek (double seconds) override;
    void setRate (double rate) override;
    void setVolume (double volume) override;
    void setPitch (double semitones) override;
    void setLoop (std::optional<double> start, std::optional<double> end) override;
    void listInputDevices (const juce::String& requestId) override;
    void describeInputRouting (const juce::String& requestId, const juce::var& options) override;
    void selectOutputDevice (const juce::String& requestId, const juce::var& options) override;
    void startInput (const juce::String& requestId, const juce::String& sessionId, const juce::var& options) override;
    void configureInput (const juce::String& sessionId, const juce::var& options) override;
    void stopInput (const juce::String& requestId, const juce::String& sessionId) override;
    void calibrateLatency (const juce::String& requestId, const juce::String& sessionId) override;

    // ---- DeviceCommandContext ------------------------------------------------------------------
    juce::AudioDeviceManager& deviceManager() override { return manager; }
    bool deviceLost() const override { return lost.load(); }
    void markDeviceLost() override { lost = true; }
    InputSettings& inputSettings() override { return settings; }
    CaptureQueue& captureQueue() override { return capture; }
    AnalysisWorker& analysisWorker() override { return analysis; }
    AmpProcessor& amp() override { return ampProcessor; }

    TrackPlayer& trackPlayer() noexcept { return tracks; }

private:
    void shutDown();

    juce::AudioDeviceManager& manager;

    // Set by the device's stop step when the audio layer gave the device up; read by the
    // status (through the track player) and the device commands.
    std::atomic<bool> lost { false };

    TrackPlayer tracks { [this] { return lost.load(); } };
    CaptureQueue capture;
    InputSettings settings;
    AnalysisWorker analysis;

    // A round-trip measurement: the probe plays in the callback in place of the track and the
    // monitor; the calibration runs it from the main thread.
    RoundTripProbe probe;
    LatencyCalibration calibration { probe, capture };

    // The amp and the scratch buffers belong to the audio thread; they are sized when the device
    // is about to start.
    AmpProcessor ampProcessor;
    juce::AudioBuffer<float> inputBuffer;
    juce::AudioBuffer<float> playbackBuffer;
};

} // namespace quorvin
