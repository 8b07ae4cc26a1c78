#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>
#include <memory>

namespace quorvin
{

/** What a playback event reports of the transport. */
struct PlaybackStatus
{
    double currentTime = 0.0;
    double duration = 0.0;
    bool playing = false;
    double rate = 1.0;
    double stretchLatency = 0.0;
    double volume = 1.0;
};

/** The backing track: its download and decoder, the transport, the stretcher, rate and volume,
    the bookkeeping of its end, and the status events.

    Threads: the commands (load, play, ..., setVolume) run on the main thread; the status ticks
    on the player's own thread (startStatusTicks) or, without it, wherever the owner calls tick;
    prepare, render and deviceStopped on the device's threads. One transport mutex guards the
    transport group for the commands, the ticks and prepare; render takes no lock and allocates
    nothing. A load downloads and opens its file without the mutex and takes it only to swap
    tracks, so the track already installed keeps playing and ticking meanwhile.
*/
class TrackPlayer
{
public:
    /** `outputLost` tells whether the audio layer gave the output device up: a running transport
        then plays nothing, and the status says so. */
    explicit TrackPlayer (std::function<bool()> outputLost);
    ~TrackPlayer();

    TrackPlayer (const TrackPlayer&) = delete;
    TrackPlayer& operator= (const TrackPlayer&) = delete;

    /** "load": downloads the track at `url` into a temporary file, decodes it and installs it
        behind the stretcher, paused at 0 with the current rate and volume; answers "loaded"
        (with `outputLatencySeconds`) or an "error", with "progress" events while the file
        downloads. The track loaded before plays on until the new one replaces it, and a failed
        load ends it. */
    void load (const juce::String& sessionId, const juce::String& url, double outputLatencySeconds);

    void play();
    void pause();
    void stop();
    void seek (double seconds);
    void setRate (double rate);
    void setVolume (double volume);

    PlaybackStatus status();

    /** For measuring the audio thread far faster than real time: the installed track loops and
        is read on the audio thread itself, so no block finds the read-ahead buffer empty. */
    void loopWithoutReadAhead();

    /** One status tick: "ended" once when the track has ended, "state" otherwise; nothing
        without a track. */
    void tick();

    /** A tick every 50 ms on the player's own thread; throws std::system_error when the thread
        cannot be created. */
    void startStatusTicks();
    void stopStatusTicks();

    /** The device is about to start (null: no device, prepared for 48 kHz). */
    void prepare (juce::AudioIODevice* device, int blockSize);

    /** Audio thread: renders the next `numSamples` of stereo playback into `left` and `right`. */
    void render (float* left, float* right, int numSamples, const juce::AudioIODeviceCallbackContext& context) noexcept;

    /** Where the next rendered frame lies in the track, and the speed it plays at. */
    struct Playhead
    {
        bool playing = false;
        double seconds = 0.0;
        double rate = 1.0;
    };

    /** Audio thread (or any): the playhead before the next `render`, read without a lock. */
    Playhead playhead() const noexcept;

    void deviceStopped();

    /** Teardown, before the callback is unregistered: the transport stops and the audio thread
        renders silence from here on. */
    void disconnect();

    /** Teardown, once no block runs any more: the track's reader is released. */
    void releaseTrack();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace quorvin
