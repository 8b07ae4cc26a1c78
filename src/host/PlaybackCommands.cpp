#include "host/PlaybackCommands.h"

#include "host/AudioHost.h"
#include "host/EventWriter.h"
#include "host/TrackEnd.h"

#include <chrono>

namespace quorvin
{
void sendStatus (AudioHost& host, const juce::String& type)
{
    auto& transport = host.transportSource;
    auto event = makeEvent ("sessionId", host.sessionId, type);
    event->setProperty ("currentTime", host.trackLoaded ? transport.getCurrentPosition() : 0.0);
    event->setProperty ("duration", host.trackLoaded ? transport.getLengthInSeconds() : 0.0);
    event->setProperty ("playing", transport.isPlaying() && ! host.deviceLost);
    event->setProperty ("rate", host.rate.load());
    event->setProperty ("stretchLatency", host.stretchSource.latencySeconds());
    event->setProperty ("volume", static_cast<double> (host.volume.load()));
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
    host.transportSource.setPosition (0.0);
    sendStatus (host, "pause");
}

void handleSeek (AudioHost& host, double seconds)
{
    const std::lock_guard<std::mutex> lock (host.transportMutex);

    if (! host.trackLoaded)
        return;

    const auto position = seconds < 0.0 ? 0.0 : juce::jmin (seconds, host.transportSource.getLengthInSeconds());
    host.transportSource.setPosition (position);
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

        if (trackHasEnded (transportSource, reader->lengthInSamples) && ! endedReported)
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
