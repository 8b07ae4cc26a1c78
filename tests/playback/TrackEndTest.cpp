#include "playback/TrackEnd.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvin
{
namespace
{
/** A silent track of a given length and rate. */
class SilentReader final : public juce::AudioFormatReader
{
public:
    SilentReader (double rate, juce::int64 length) : juce::AudioFormatReader (nullptr, "silence")
    {
        sampleRate = rate;
        lengthInSamples = length;
        numChannels = 2;
        bitsPerSample = 32;
        usesFloatingPointData = true;
    }

    bool readSamples (int* const* destinations, int channels, int offset, juce::int64, int samples) override
    {
        for (int channel = 0; channel < channels; ++channel)
            if (destinations[channel] != nullptr)
                std::fill_n (destinations[channel] + offset, samples, 0);
        return true;
    }
};

/** A track behind a transport prepared for a device, as the engine plays it. */
struct Transport
{
    Transport (double trackRate, juce::int64 length, double deviceRate, int blockSize)
        : reader (trackRate, length)
    {
        // At equal rates no resampler reads ahead, so a block reads exactly its length.
        transport.setSource (&source, 0, nullptr, trackRate == deviceRate ? 0.0 : trackRate, 2);
        transport.prepareToPlay (blockSize, deviceRate);
    }

    ~Transport() { transport.setSource (nullptr); }

    void renderBlock (int samples)
    {
        juce::AudioBuffer<float> buffer (2, samples);
        transport.getNextAudioBlock (juce::AudioSourceChannelInfo (buffer));
    }

    juce::ScopedJuceInitialiser_GUI juce;
    SilentReader reader;
    juce::AudioFormatReaderSource source { &reader, false };
    juce::AudioTransportSource transport;
};

// A seek to the length goes seconds -> device samples -> track samples and reads back through
// one more conversion, each rounding down: these lengths land one, two and three device
// samples short, and still count as the end.
TEST (TrackEnd, ASeekToTheLengthEndsTracksWhoseLengthsDoNotRoundTrip)
{
    struct Case { double trackRate; juce::int64 length; double deviceRate; };
    const Case cases[] = {
        { 44100.0, 24108, 48000.0 }, { 44100.0, 24001, 48000.0 }, { 44100.0, 24000, 48000.0 },
        { 44100.0, 24200, 48000.0 }, { 44100.0, 24311, 48000.0 }, { 48000.0, 24002, 44100.0 },
        { 48000.0, 24006, 44100.0 }, { 48000.0, 24007, 48000.0 }, { 8000.0, 24001, 192000.0 },
    };

    for (const auto& c : cases)
    {
        Transport track (c.trackRate, c.length, c.deviceRate, 256);
        const auto description = juce::String (c.length) + " samples at " + juce::String (c.trackRate) + " Hz on "
                               + juce::String (c.deviceRate) + " Hz";

        track.transport.setPosition (track.transport.getLengthInSeconds() - 0.001);
        EXPECT_FALSE (trackHasEnded (track.transport, c.length)) << description;

        track.transport.setPosition (track.transport.getLengthInSeconds());
        EXPECT_TRUE (trackHasEnded (track.transport, c.length)) << description;
    }
}

// The transport stops itself only in the block that reads past the end; a block that ends
// exactly at the end leaves it playing, and the track has not ended yet.
TEST (TrackEnd, PlaybackEndsOnlyOnceTheTransportHasStopped)
{
    Transport track (48000.0, 1024, 48000.0, 256);
    track.transport.start();

    for (int block = 0; block < 4; ++block)
        track.renderBlock (256);

    ASSERT_TRUE (track.transport.isPlaying());
    EXPECT_FALSE (trackHasEnded (track.transport, 1024));

    track.renderBlock (256);
    ASSERT_FALSE (track.transport.isPlaying());
    EXPECT_TRUE (trackHasEnded (track.transport, 1024));
}

TEST (TrackEnd, AnEmptyTrackEndsOnlyOnceItHasPlayed)
{
    Transport track (48000.0, 0, 48000.0, 256);
    EXPECT_FALSE (trackHasEnded (track.transport, 0));

    track.transport.start();
    track.renderBlock (256);
    EXPECT_TRUE (trackHasEnded (track.transport, 0));
}
} // namespace
} // namespace quorvin
