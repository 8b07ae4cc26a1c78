/*
 * Checks the two ways a track's bytes come in: opening a file URL as a stream, and saving a
 * download under a size limit. The file tests build a directory holding one entry of each kind and
 * expect a stream from regular files alone. The download tests feed saveDownload from memory or
 * from an endless stream, then compare its result and the size left on disk.
 */
#include "playback/TrackDownload.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>

namespace quorvin
{
namespace
{
/** A source that never ends, like a device or a server that keeps sending. */
class EndlessZeros : public juce::InputStream
{
public:
    // In JUCE, -1 means that the length is unknown, so the limit has to be enforced while reading.
    juce::int64 getTotalLength() override { return -1; }
    bool isExhausted() override { return false; }
    juce::int64 getPosition() override { return position; }
    bool setPosition (juce::int64) override { return false; }

    // Always delivers the full request, so a reader that waits for a short read or for the end
    // would never stop.
    int read (void* destination, int maxBytes) override
    {
        std::memset (destination, 0, static_cast<size_t> (maxBytes));
        position += maxBytes;
        return maxBytes;
    }

private:
    juce::int64 position = 0;
};

class LocalTracks : public testing::Test
{
protected:
    // Provides an unused path only; SetUp creates a directory there. The members below build on
    // it, so their order matters.
    juce::TemporaryFile folder;
    juce::File directory = folder.getFile();
    juce::File track = directory.getChildFile ("track.wav");
    // Stays -1 until SetUp opens the socket, which tells TearDown whether there is anything to
    // close.
    int socketHandle = -1;

    void SetUp() override
    {
        ASSERT_TRUE (directory.createDirectory());
        ASSERT_TRUE (track.replaceWithText ("RIFF and the rest"));
        // Called on the target: link.wav is created and points to track.wav.
        ASSERT_TRUE (track.createSymbolicLink (directory.getChildFile ("link.wav"), false));
        // Nothing opens this pipe for writing, so a plain blocking open for reading would hang the
        // test.
        ASSERT_EQ (::mkfifo (path ("pipe.wav").toRawUTF8(), 0600), 0);

        socketHandle = ::socket (AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        path ("socket.wav").copyToUTF8 (address.sun_path, sizeof (address.sun_path));
        // Binding is what creates the socket's entry in the directory. The path has to fit into
        // sun_path, which is short, about 100 bytes.
        ASSERT_EQ (::bind (socketHandle, reinterpret_cast<const sockaddr*> (&address), sizeof (address)), 0);
    }

    // GoogleTest runs this even after a failed assertion in SetUp, so it has to cope with a partly
    // built directory.
    void TearDown() override
    {
        if (socketHandle >= 0)
            ::close (socketHandle);
        directory.deleteRecursively();
    }

    juce::String path (const char* name) const { return directory.getChildFile (name).getFullPathName(); }
};

// Only regular files, directly or through a link, are read; whatever else a path names would
// block the engine (a pipe without a writer) or never end (a device).
TEST_F (LocalTracks, OnlyRegularFilesAreRead)
{
    struct Case { juce::String url; bool read; };
    const Case cases[] = {
        { "file://" + path ("track.wav"), true },
        { "file://" + path ("link.wav"), true },
        { "FILE://" + path ("track.wav"), true },
        { "File://" + path ("link.wav"), true },
        { "file://" + path ("missing.wav"), false },
        { "file://" + directory.getFullPathName(), false },
        { "file://" + path ("pipe.wav"), false },
        { "file://" + path ("socket.wav"), false },
        { "file:///dev/zero", false },
        { "FILE:///dev/zero", false },
        { "file:///dev/null", false },
    };

    for (const auto& c : cases)
    {
        const auto stream = openTrackStream (juce::URL (c.url));
        EXPECT_EQ (stream != nullptr, c.read) << c.url;

        if (stream != nullptr)
        {
            // Reading the text back shows that the link leads to the track's contents and not just
            // to some stream.
            EXPECT_EQ (stream->readEntireStreamAsString(), "RIFF and the rest") << c.url;
        }
    }
}

// A download keeps at most the allowed number of bytes: a longer one, announced or not, fails
// as a download instead of filling the temporary directory.
TEST (TrackDownload, NeverGrowsPastTheLimit)
{
    constexpr juce::int64 limit = 100000;
    // Only the sizes matter; the contents are never compared.
    const juce::MemoryBlock exactly (static_cast<size_t> (limit)), oneMore (static_cast<size_t> (limit + 1));

    // source is a factory, so each case reads a fresh stream from its start. maxOnDisk is the most
    // that may be left in the file: nothing when the announced length is too long, and limit + 1
    // for the endless stream, where one extra byte is enough to show that the limit was passed.
    struct Case { const char* name; std::function<std::unique_ptr<juce::InputStream>()> source; SaveResult result; juce::int64 maxOnDisk; };
    const Case cases[] = {
        { "exactly the limit", [&] { return std::make_unique<juce::MemoryInputStream> (exactly, false); }, SaveResult::saved, limit },
        { "one byte over, announced", [&] { return std::make_unique<juce::MemoryInputStream> (oneMore, false); }, SaveResult::downloadFailed, 0 },
        { "endless, unannounced", [] { return std::make_unique<EndlessZeros>(); }, SaveResult::downloadFailed, limit + 1 },
        { "empty", [] { return std::make_unique<juce::MemoryInputStream> (nullptr, 0, false); }, SaveResult::saveFailed, 0 },
    };

    for (const auto& c : cases)
    {
        // A new file for each case, deleted at the end of the pass, so no size carries over to the
        // next.
        juce::TemporaryFile file (".wav");
        const auto source = c.source();
        EXPECT_EQ (saveDownload (*source, file.getFile(), limit), c.result) << c.name;
        EXPECT_LE (file.getFile().getSize(), c.maxOnDisk) << c.name;

        if (c.result == SaveResult::saved)
        {
            // A saved download must be complete: for 100000 bytes, a shorter file would satisfy
            // the upper bound above but fail here.
            EXPECT_EQ (file.getFile().getSize(), c.maxOnDisk) << c.name;
        }
    }
}

} // namespace
} // namespace quorvin
