#include "support/TrackFiles.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

namespace
{
using quorvin::test::openTrack;
using quorvin::test::TrackFolder;
using quorvin::test::writeWav;

constexpr double sourceRate = 44100.0;
constexpr int sourceSeconds = 300;
constexpr int chunkSamples = 4096; // what the read-ahead asks for at a time

/** A five-minute stereo track (a chord with a moving melody and a little noise, so the encoders
    have work to do) in every format measured, made once with the system's encoders. */
class Tracks
{
public:
    static Tracks& get()
    {
        static Tracks tracks;
        return tracks;
    }

    juce::File file (const juce::String& name) const { return folder.file (name); }

private:
    Tracks()
    {
        const auto source = file ("track.wav");
        writeWav (source, makeSource(), sourceRate);

        folder.encode (source, "track.mp3", { "lame", "--quiet", "-V", "2", "IN", "OUT" });
        folder.encode (source, "track.m4a", { "ffmpeg", "-nostdin", "-v", "error", "-i", "IN", "-c:a", "aac", "-b:a", "192k", "OUT" });
        folder.encode (source, "track.flac", { "sox", "IN", "OUT" });
        folder.encode (source, "track.ogg", { "sox", "IN", "OUT" });
    }

    static juce::AudioBuffer<float> makeSource()
    {
        const auto length = static_cast<int> (sourceRate) * sourceSeconds;
        juce::AudioBuffer<float> samples (2, length);
        juce::Random random (11);
        constexpr double chord[] = { 110.0, 164.81, 220.0, 277.18 };

        for (int i = 0; i < length; ++i)
        {
            const auto t = i / sourceRate;
            auto mix = 0.0;
            for (const auto frequency : chord)
                mix += 0.1 * std::sin (2.0 * M_PI * frequency * t);
            mix += 0.2 * std::sin (2.0 * M_PI * (440.0 + 220.0 * std::sin (0.5 * t)) * t);
            const auto noise = 0.01 * (random.nextDouble() - 0.5);
            samples.setSample (0, i, static_cast<float> (mix + noise));
            samples.setSample (1, i, static_cast<float> (mix - noise));
        }
        return samples;
    }

    TrackFolder folder;
};

const char* const trackNames[] = { "track.mp3", "track.m4a", "track.wav", "track.flac", "track.ogg" };

void setLabel (benchmark::State& state, int track)
{
    state.SetLabel (trackNames[track]);
}

// Opening a track as "load" does, length measurement included.
void openTrackFile (benchmark::State& state)
{
    const auto file = Tracks::get().file (trackNames[state.range (0)]);

    for (auto _ : state)
        benchmark::DoNotOptimize (openTrack (file));

    setLabel (state, static_cast<int> (state.range (0)));
}

BENCHMARK (openTrackFile)->ArgName ("track")->DenseRange (0, 4)->Unit (benchmark::kMillisecond);

// The whole track front to back in the read-ahead's chunks, on one core.
void decodeWholeTrack (benchmark::State& state)
{
    const auto reader = openTrack (Tracks::get().file (trackNames[state.range (0)]));
    juce::AudioBuffer<float> chunk (2, chunkSamples);

    for (auto _ : state)
        for (juce::int64 start = 0; start < reader->lengthInSamples; start += chunkSamples)
            reader->read (&chunk, 0, chunkSamples, start, true, true);

    state.counters["xRealTime"] = benchmark::Counter (static_cast<double> (state.iterations()) * reader->lengthInSamples / reader->sampleRate,
                                                      benchmark::Counter::kIsRate);
    setLabel (state, static_cast<int> (state.range (0)));
}

BENCHMARK (decodeWholeTrack)->ArgName ("track")->DenseRange (0, 4)->Unit (benchmark::kMillisecond);

// A seek to a random position and the first chunk read there, as after a "seek" command.
void seekAndRead (benchmark::State& state)
{
    const auto reader = openTrack (Tracks::get().file (trackNames[state.range (0)]));
    juce::AudioBuffer<float> chunk (2, chunkSamples);
    juce::Random random (3);

    for (auto _ : state)
    {
        const auto start = random.nextInt64() % (reader->lengthInSamples - chunkSamples);
        reader->read (&chunk, 0, chunkSamples, start < 0 ? -start : start, true, true);
    }

    setLabel (state, static_cast<int> (state.range (0)));
}

BENCHMARK (seekAndRead)->ArgName ("track")->DenseRange (0, 4)->Unit (benchmark::kMillisecond);
} // namespace
