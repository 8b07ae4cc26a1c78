#include "playback/DownloadProgress.h"
#include "playback/TrackDownload.h"

#include "support/EventCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace quorvin
{
namespace
{
using Clock = DownloadProgress::Clock;
using Ms = std::chrono::milliseconds;

struct Read
{
    int atMs;
    juce::int64 savedBytes;
};

/** The loaded counts of the events that a download with these reads, completed at
    `completedMs` (or never, when negative), writes. */
std::vector<juce::int64> reportedCounts (const std::vector<Read>& reads, int completedMs, juce::int64 announced = 1000)
{
    const test::EventCapture capture;
    const auto opened = Clock::time_point() + Ms (1000);
    DownloadProgress progress ("s7", announced, opened);

    for (const auto& read : reads)
        progress.saved (read.savedBytes, opened + Ms (read.atMs));

    if (completedMs >= 0)
        progress.completed (opened + Ms (completedMs));

    std::vector<juce::int64> counts;
    for (const auto& event : capture.events())
        counts.push_back (static_cast<juce::int64> (event["loadedBytes"]));
    return counts;
}

std::vector<Read> steadyReads (int everyMs, int untilMs, juce::int64 bytesPerRead)
{
    std::vector<Read> reads;
    for (int at = everyMs, n = 1; at <= untilMs; at += everyMs, ++n)
        reads.push_back ({ at, n * bytesPerRead });
    return reads;
}

TEST (DownloadProgress, ReportsAtMostEvery100MsAndOnceComplete)
{
    struct Case { const char* name; std::vector<Read> reads; int completedMs; std::vector<juce::int64> expected; };
    const Case cases[] = {
        { "done within 100 ms: none", { { 10, 400 }, { 60, 800 }, { 95, 1000 } }, 99, {} },
        { "steady: every 100 ms, then the whole count",
          steadyReads (30, 330, 10), 340, { 40, 80, 110 } },
        { "the last report already held every byte: no repeat", { { 40, 500 }, { 130, 1000 } }, 135, { 1000 } },
        { "a stall stays quiet until bytes come again",
          { { 20, 100 }, { 110, 200 }, { 2110, 300 }, { 2130, 400 }, { 2250, 500 } }, 2260, { 200, 300, 500 } },
        { "one slow read: reported at once", { { 900, 1000 } }, 901, { 1000 } },
        { "broken off: no completion", { { 50, 100 }, { 150, 200 }, { 180, 250 } }, -1, { 200 } },
    };

    for (const auto& c : cases)
        EXPECT_EQ (reportedCounts (c.reads, c.completedMs), c.expected) << c.name;
}

TEST (DownloadProgress, EventCarriesTheLoadAndTheAnnouncedLength)
{
    struct Case { juce::int64 announced; juce::var total; };
    const Case cases[] = { { 4194348, 4194348 }, { -1, juce::var() }, { 0, 0 } };

    for (const auto& c : cases)
    {
        const test::EventCapture capture;
        const auto opened = Clock::now();
        DownloadProgress progress ("track-9", c.announced, opened);
        progress.saved (8192, opened + Ms (150));

        EXPECT_EQ (capture.text(), juce::String (R"({"sessionId":"track-9","type":"progress","loadedBytes":8192,"totalBytes":)")
                                       + (c.total.isVoid() ? "null" : c.total.toString()) + "}\n");
    }
}

// The listener hears every read, with the count on disk rising to the whole length.
TEST (TrackDownload, TellsTheSavedBytesAfterEveryRead)
{
    const juce::MemoryBlock body (100000);
    juce::MemoryInputStream source (body, false);
    juce::TemporaryFile file (".wav");
    std::vector<juce::int64> counts;

    ASSERT_EQ (saveDownload (source, file.getFile(), maxTrackBytes, [&counts] (juce::int64 n) { counts.push_back (n); }),
               SaveResult::saved);

    ASSERT_GE (counts.size(), 2u);
    EXPECT_TRUE (std::is_sorted (counts.begin(), counts.end()) && std::adjacent_find (counts.begin(), counts.end()) == counts.end());
    EXPECT_EQ (counts.back(), 100000);
    EXPECT_EQ (file.getFile().getSize(), 100000);
}

} // namespace
} // namespace quorvin
