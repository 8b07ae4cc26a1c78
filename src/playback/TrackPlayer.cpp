#include "playback/TrackPlayer.h"

#include "playback/DownloadProgress.h"
#include "playback/LoopingAudioSource.h"
#include "playback/PlayheadSource.h"
#include "playback/StretchAudioSource.h"
#include "playback/TrackDownload.h"
#include "playback/TrackEnd.h"
#include "playback/TrackFormats.h"
#include "protocol/EventWriter.h"
#include "realtime/SanitizerExemption.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace quorvin
{
namespace
{
constexpr int readAheadSamples = 32768;
constexpr int readAheadCheckSamples = readAheadSamples / 2;
constexpr juce::uint32 readAheadWaitMs = 500;
constexpr int maxExtensionLength = 16;
constexpr auto statusInterval = std::chrono::milliseconds (50);

// The shortest loop kept; a shorter one clears the loop.
constexpr double minLoopSeconds = 0.05;
constexpr double maxPitchSemitones = 12.0;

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

/** Hands the stretcher the transport's blocks. JUCE's transport, its resampler and its read-ahead
    buffer take their own locks in every block, a design the engine accepts for now, so
    RealtimeSanitizer is lifted for exactly this call; the stretcher around it stays checked. */
class TransportFeed final : public juce::AudioSource
{
public:
    explicit TransportFeed (juce::AudioTransportSource& transportToPull) noexcept : transport (transportToPull) {}

    void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override
    {
        transport.prepareToPlay (samplesPerBlockExpected, sampleRate);
    }

    void releaseResources() override { transport.releaseResources(); }

    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) QUORVIN_NONBLOCKING override
    {
        [[maybe_unused]] const RealtimeSanitizerExemption acceptedLocks;
        transport.getNextAudioBlock (info);
    }

private:
    juce::AudioTransportSource& transport;
};
} // namespace

struct TrackPlayer::Impl
{
    explicit Impl (std::function<bool()> lost) : outputLost (std::move (lost))
    {
        registerTrackFormats (formatManager);
        readAheadThread.startThread();
    }

    // The transport holds the sources declared after it.
    ~Impl()
    {
        transportSource.setSource (nullptr);
    }

    // Everything below that reads or moves the track's position: the caller holds
    // transportMutex and a track is loaded.
    double trackRate() const { return reader->sampleRate; }

    // The transport counts the loop source's stream, which runs on through every round of a loop.
    double heardSeconds() const
    {
        const auto stream = std::llround (transportSource.getCurrentPosition() * trackRate());
        return static_cast<double> (loopSource->trackPositionAt (stream)) / trackRate();
    }

    double durationSeconds() const { return static_cast<double> (loopSource->trackLength()) / trackRate(); }

    void moveTo (double seconds)
    {
        const auto stream = loopSource->streamPositionForSeek (std::llround (seconds * trackRate()));
        transportSource.setPosition (static_cast<double> (stream) / trackRate());
    }

    // A start from a fresh position (after a load, seek or stop) waits, briefly, for the read-ahead
    // to hold the first half of its buffer: the buffer hands out silence for what it has not read
    // yet while the position moves on, so on a busy machine the first notes after the position
    // were lost, and with only a few blocks in hand the read-ahead thread still fell behind in
    // the first tenth of a second. The caller holds transportMutex.
    void waitForReadAhead()
    {
        const auto ahead = std::min<juce::int64> (readAheadCheckSamples,
                                                  bufferedSource->getTotalLength() - bufferedSource->getNextReadPosition());

        if (! prepared || transportSource.isPlaying() || ahead <= 0)
            return;

        juce::AudioSourceChannelInfo firstSamples;
        firstSamples.numSamples = static_cast<int> (ahead);
        bufferedSource->waitForNextAudioBlockReady (firstSamples, readAheadWaitMs);
    }

