#pragma once

#include <juce_core/juce_core.h>

#include <chrono>

namespace quorvin
{

/** The "progress" events of one track download.

    While bytes arrive, at most one event every 100 ms; once every byte is in, one with the whole
    count, unless the download took less than 100 ms altogether. The pace is counted from the
    opening of the stream, which for a web address returns with the first bytes of the body.
    Nothing is written while no bytes arrive, so a stalled download goes quiet.
*/
class DownloadProgress
{
public:
    using Clock = std::chrono::steady_clock;

    /** `announcedBytes` is the length the source announced, or negative when it announced none. */
    DownloadProgress (juce::String loadSessionId, juce::int64 announcedBytes, Clock::time_point opened = Clock::now());

    /** A read brought the saved bytes up to `savedBytes`. */
    void saved (juce::int64 savedBytes, Clock::time_point now = Clock::now());

    /** Every byte is saved; decoding starts next. */
    void completed (Clock::time_point now = Clock::now());

private:
    void send();

    juce::String sessionId;
    juce::int64 totalBytes;
    juce::int64 loadedBytes = 0;
    juce::int64 reportedBytes = 0;
    Clock::time_point opened;
    Clock::time_point lastReport;
};

} // namespace quorvin
