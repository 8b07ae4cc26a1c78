#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

namespace quorvin
{

/** The most bytes a track may take on disk: two hours of 192 kHz stereo as 32-bit float WAV
    (11 059 200 000 bytes of samples) and 1 MiB for its headers. A longer download is refused
    instead of filling the temporary directory. */
constexpr juce::int64 maxTrackBytes = 2LL * 60 * 60 * 192000 * 2 * 4 + (1 << 20);

/** The stream of the track that `url` names, or nullptr when there is none to read. A web
    address goes through JUCE's URL streams, and an error page from the server counts as none.
    A file URL (its scheme in any letter case) is read only when it names a regular file or a
    link to one: a device, a pipe, a socket or a directory would block the engine or never end. */
std::unique_ptr<juce::InputStream> openTrackStream (const juce::URL& url);

enum class SaveResult
{
    saved,
    downloadFailed, // cut short, broken off, or longer than allowed
    saveFailed      // the file could not be opened, or nothing was written
};

/** Told the bytes saved so far after every read that brought some. */
using SavedBytesListener = std::function<void (juce::int64 savedBytes)>;

/** Copies the whole of `download` into `file`, but never more than `maxBytes`. */
SaveResult saveDownload (juce::InputStream& download, const juce::File& file, juce::int64 maxBytes = maxTrackBytes,
                         const SavedBytesListener& onSaved = {});

} // namespace quorvin
