#include "host/PlaybackCommands.h"

#include "host/AudioHost.h"
#include "host/CommandDispatcher.h"
#include "host/EventWriter.h"

namespace quorvin
{
namespace
{
constexpr int connectionTimeoutMs = 30000;
constexpr int redirectsFollowed = 5;
constexpr int fileWriteBufferBytes = 16384;
constexpr int readAheadSamples = 32768;
constexpr int maxExtensionLength = 16;

const juce::String downloadFailed ("Desktop audio could not download the audio file.");
const juce::String saveFailed ("Desktop audio could not save the downloaded audio file.");
const juce::String decodeFailed ("Desktop audio could not decode the downloaded audio file.");

bool isFetchableScheme (const juce::URL& url)
{
    const auto scheme = url.getScheme().toLowerCase();
    return scheme == "http" || scheme == "https" || scheme == "file";
}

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

void dropTrack (AudioHost& host)
{
    host.trackLoaded = false;
    host.transportSource.stop();
    host.transportSource.setSource (nullptr, 0, nullptr, 0.0, 2);
    host.readerSource.reset();
    host.reader.reset();

    if (host.downloadedFile != juce::File())
        host.downloadedFile.deleteFile();
}

/** Copies the download into `file`; returns the message of the failure, or an empty text. */
juce::String saveDownload (juce::InputStream& download, const juce::File& file)
{
    juce::FileOutputStream out (file, fileWriteBufferBytes);

    if (out.failedToOpen() || ! out.getStatus().wasOk())
        return saveFailed;

    const auto written = out.writeFromInputStream (download, -1);
    out.flush();

    if (written <= 0)
        return saveFailed;

    // A transfer cut short of the announced length, or broken off when no length was announced
    // (a chunked body), is a failed download, not a shorter track.
    const auto announced = download.getTotalLength();
    const auto* web = dynamic_cast<const juce::WebInputStream*> (&download);

    if ((announced > 0 && written < announced) || (web != nullptr && web->isError()))
        return downloadFailed;

    if (! out.getStatus().wasOk())
        return saveFailed;

    return {};
}
} // namespace

void handleLoad (AudioHost& host, const juce::String& sessionId, const juce::String& urlText)
{
    const juce::URL url (urlText);
    const std::lock_guard<std::mutex> lock (host.transportMutex);

    dropTrack (host);

    int statusCode = 0;
    std::unique_ptr<juce::InputStream> download;

    if (isFetchableScheme (url))
        download = url.createInputStream (juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inAddress)
                                              .withConnectionTimeoutMs (connectionTimeoutMs)
                                              .withNumRedirectsToFollow (redirectsFollowed)
                                              .withStatusCode (&statusCode));

    // An error page from the server is not a track.
    if (download == nullptr || statusCode >= 400)
    {
        sendError (sessionId, downloadFailed);
        return;
    }

    host.downloadedFile = juce::File::createTempFile (temporaryExtensionFor (url));

    if (const auto failure = saveDownload (*download, host.downloadedFile); failure.isNotEmpty())
    {
        host.downloadedFile.deleteFile();
        sendError (sessionId, failure);
        return;
    }

    host.reader.reset (host.formatManager.createReaderFor (host.downloadedFile));

    if (host.reader == nullptr)
    {
        sendError (sessionId, decodeFailed);
        return;
    }

    host.sessionId = sessionId;
    host.readerSource = std::make_unique<juce::AudioFormatReaderSource> (host.reader.get(), false);
    host.transportSource.setSource (host.readerSource.get(), readAheadSamples, &host.readAheadThread,
                                    host.reader->sampleRate, 2);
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

} // namespace quorvin
