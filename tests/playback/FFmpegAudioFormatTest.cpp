#include "playback/FFmpegAudioFormat.h"
#include "support/CaseNames.h"
#include "support/TrackFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace quorvin::test
{
namespace
{
constexpr double sourceRate = 44100.0;
constexpr int sourceLength = 132300; // 3.000 s

/** A stereo sweep with a tone beside it: any offset of a sample or more changes what is read. */
float sourceSample (int channel, int index, double rate = sourceRate)
{
    const auto t = index / rate;
    const auto phase = channel == 0 ? 2.0 * M_PI * (200.0 * t + 300.0 * t * t) : 2.0 * M_PI * 660.0 * t;
    return 0.5f * static_cast<float> (std::sin (phase));
}

/** One folder of encoded copies of the source, made once with the system's encoders. */
class Fixtures
{
public:
    static Fixtures& get()
    {
        static Fixtures fixtures;
        return fixtures;
    }

    juce::File file (const juce::String& name) const { return folder.file (name); }
    juce::File source() const { return file ("source.wav"); }

    juce::File make (const juce::String& name, const juce::StringArray& encoder)
    {
        EXPECT_TRUE (folder.encode (source(), name, encoder)) << encoder.joinIntoString (" ");
        return file (name);
    }

private:
    Fixtures()
    {
        juce::AudioBuffer<float> samples (2, sourceLength);
        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < sourceLength; ++i)
                samples.setSample (channel, i, sourceSample (channel, i));
        writeWav (source(), samples, sourceRate);
    }

    TrackFolder folder;
};

juce::AudioBuffer<float> readRange (juce::AudioFormatReader& reader, juce::int64 start, int length)
{
    juce::AudioBuffer<float> buffer (static_cast<int> (reader.numChannels), length);
    reader.read (&buffer, 0, length, start, true, true);
    return buffer;
}

/** The whole file read front to back in the read-ahead's chunk size. */
juce::AudioBuffer<float> readAll (juce::AudioFormatReader& reader)
{
    const auto length = static_cast<int> (reader.lengthInSamples);
    juce::AudioBuffer<float> buffer (static_cast<int> (reader.numChannels), length);
    for (int start = 0; start < length; start += 4096)
        reader.read (&buffer, start, std::min (4096, length - start), start, true, true);
    return buffer;
}

float largestDifference (const juce::AudioBuffer<float>& a, int aStart, const juce::AudioBuffer<float>& b, int length)
{
    auto largest = 0.0f;
    for (int channel = 0; channel < a.getNumChannels(); ++channel)
        for (int i = 0; i < length; ++i)
            largest = std::max (largest, std::abs (a.getSample (channel, aStart + i) - b.getSample (channel, i)));
    return largest;
}

/** Mean squared difference of the left channel from the source sweep at `rate`, read `lag`
    samples late. */
double sweepError (const juce::AudioBuffer<float>& decoded, int lag, double rate = sourceRate)
{
    auto sum = 0.0;
    const auto first = 4096, last = decoded.getNumSamples() - 4096;
    for (int i = first; i < last; ++i)
        sum += std::pow (decoded.getSample (0, i + lag) - sourceSample (0, i, rate), 2.0);
    return sum / (last - first);
}

struct FormatCase
{
    const char* name;
    const char* file;
    juce::StringArray encoder;
    double sampleRate;
    juce::int64 length;
    // 0: a seek reads exactly the samples of a straight decode. Opus rounds differently after a
    // restart; AAC fills bands with noise from a generator a restart cannot set back.
    float seekTolerance;
};

const FormatCase formatCases[] = {
    { "Mp3Constant", "cbr.mp3", { "lame", "--quiet", "-b", "192", "IN", "OUT" }, 44100, 132300, 0.0f },
    { "Mp3Variable", "vbr.mp3", { "lame", "--quiet", "-V", "2", "IN", "OUT" }, 44100, 132300, 0.0f },
    { "Mp3Mpeg2", "mpeg2.mp3", { "lame", "--quiet", "--resample", "22.05", "-b", "64", "IN", "OUT" }, 22050, 66150, 0.0f },
    { "Mp3Mpeg25", "mpeg25.mp3", { "lame", "--quiet", "--resample", "11.025", "-b", "32", "IN", "OUT" }, 11025, 33075, 0.0f },
    // At the lowest bit rates a frame's data reaches back over dozens of frames.
    { "Mp3Lowest", "lowest.mp3", { "ffmpeg", "-nostdin", "-v", "error", "-i", "IN", "-ar", "22050", "-c:a", "libmp3lame", "-b:a", "8k", "OUT" }, 22050, 66150, 0.0f },
    { "Mp3VariableLow", "vbr-low.mp3", { "ffmpeg", "-nostdin", "-v", "error", "-i", "IN", "-ar", "22050", "-c:a", "libmp3lame", "-q:a", "9", "OUT" }, 22050, 66150, 0.0f },
    { "AacM4a", "aac.m4a", { "ffmpeg", "-nostdin", "-v", "error", "-i", "IN", "-c:a", "aac", "-b:a", "128k", "OUT" }, 44100, 132300, 2e-3f },
    { "AlacM4a", "alac.m4a", { "ffmpeg", "-nostdin", "-v", "error", "-i", "IN", "-c:a", "alac", "OUT" }, 44100, 132300, 0.0f },
    { "Opus", "track.opus", { "ffmpeg", "-nostdin", "-v", "error", "-i", "IN", "-c:a", "libopus", "-b:a", "96k", "OUT" }, 48000, 144000, 1e-5f },
    { "MuLawWav", "mulaw.wav", { "ffmpeg", "-nostdin", "-v", "error", "-i", "IN", "-c:a", "pcm_mulaw", "OUT" }, 44100, 132300, 0.0f },
    { "ALawWav", "alaw.wav", { "ffmpeg", "-nostdin", "-v", "error", "-i", "IN", "-c:a", "pcm_alaw", "OUT" }, 44100, 132300, 0.0f },
    { "Float64Wav", "double.wav", { "ffmpeg", "-nostdin", "-v", "error", "-i", "IN", "-c:a", "pcm_f64le", "OUT" }, 44100, 132300, 0.0f },
    { "SunAu", "track.au", { "sox", "IN", "OUT" }, 44100, 132300, 0.0f },
    { "AiffCMuLaw", "mulaw.aifc", { "ffmpeg", "-nostdin", "-v", "error", "-i", "IN", "-c:a", "pcm_mulaw", "-f", "aiff", "OUT" }, 44100, 132300, 0.0f },
};

class FFmpegFormats : public testing::TestWithParam<FormatCase> {};

// FFmpeg opens it, with the length of the audio itself and its own rate.
TEST_P (FFmpegFormats, OpensWithTheLengthOfTheAudio)
{
    const auto& format = GetParam();
    const auto reader = openTrack (Fixtures::get().make (format.file, format.encoder));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->getFormatName(), "FFmpeg");
    EXPECT_EQ (reader->sampleRate, format.sampleRate);
    EXPECT_EQ (reader->numChannels, 2u);
    EXPECT_EQ (reader->lengthInSamples, format.length);
}

