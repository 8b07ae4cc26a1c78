#include "host/PlaybackCommands.h"

#include "host/AudioHost.h"
#include "host/CommandDispatcher.h"
#include "host/DownloadProgress.h"
#include "host/EventWriter.h"
#include "host/TrackDownload.h"

namespace quorvin
{
namespace
{
constexpr int readAheadSamples = 32768;
constexpr int maxExtensionLength = 16;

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

void dropTrack (AudioHost& host)
{
    host.trackLoaded = false;
    host.transportSource.stop();
    host.transportSource.setSource (nullptr, 0, nullptr, 0.0, 2);
    host.playhead.reset();
    host.bufferedSource.reset();
    host.readerSource.reset();
    host.reader.reset();

    if (host.downloadedFile != juce::File())
        host.downloadedFile.deleteFile();
}

/** A failed load ends the track that played meanwhile; `keptFile` (a download that did not
    decode) stays on disk until the next load, like the track's own file would. */
void failLoad (AudioHost& host, const juce::String& sessionId, const juce::String& message, const juce::File& keptFile = {})
{
    const std::lock_guard<std::mutex> lock (host.transportMutex);
    dropTrack (host);
    host.downloadedFile = keptFile;
    sendError (sessionId, message);
}

void installTrack (AudioHost& host, const juce::String& sessionId, const juce::File& file,
                   std::unique_ptr<juce::AudioFormatReader> reader)
{
    const std::lock_guard<std::mutex> lock (host.transportMutex);
    dropTrack (host);

    host.downloadedFile = file;
    host.sessionId = sessionId;
    host.reader = std::move (reader);
    host.readerSource = std::make_unique<juce::AudioFormatReaderSource> (host.reader.get(), false);
    // The read-ahead buffer is the engine's own, so the playhead can sit above it and report
    // the position that plays, not the one being read ahead.
    host.bufferedSource = std::make_unique<juce::BufferingAudioSource> (host.readerSource.get(), host.readAheadThread,
                                                                        false, readAheadSamples, 2);
    host.playhead = std::make_unique<PlayheadSource> (*host.bufferedSource, host.reader->sampleRate, host.playheadSeconds);
    host.transportSource.setSource (host.playhead.get(), 0, nullptr, host.reader->sampleRate, 2);
    host.stretchSource.setRatio (host.rate);
    host.stretchSource.flush();
    host.transportSource.setGain (host.volume);
    host.transportSource.setPosition (0.0);
    host.trackLoaded = true;
    host.endedReported = false;

    auto event = makeEvent ("sessionId", sessionId, "loaded");
    event->setProperty ("duration", host.transportSource.getLengthInSeconds());

    auto latency = 0.0;
    if (auto* device = host.deviceManager.getCurrentAudioDevice())
        if (const auto rate = device->getCurrentSampleRate(); rate > 0.0)
            latency = device->getOutputLatencyInSamples() / rate;

    event->setProperty ("latency", latency);
    writeEvent (juce::var (event.get()));
}

} // namespace

// The download and the decoder's first look at the file run without transportMutex: the track
// already installed keeps playing and ticking, and a device restart never waits on the network.
// Only the swap takes the lock.
void handleLoad (AudioHost& host, const juce::String& sessionId, const juce::String& urlText)
{
    const juce::URL url (urlText);
    auto download = openTrackStream (url);

    if (download == nullptr)
    {
        failLoad (host, sessionId, downloadFailed);
        return;
    }

    DownloadProgress progress (sessionId, download->getTotalLength());
    const auto file = juce::File::createTempFile (temporaryExtensionFor (url));
    const auto saved = saveDownload (*download, file, maxTrackBytes, [&progress] (juce::int64 bytes) { progress.saved (bytes); });
    download.reset();

    if (saved != SaveResult::saved)
    {
        file.deleteFile();
        failLoad (host, sessionId, messageFor (saved));
        return;
    }

    progress.completed();
    std::unique_ptr<juce::AudioFormatReader> reader (host.formatManager.createReaderFor (file));

    if (reader == nullptr)
    {
        failLoad (host, sessionId, decodeFailed, file);
        return;
    }

    installTrack (host, sessionId, file, std::move (reader));
}

} // namespace quorvin
