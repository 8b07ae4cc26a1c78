#include "playback/TrackDownload.h"

#include <filesystem>

namespace quorvin
{
namespace
{
constexpr int connectionTimeoutMs = 30000;
constexpr int redirectsFollowed = 5;
constexpr int fileWriteBufferBytes = 16384;
// A web stream's read returns only when the whole block is in (or the body ends), so the block
// bounds how late a progress report can be: 8 KiB is under 100 ms down to 80 KB/s.
constexpr int readBlockBytes = 8192;

std::unique_ptr<juce::InputStream> openLocalFile (const juce::URL& url)
{
    // JUCE takes only the lower-case scheme for a local file, and would hand any other to the
    // network library, which reads local files without these checks.
    const auto local = url.isLocalFile() ? url : juce::URL ("file" + url.toString (true).substring (url.getScheme().length()));
    const auto file = local.getLocalFile();

    // Checked before opening: opening a pipe for reading blocks until a writer comes.
    std::error_code error;
    if (! std::filesystem::is_regular_file (file.getFullPathName().toStdString(), error))
        return nullptr;

    return file.createInputStream();
}

std::unique_ptr<juce::InputStream> openWebStream (const juce::URL& url)
{
    int statusCode = 0;
    auto stream = url.createInputStream (juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inAddress)
                                             .withConnectionTimeoutMs (connectionTimeoutMs)
                                             .withNumRedirectsToFollow (redirectsFollowed)
                                             .withStatusCode (&statusCode));
    return statusCode >= 400 ? nullptr : std::move (stream);
}
} // namespace

std::unique_ptr<juce::InputStream> openTrackStream (const juce::URL& url)
{
    const auto scheme = url.getScheme().toLowerCase();

    if (scheme == "file")
        return openLocalFile (url);

    if (scheme == "http" || scheme == "https")
        return openWebStream (url);

    return nullptr;
}

SaveResult saveDownload (juce::InputStream& download, const juce::File& file, juce::int64 maxBytes,
                         const SavedBytesListener& onSaved)
{
    const auto announced = download.getTotalLength();

    if (announced > maxBytes)
        return SaveResult::downloadFailed;

    juce::FileOutputStream out (file, fileWriteBufferBytes);

    if (out.failedToOpen() || ! out.getStatus().wasOk())
        return SaveResult::saveFailed;

    // One byte more than allowed tells a download that is too long from one that just fits.
    juce::int64 written = 0;
    char block[readBlockBytes];

    while (written <= maxBytes)
    {
        const auto read = download.read (block, static_cast<int> (juce::jmin<juce::int64> (readBlockBytes, maxBytes + 1 - written)));

        if (read <= 0)
            break;

        out.write (block, static_cast<size_t> (read));
        written += read;

        if (onSaved)
            onSaved (written);
    }

    out.flush();

    if (written <= 0)
        return SaveResult::saveFailed;

    // A transfer cut short of the announced length, or broken off when no length was announced
    // (a chunked body), is a failed download, not a shorter track.
    const auto* web = dynamic_cast<const juce::WebInputStream*> (&download);

    if (written > maxBytes || (announced > 0 && written < announced) || (web != nullptr && web->isError()))
        return SaveResult::downloadFailed;

    if (! out.getStatus().wasOk())
        return SaveResult::saveFailed;

    return SaveResult::saved;
}

} // namespace quorvin
