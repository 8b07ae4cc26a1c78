#pragma once

#include "realtime/Nonblocking.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>
#include <memory>
#include <optional>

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
    double pitch = 0.0;
    std::optional<double> loopStart;
    std::optional<double> loopEnd;
};

/** The backing track: its download and decoder, the A-B loop, the transport, the stretcher,
    rate, pitch and volume, the bookkeeping of its end, and the status events.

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

    /** "pitch": semitones, clamped to -12..12, kept for the next track; answers "pitchchange". */
    void setPitch (double semitones);

    /** "loop": with a track, loops from `start` to `end` (seconds, clamped to the track); a
        missing edge, or a loop shorter than 0.05 s, clears it. Answers "loopchange". A loop set
        around the position heard holds at once, even where the read-ahead had passed its end. */
    void setLoop (std::optional<double> start, std::optional<double> end);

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
    void render (float* left, float* right, int numSamples) noexcept QUORVIN_NONBLOCKING;

    /** Where the next rendered frame lies in the stream the loop plays (which runs straight on
        through seeks and loop rounds; `trackSecondsAt` maps it to the track), and the speed it
        plays at. */
    struct Playhead
    {
        bool playing = false;
        double streamSeconds = 0.0;
        double rate = 1.0;
    };

    /** Audio thread (or any): the playhead before the next `render`, read without a lock. */
    Playhead playhead() const noexcept QUORVIN_NONBLOCKING;

    /** The track position (seconds) that a stream position the playhead has passed stands for;
        empty without a track. Takes the transport mutex: never from the audio thread. */
    std::optional<double> trackSecondsAt (double streamSeconds);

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