    // The caller holds transportMutex.
    PlaybackStatus statusLocked() const
    {
        PlaybackStatus status;
        status.currentTime = trackLoaded ? heardSeconds() : 0.0;
        status.duration = trackLoaded ? durationSeconds() : 0.0;
        status.playing = transportSource.isPlaying() && ! outputLost();
        status.rate = rate;
        status.stretchLatency = stretchSource.latencySeconds();
        status.volume = volume;
        status.pitch = pitch;

        if (const auto loop = trackLoaded ? loopSource->loop() : std::nullopt)
        {
            status.loopStart = static_cast<double> (loop->getStart()) / trackRate();
            status.loopEnd = static_cast<double> (loop->getEnd()) / trackRate();
        }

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
        event->setProperty ("pitch", status.pitch);
        event->setProperty ("loopStart", status.loopStart ? juce::var (*status.loopStart) : juce::var());
        event->setProperty ("loopEnd", status.loopEnd ? juce::var (*status.loopEnd) : juce::var());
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
        loopSource.reset();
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
        loopSource = std::make_unique<LoopingAudioSource> (*readerSource, reader->sampleRate, 2);
        // The read-ahead buffer is the player's own, so the playhead can sit above it and report
        // the stream position that plays, not the one being read ahead.
        bufferedSource = std::make_unique<juce::BufferingAudioSource> (loopSource.get(), readAheadThread, false, readAheadSamples, 2);
        playheadSource = std::make_unique<PlayheadSource> (*bufferedSource, reader->sampleRate, playheadSeconds);
        transportSource.setSource (playheadSource.get(), 0, nullptr, reader->sampleRate, 2);
        stretchSource.setRatio (rate);
        stretchSource.setPitch (pitch);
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

    // The transport group, guarded by transportMutex (the audio thread pulls the stretcher
    // without the lock, as JUCE's sources allow; JUCE's source player is left out because it
    // would take a lock of its own around every block).
    std::mutex transportMutex;
    juce::AudioFormatManager formatManager;
    std::atomic<bool> connected { true };
    juce::AudioTransportSource transportSource;
    TransportFeed transportFeed { transportSource };
    StretchAudioSource stretchSource { transportFeed };
    juce::TimeSliceThread readAheadThread { "Quorvin audio read-ahead" };
    std::unique_ptr<juce::AudioFormatReader> reader;
    std::unique_ptr<juce::AudioFormatReaderSource> readerSource;
    std::unique_ptr<LoopingAudioSource> loopSource;
    std::unique_ptr<juce::BufferingAudioSource> bufferedSource;
    std::unique_ptr<PlayheadSource> playheadSource;
    juce::File downloadedFile;
    juce::String sessionId;
    std::atomic<double> rate { 1.0 };               // also read by the audio thread
    std::atomic<double> playheadSeconds { 0.0 };    // stream seconds, published by the playhead source
    double pitch = 0.0;
    float volume = 1.0f;
    bool trackLoaded = false;
    bool endedReported = false;
    bool prepared = false;    // the sources have been prepared once, so the read-ahead runs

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
    impl->waitForReadAhead();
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

    if (impl->trackLoaded)
        impl->moveTo (0.0);

    impl->sendStatus ("pause");
}

void TrackPlayer::seek (double seconds)
{
    const std::lock_guard<std::mutex> lock (impl->transportMutex);

    if (! impl->trackLoaded)
        return;

    impl->moveTo (juce::jmax (seconds, 0.0));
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

void TrackPlayer::setPitch (double semitones)
{
    const std::lock_guard<std::mutex> lock (impl->transportMutex);
    impl->pitch = juce::jlimit (-maxPitchSemitones, maxPitchSemitones, semitones);
    impl->stretchSource.setPitch (impl->pitch);
    impl->sendStatus ("pitchchange");
}

void TrackPlayer::setLoop (std::optional<double> startSeconds, std::optional<double> endSeconds)
{
    const std::lock_guard<std::mutex> lock (impl->transportMutex);

    if (! impl->trackLoaded)
        return;

    const auto duration = impl->durationSeconds();
    const auto start = juce::jlimit (0.0, duration, startSeconds.value_or (0.0));
    const auto end = juce::jlimit (0.0, duration, endSeconds.value_or (0.0));

    if (startSeconds && endSeconds && end - start >= minLoopSeconds)
    {
        const auto rate = impl->trackRate();
        const auto endSample = std::llround (end * rate);
        impl->loopSource->setLoop (std::llround (start * rate), endSample);

        // The read-ahead may already have passed the new end while the position heard is inside
        // the loop: reading again from the heard position makes the loop hold at once.
        const auto heard = impl->heardSeconds();
        if (heard >= start && heard < end && impl->loopSource->readTrackPosition() >= endSample)
            impl->moveTo (heard);
    }
    else
    {
        impl->loopSource->clearLoop();
    }

    impl->sendStatus ("loopchange");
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

    if (trackHasEnded (impl->transportSource, impl->loopSource->getTotalLength()) && ! impl->endedReported)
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

    const auto rate = device != nullptr ? device->getCurrentSampleRate() : 0.0;
    impl->stretchSource.prepareToPlay (juce::jmax (1, blockSize), rate > 0.0 ? rate : 48000.0);
    impl->prepared = true;
}

void TrackPlayer::render (float* left, float* right, int numSamples) noexcept QUORVIN_NONBLOCKING
{
    if (! impl->connected.load())
    {
        juce::FloatVectorOperations::clear (left, numSamples);
        juce::FloatVectorOperations::clear (right, numSamples);
        return;
    }

    float* channels[] = { left, right };
    juce::AudioBuffer<float> view (channels, 2, numSamples);
    impl->stretchSource.getNextAudioBlock (juce::AudioSourceChannelInfo (&view, 0, numSamples));
}

TrackPlayer::Playhead TrackPlayer::playhead() const noexcept QUORVIN_NONBLOCKING
{
    // The stretcher's latency (the key change's resamplers included) is in seconds of its
    // source, the stream.
    Playhead playhead;
    playhead.playing = impl->transportSource.isPlaying();
    playhead.streamSeconds = impl->playheadSeconds.load (std::memory_order_relaxed) - impl->stretchSource.latencySeconds();
    playhead.rate = impl->rate.load (std::memory_order_relaxed);
    return playhead;
}

std::optional<double> TrackPlayer::trackSecondsAt (double streamSeconds)
{
    // The lock keeps a load from swapping the loop source away meanwhile.
    const std::lock_guard<std::mutex> lock (impl->transportMutex);

    if (! impl->trackLoaded)
        return std::nullopt;

    const auto stream = std::llround (streamSeconds * impl->trackRate());
    return static_cast<double> (impl->loopSource->trackPositionAt (stream)) / impl->trackRate();
}

void TrackPlayer::deviceStopped()
{
    impl->stretchSource.releaseResources();
}

void TrackPlayer::disconnect()
{
    impl->transportSource.stop();
    impl->connected = false;
}

void TrackPlayer::releaseTrack()
{
    impl->transportSource.setSource (nullptr, 0, nullptr, 0.0, 2);
}

} // namespace quorvin
