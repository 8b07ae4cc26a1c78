#include "playback/TrackPlayer.h"

#include "playback/DownloadProgress.h"
#include "playback/PlayheadSource.h"
#include "playback/StretchAudioSource.h"
#include "playback/TrackDownload.h"
#include "playback/TrackEnd.h"
#include "playback/TrackFormats.h"
#include "protocol/EventWriter.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace quorvin
{
namespace
{
constexpr int readAheadSamples = 32768;
constexpr int maxExtensionLength = 16;
constexpr auto statusInterval = std::chrono::milliseconds (50);

const juce::String downloadFailed ("Desktop audio could not download the audio file.");
const juce::String saveFailed ("Desktop audio could not save the downloaded audio file.");
const juce::String decodeFailed ("Desktop audio could not decode the downloaded audio file.");

/** The extension of the URL's file name, kept to letters and digits so that text from the
    network never shapes the temporary file's path; ".audio" when there is none. */
juce::String temporaryExtensionFor (const juce::URL& url)
{
    const auto fileName = url.getFileName();
    const auto dot = fileName.lastIndexOfChar ('.');
    const auto extension = dot > 0 ? fileName.substring (dot + 1) : juce::String();

    if (extension.isEmpty() || extension.length() > maxExtensionLength
        || ! extension.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"))
        return ".audio";

    return "." + extension;
}

juce::String messageFor (SaveResult result)
{
    return result == SaveResult::saveFailed ? saveFailed : downloadFailed;
}
} // namespace

struct TrackPlayer::Impl
{
    explicit Impl (std::function<bool()> lost) : outputLost (std::move (lost))
    {
        registerTrackFormats (formatManager);
        player.setSource (&stretchSource);
        readAheadThread.startThread();
    }

    // The player and the transport hold the sources declared after them.
    ~Impl()
    {
        player.setSource (nullptr);
        transportSource.setSource (nullptr);
    }

    // The caller holds transportMutex.
    PlaybackStatus statusLocked() const
    {
        PlaybackStatus status;
        status.currentTime = trackLoaded ? transportSource.getCurrentPosition() : 0.0;
        status.duration = trackLoaded ? transportSource.getLengthInSeconds() : 0.0;
        status.playing = transportSource.isPlaying() && ! outputLost();
        status.rate = rate;
        status.stretchLatency = stretchSource.latencySeconds();
        status.volume = volume;
        return status;
    }

    // The caller holds transportMutex.
    void sendStatus (const juce::String& type) const
    {
        const auto status = statusLocked();
        auto event = makeEvent ("sessionId", sessionId, type);
        event->setProperty ("currentTime", status.currentTime);
        event->setProperty ("duration", status.duration);
        event->setProperty ("playing", status.playing);
        event->setProperty ("rate", status.rate);
        event->setProperty ("stretchLatency", status.stretchLatency);
        event->setProperty ("volume", status.volume);
        writeEvent (juce::var (event.get()));
    }

    // The caller holds transportMutex.
    void dropTrack()
    {
        trackLoaded = false;
        transportSource.stop();
        transportSource.setSource (nullptr, 0, nullptr, 0.0, 2);
        playheadSource.reset();
        bufferedSource.reset();
        readerSource.reset();
        reader.reset();

        if (downloadedFile != juce::File())
            downloadedFile.deleteFile();
    }

    /** A failed load ends the track that played meanwhile; `keptFile` (a download that did not
        decode) stays on disk until the next load, like the track's own file would. */
    void failLoad (const juce::String& loadSessionId, const juce::String& message, const juce::File& keptFile = {})
    {
        const std::lock_guard<std::mutex> lock (transportMutex);
        dropTrack();
        downloadedFile = keptFile;
        sendError (loadSessionId, message);
    }

    void installTrack (const juce::String& loadSessionId, const juce::File& file,
                       std::unique_ptr<juce::AudioFormatReader> newReader, double outputLatencySeconds)
    {
        const std::lock_guard<std::mutex> lock (transportMutex);
        dropTrack();

        downloadedFile = file;
        sessionId = loadSessionId;
        reader = std::move (newReader);
        readerSource = std::make_unique<juce::AudioFormatReaderSource> (reader.get(), false);
        // The read-ahead buffer is the player's own, so the playhead can sit above it and report
        // the position that plays, not the one being read ahead.
        bufferedSource = std::make_unique<juce::BufferingAudioSource> (readerSource.get(), readAheadThread, false, readAheadSamples, 2);
        playheadSource = std::make_unique<PlayheadSource> (*bufferedSource, reader->sampleRate, playheadSeconds);
        transportSource.setSource (playheadSource.get(), 0, nullptr, reader->sampleRate, 2);
        stretchSource.setRatio (rate);
        stretchSource.flush();
        transportSource.setGain (volume);
        transportSource.setPosition (0.0);
        trackLoaded = true;
        endedReported = false;

        auto event = makeEvent ("sessionId", loadSessionId, "loaded");
        event->setProperty ("duration", transportSource.getLengthInSeconds());
        event->setProperty ("latency", outputLatencySeconds);
        writeEvent (juce::var (event.get()));
    }

    void runStatusTicks (TrackPlayer& owner)
    {
        while (! stopping)
        {
            std::this_thread::sleep_for (statusInterval);
            owner.tick();
        }
    }

    const std::function<bool()> outputLost;

    // The transport group, guarded by transportMutex (the audio thread reads it through the
    // player without the lock, as JUCE's sources allow).
    std::mutex transportMutex;
    juce::AudioFormatManager formatManager;
    juce::AudioSourcePlayer player;
    juce::AudioTransportSource transportSource;
    StretchAudioSource stretchSource { transportSource };
    juce::TimeSliceThread readAheadThread { "Quorvin audio read-ahead" };
    std::unique_ptr<juce::AudioFormatReader> reader;
    std::unique_ptr<juce::AudioFormatReaderSource> readerSource;
    std::unique_ptr<juce::BufferingAudioSource> bufferedSource;
    std::unique_ptr<PlayheadSource> playheadSource;
    juce::File downloadedFile;
    juce::String sessionId;
    std::atomic<double> rate { 1.0 };               // also read by the audio thread
    std::atomic<double> playheadSeconds { 0.0 };    // published by the playhead source
    float volume = 1.0f;
    bool trackLoaded = false;
    bool endedReported = false;

    std::atomic<bool> stopping { false };
    std::thread statusThread;
};

TrackPlayer::TrackPlayer (std::function<bool()> outputLost)
    : impl (std::make_unique<Impl> (std::move (outputLost)))
{
}

TrackPlayer::~TrackPlayer()
{
    stopStatusTicks();
}

// The download and the decoder's first look at the file run without transportMutex: the track
// already installed keeps playing and ticking, and a device restart never waits on the network.
// Only the swap takes the lock.
void TrackPlayer::load (const juce::String& sessionId, const juce::String& urlText, double outputLatencySeconds)
{
    const juce::URL url (urlText);
    auto download = openTrackStream (url);

    if (download == nullptr)
    {
        impl->failLoad (sessionId, downloadFailed);
        return;
    }

    DownloadProgress progress (sessionId, download->getTotalLength());
    const auto file = juce::File::createTempFile (temporaryExtensionFor (url));
    const auto saved = saveDownload (*download, file, maxTrackBytes, [&progress] (juce::int64 bytes) { progress.saved (bytes); });
    download.reset();

    if (saved != SaveResult::saved)
    {
        file.deleteFile();
        impl->failLoad (sessionId, messageFor (saved));
        return;
    }

    progress.completed();
    std::unique_ptr<juce::AudioFormatReader> reader (impl->formatManager.createReaderFor (file));

    if (reader == nullptr)
    {
        impl->failLoad (sessionId, decodeFailed, file);
        return;
    }

    impl->installTrack (sessionId, file, std::move (reader), outputLatencySeconds);
}

void TrackPlayer::play()
{
    const std::lock_guard<std::mutex> lock (impl->transportMutex);

    if (! impl->trackLoaded)
        return;

    impl->endedReported = false;
    impl->transportSource.start();
    impl->sendStatus ("play");
}

void TrackPlayer::pause()
{
    const std::lock_guard<std::mutex> lock (impl->transportMutex);

    if (! impl->trackLoaded)
        return;

    impl->transportSource.stop();
    impl->sendStatus ("pause");
}

void TrackPlayer::stop()
{
    const std::lock_guard<std::mutex> lock (impl->transportMutex);
    impl->transportSource.stop();
    impl->transportSource.setPosition (0.0);
    impl->sendStatus ("pause");
}

void TrackPlayer::seek (double seconds)
{
    const std::lock_guard<std::mutex> lock (impl->transportMutex);

    if (! impl->trackLoaded)
        return;

    const auto position = seconds < 0.0 ? 0.0 : juce::jmin (seconds, impl->transportSource.getLengthInSeconds());
    impl->transportSource.setPosition (position);
    impl->stretchSource.flush();
    impl->endedReported = false;
    impl->sendStatus ("seeked");
}

void TrackPlayer::setRate (double rate)
{
    const std::lock_guard<std::mutex> lock (impl->transportMutex);
    impl->rate = rate < 0.25 ? 0.25 : juce::jmin (rate, 2.0);
    impl->stretchSource.setRatio (impl->rate);
    impl->sendStatus ("ratechange");
}

void TrackPlayer::setVolume (double volume)
{
    const std::lock_guard<std::mutex> lock (impl->transportMutex);
    impl->volume = static_cast<float> (volume < 0.0 ? 0.0 : juce::jmin (volume, 1.0));
    impl->transportSource.setGain (impl->volume);
    impl->sendStatus ("volumechange");
}

PlaybackStatus TrackPlayer::status()
{
    const std::lock_guard<std::mutex> lock (impl->transportMutex);
    return impl->statusLocked();
}

void TrackPlayer::loopWithoutReadAhead()
{
    const std::lock_guard<std::mutex> lock (impl->transportMutex);

    if (! impl->trackLoaded)
        return;

    impl->readerSource->setLooping (true);
    auto playhead = std::make_unique<PlayheadSource> (*impl->readerSource, impl->reader->sampleRate, impl->playheadSeconds);
    impl->transportSource.setSource (playhead.get(), 0, nullptr, impl->reader->sampleRate, 2);
    impl->playheadSource = std::move (playhead);
    impl->bufferedSource.reset();
}

void TrackPlayer::tick()
{
    const std::lock_guard<std::mutex> lock (impl->transportMutex);

    if (! impl->trackLoaded)
        return;

    if (trackHasEnded (impl->transportSource, impl->reader->lengthInSamples) && ! impl->endedReported)
    {
        impl->endedReported = true;
        impl->sendStatus ("ended");
    }
    else
    {
        impl->sendStatus ("state");
    }
}

void TrackPlayer::startStatusTicks()
{
    impl->stopping = false;
    impl->statusThread = std::thread ([this] { impl->runStatusTicks (*this); });
}

void TrackPlayer::stopStatusTicks()
{
    impl->stopping = true;

    if (impl->statusThread.joinable())
        impl->statusThread.join();
}

void TrackPlayer::prepare (juce::AudioIODevice* device, int blockSize)
{
    // Re-preparing changes the transport's rate, which the status reads.
    const std::lock_guard<std::mutex> lock (impl->transportMutex);

    if (device != nullptr)
        impl->player.audioDeviceAboutToStart (device);
    else
        impl->player.prepareToPlay (48000.0, juce::jmax (1, blockSize));
}

void TrackPlayer::render (float* left, float* right, int numSamples, const juce::AudioIODeviceCallbackContext& context) noexcept
{
    float* channels[] = { left, right };
    impl->player.audioDeviceIOCallbackWithContext (nullptr, 0, channels, 2, numSamples, context);
}

TrackPlayer::Playhead TrackPlayer::playhead() const noexcept
{
    Playhead playhead;
    playhead.playing = impl->transportSource.isPlaying();
    playhead.seconds = impl->playheadSeconds.load (std::memory_order_relaxed) - impl->stretchSource.latencySeconds();
    playhead.rate = impl->rate.load (std::memory_order_relaxed);
    return playhead;
}

void TrackPlayer::deviceStopped()
{
    impl->player.audioDeviceStopped();
}

void TrackPlayer::disconnect()
{
    impl->transportSource.stop();
    impl->player.setSource (nullptr);
}

void TrackPlayer::releaseTrack()
{
    impl->transportSource.setSource (nullptr, 0, nullptr, 0.0, 2);
}

} // namespace quorvin