// The decoded sweep lines up with the source to the sample: no encoder delay is left in front.
TEST_P (FFmpegFormats, StartsOnTheFirstSampleOfTheMusic)
{
    const auto& format = GetParam();
    const auto reader = openTrack (Fixtures::get().make (format.file, format.encoder));
    ASSERT_NE (reader, nullptr);
    const auto decoded = readAll (*reader);
    const auto aligned = sweepError (decoded, 0, format.sampleRate);
    for (const auto lag : { -2, -1, 1, 2 })
        EXPECT_LT (aligned, sweepError (decoded, lag, format.sampleRate)) << lag;
    EXPECT_LT (aligned, 0.1); // the sweep's own power is 0.125: what is read is the sweep
}

// A read anywhere, after reading somewhere else, gives what a straight decode gives there.
TEST_P (FFmpegFormats, SeeksToTheExactSample)
{
    const auto& format = GetParam();
    const auto reader = openTrack (Fixtures::get().make (format.file, format.encoder));
    ASSERT_NE (reader, nullptr);
    const auto whole = readAll (*reader);
    const auto length = static_cast<int> (reader->lengthInSamples);
    constexpr int span = 3000;

    juce::Random random (23);
    std::vector<int> starts { 0, 1, 1151, 1152, 1153, 4095, length / 2, length - span };
    for (int i = 0; i < 12; ++i)
        starts.push_back (random.nextInt (length - span));

    for (const auto start : starts)
    {
        readRange (*reader, random.nextInt (length), 512);
        const auto read = readRange (*reader, start, span);
        EXPECT_LE (largestDifference (whole, start, read, span), format.seekTolerance) << start;
    }
}

// Past the end there is silence, and a read across the end stops the audio at its length.
TEST_P (FFmpegFormats, IsSilentPastItsEnd)
{
    const auto& format = GetParam();
    const auto reader = openTrack (Fixtures::get().make (format.file, format.encoder));
    ASSERT_NE (reader, nullptr);
    const auto across = readRange (*reader, reader->lengthInSamples - 100, 400);
    EXPECT_GT (across.getMagnitude (0, 100), 0.01f);
    EXPECT_EQ (across.getMagnitude (100, 300), 0.0f);
}

INSTANTIATE_TEST_SUITE_P (Tracks, FFmpegFormats, testing::ValuesIn (formatCases), CaseName());

