#include "playback/DownloadProgress.h"

#include "protocol/EventWriter.h"

#include <utility>

namespace quorvin
{
namespace
{
constexpr auto reportInterval = std::chrono::milliseconds (100);
} // namespace

DownloadProgress::DownloadProgress (juce::String loadSessionId, juce::int64 announcedBytes, Clock::time_point openedAt)
    : sessionId (std::move (loadSessionId)), totalBytes (announcedBytes), opened (openedAt), lastReport (openedAt)
{
}

void DownloadProgress::saved (juce::int64 savedBytes, Clock::time_point now)
{
    loadedBytes = savedBytes;

    if (now - lastReport < reportInterval)
        return;

    lastReport = now;
    send();
}

void DownloadProgress::completed (Clock::time_point now)
{
    if (now - opened >= reportInterval && reportedBytes != loadedBytes)
        send();
}

void DownloadProgress::send()
{
    reportedBytes = loadedBytes;

    auto event = makeEvent ("sessionId", sessionId, "progress");
    event->setProperty ("loadedBytes", loadedBytes);
    event->setProperty ("totalBytes", totalBytes >= 0 ? juce::var (totalBytes) : juce::var());
    writeEvent (juce::var (event.get()));
}

} // namespace quorvin
