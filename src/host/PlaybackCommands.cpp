#include "host/PlaybackCommands.h"

#include "host/AudioHost.h"
#include "host/EventWriter.h"
#include "host/TrackEnd.h"

#include <chrono>

namespace quorvin
{
namespace
{
// The shortest loop kept; a shorter one clears the loop.
constexpr double minLoopSeconds = 0.05;
constexpr double maxPitchSemitones = 12.0;

double trackRateOf (const AudioHost& host)
{
    return host.reader->sampleRate;
}

// The transport counts the loop source's stream, which runs on through every round of a loop.
double trackSecondsAt (const AudioHost& host)
{
    const auto rate = trackRateOf (host);
    const auto stream = std::llround (host.transportSource.getCurrentPosition() * rate);
    return static_cast<double> (host.loopSource->trackPositionAt (stream)) / rate;
}

void moveTo (AudioHost& host, double seconds)
{
    const auto rate = trackRateOf (host);
    const auto stream = host.loopSource->streamPositionForSeek (std::llround (seconds * rate));
    host.transportSource.setPosition (static_cast<double> (stream) / rate);
}

juce::var loopEdge (const AudioHost& host, bool end)
{
    if (! host.trackLoaded)
        return {};

    const auto loop = host.loopSource->loop();

    if (! loop)
        return {};

    return static_cast<double> (end ? loop->getEnd() : loop->getStart()) / trackRateOf (host);
}
} // namespace

void sendStatus (AudioHost& host, const juce::String& type)
{
    auto& transport = host.transportSource;
    auto event = makeEvent ("sessionId", host.sessionId, type);
    event->setProperty ("currentTime", host.trackLoaded ? trackSecondsAt (host) : 0.0);
    event->setProperty ("duration", host.trackLoaded ? static_cast<double> (host.loopSource->trackLength()) / trackRateOf (host) : 0.0);
    event->setProperty ("playing", transport.isPlaying() && ! host.deviceLost);
    event->setProperty ("rate", host.rate.load());
    event->setProperty ("stretchLatency", host.stretchSource.latencySeconds());
    event->setProperty ("volume", static_cast<double> (host.volume.load()));
    event->setProperty ("pitch", host.pitch.load());
    event->setProperty ("loopStart", loopEdge (host, false));
    event->setProperty ("loopEnd", loopEdge (host, true));
    writeEvent (juce::var (event.get()));
}

void handlePlay (AudioHost& host)
{
    const std::lock_guard<std::mutex> lock (host.transportMutex);

    if (! host.trackLoaded)
        return;

    host.endedReported = false;
    host.transportSource.start();
    sendStatus (host, "play");
}

void handlePause (AudioHost& host)
{
    const std::lock_guard<std::mutex> lock (host.transportMutex);

    if (! host.trackLoaded)
        return;

    host.transportSource.stop();
    sendStatus (host, "pause");
}

void handleStop (AudioHost& host)
{
    const std::lock_guard<std::mutex> lock (host.transportMutex);
    host.transportSource.stop();

    if (host.trackLoaded)
        moveTo (host, 0.0);

    sendStatus (host, "pause");
}

void handleSeek (AudioHost& host, double seconds)
{
    const std::lock_guard<std::mutex> lock (host.transportMutex);

    if (! host.trackLoaded)
        return;

    moveTo (host, juce::jmax (seconds, 0.0));
    host.stretchSource.flush();
    host.endedReported = false;
    sendStatus (host, "seeked");
}

void handleRate (AudioHost& host, double value)
{
    const std::lock_guard<std::mutex> lock (host.transportMutex);
    host.rate = value < 0.25 ? 0.25 : juce::jmin (value, 2.0);
    host.stretchSource.setRatio (host.rate);
    sendStatus (host, "ratechange");
}

void handlePitch (AudioHost& host, double semitones)
{
    const std::lock_guard<std::mutex> lock (host.transportMutex);
    host.pitch = juce::jlimit (-maxPitchSemitones, maxPitchSemitones, semitones);
    host.stretchSource.setPitch (host.pitch);
    sendStatus (host, "pitchchange");
}

void handleLoop (AudioHost& host, std::optional<double> startSeconds, std::optional<double> endSeconds)
{
    const std::lock_guard<std::mutex> lock (host.transportMutex);

    if (! host.trackLoaded)
        return;

    const auto duration = static_cast<double> (host.loopSource->trackLength()) / trackRateOf (host);
    const auto start = juce::jlimit (0.0, duration, startSeconds.value_or (0.0));
    const auto end = juce::jlimit (0.0, duration, endSeconds.value_or (0.0));

    if (startSeconds && endSeconds && end - start >= minLoopSeconds)
    {
        const auto rate = trackRateOf (host);
        const auto endSample = std::llround (end * rate);
        host.loopSource->setLoop (std::llround (start * rate), endSample);

        // The read-ahead may already have passed the new end while the position heard is inside
        // the loop: reading again from the heard position makes the loop hold at once.
        const auto heard = trackSecondsAt (host);
        if (heard >= start && heard < end && host.loopSource->readTrackPosition() >= endSample)
            moveTo (host, heard);
    }
    else
    {
        host.loopSource->clearLoop();
    }

    sendStatus (host, "loopchange");
}

void handleVolume (AudioHost& host, double value)
{
    const std::lock_guard<std::mutex> lock (host.transportMutex);
    host.volume = static_cast<float> (value < 0.0 ? 0.0 : juce::jmin (value, 1.0));
    host.transportSource.setGain (host.volume);
    sendStatus (host, "volumechange");
}

void AudioHost::runStatusTicker()
{
    while (! stopping)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (50));

        const std::lock_guard<std::mutex> lock (transportMutex);

        if (! trackLoaded)
            continue;

        if (trackHasEnded (transportSource, loopSource->getTotalLength()) && ! endedReported)
        {
            endedReported = true;
            sendStatus (*this, "ended");
        }
        else
        {
            sendStatus (*this, "state");
        }
    }
}

} // namespace quorvin