// The content picks the reader: a track saved under a name no format claims, or under another
// format's extension, opens as what it is.
TEST (TrackFormatChoice, FollowsTheContent)
{
    auto& fixtures = Fixtures::get();
    const auto mp3 = fixtures.make ("cbr.mp3", formatCases[0].encoder);
    const auto flac = fixtures.make ("track.flac", { "sox", "IN", "OUT" });
    const auto ogg = fixtures.make ("track.ogg", { "sox", "IN", "OUT" });

    struct Case { juce::File original; const char* savedAs; };
    for (const auto& [original, savedAs] : { Case { mp3, "mp3.audio" }, Case { mp3, "mp3.wav" }, Case { flac, "flac.audio" },
                                             Case { ogg, "ogg.mp3" }, Case { fixtures.source(), "wav.mp3" } })
    {
        const auto renamed = fixtures.file (savedAs);
        ASSERT_TRUE (original.copyFileTo (renamed));
        const auto reader = openTrack (renamed);
        ASSERT_NE (reader, nullptr) << savedAs;
        EXPECT_EQ (reader->lengthInSamples, sourceLength) << savedAs;
        EXPECT_LT (sweepError (readAll (*reader), 0), 1e-3) << savedAs;
    }
}

// Cover art in an ID3 tag can be larger than what the content is probed by.
TEST (TrackFormatChoice, FindsTheMusicBehindALargeTag)
{
    auto& fixtures = Fixtures::get();
    juce::MemoryBlock mp3;
    ASSERT_TRUE (fixtures.make ("cbr.mp3", formatCases[0].encoder).loadFileAsData (mp3));

    constexpr int tagSize = 3 << 20;
    juce::MemoryOutputStream tagged;
    tagged.write ("ID3\x03\x00\x00", 6);
    for (const auto shift : { 21, 14, 7, 0 })
        tagged.writeByte (static_cast<char> ((tagSize >> shift) & 0x7f));
    tagged.writeRepeatedByte (0, tagSize);
    tagged << mp3;

    const auto file = fixtures.file ("tagged.mp3");
    ASSERT_TRUE (file.replaceWithData (tagged.getData(), tagged.getDataSize()));
    const auto reader = openTrack (file);
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->lengthInSamples, sourceLength);
    EXPECT_LT (sweepError (readAll (*reader), 0), 1e-3);
}

// The formats JUCE reads keep their reader.
TEST (TrackFormatChoice, LeavesJuceItsOwnFormats)
{
    auto& fixtures = Fixtures::get();
    const auto flac = fixtures.make ("track.flac", { "sox", "IN", "OUT" });
    const auto ogg = fixtures.make ("track.ogg", { "sox", "IN", "OUT" });

    EXPECT_EQ (openTrack (fixtures.source())->getFormatName(), "WAV file");
    EXPECT_EQ (openTrack (flac)->getFormatName(), "FLAC file");
    EXPECT_EQ (openTrack (ogg)->getFormatName(), "Ogg-Vorbis file");
}

// Bytes that are not audio open no reader, whatever the name says.
TEST (TrackFormatChoice, RefusesWhatIsNotAudio)
{
    auto& fixtures = Fixtures::get();
    juce::Random random (5);

    for (const auto* name : { "noise.mp3", "noise.m4a", "noise.opus", "noise.wav", "noise.audio" })
    {
        juce::MemoryBlock noise (200000);
        random.fillBitsRandomly (noise.getData(), noise.getSize());
        const auto file = fixtures.file (name);
        ASSERT_TRUE (file.replaceWithData (noise.getData(), noise.getSize()));
        EXPECT_EQ (openTrack (file), nullptr) << name;
    }

    const auto text = fixtures.file ("text.mp3");
    ASSERT_TRUE (text.replaceWithText (juce::String::repeatedString ("this is not audio at all ", 400)));
    EXPECT_EQ (openTrack (text), nullptr);
}

// A file cut short plays what is there and then silence, up to the length it has.
TEST (TrackFormatChoice, PlaysWhatACutFileHolds)
{
    auto& fixtures = Fixtures::get();

    for (const auto& format : formatCases)
    {
        const auto whole = fixtures.make (format.file, format.encoder);
        juce::MemoryBlock bytes;
        ASSERT_TRUE (whole.loadFileAsData (bytes));
        const auto cut = fixtures.file (juce::String ("cut-") + format.file);
        ASSERT_TRUE (cut.replaceWithData (bytes.getData(), bytes.getSize() * 6 / 10));

        const auto reader = openTrack (cut);
        if (reader == nullptr)
            continue; // an MP4 whose index comes last loses it

        EXPECT_LE (reader->lengthInSamples, format.length) << format.name;
        const auto decoded = readAll (*reader);
        EXPECT_GT (decoded.getMagnitude (0, 0, static_cast<int> (reader->lengthInSamples / 2)), 0.1f) << format.name;
    }
}

} // namespace
} // namespace quorvin::test
