#include "playback/TrackFormats.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

namespace
{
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

    juce::File file (const juce::String& name) const { return directory.getChildFile (name); }

    ~Tracks() { directory.deleteRecursively(); }

private:
    Tracks()
    {
        directory.createDirectory();
        const auto source = file ("track.wav");
        writeSource (source);

        run ({ "lame", "--quiet", "-V", "2", source.getFullPathName(), file ("track.mp3").getFullPathName() });
        run ({ "ffmpeg", "-nostdin", "-v", "error", "-i", source.getFullPathName(), "-c:a", "aac", "-b:a", "192k",
               file ("track.m4a").getFullPathName() });
        run ({ "sox", source.getFullPathName(), file ("track.flac").getFullPathName() });
        run ({ "sox", source.getFullPathName(), file ("track.ogg").getFullPathName() });
    }

    static void writeSource (const juce::File& target)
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

        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            wav.createWriterFor (target.createOutputStream().release(), sourceRate, 2, 16, {}, 0));
        writer->writeFromAudioSampleBuffer (samples, 0, length);
    }

    static void run (const juce::StringArray& command)
    {
        juce::ChildProcess process;
        if (process.start (command))
        {
            process.readAllProcessOutput();
            process.waitForProcessToFinish (600000);
        }
    }

    juce::TemporaryFile folder;
    juce::File directory = folder.getFile();
};

const char* const trackNames[] = { "track.mp3", "track.m4a", "track.wav", "track.flac", "track.ogg" };

std::unique_ptr<juce::AudioFormatReader> openTrack (const juce::File& file)
{
    juce::AudioFormatManager formats;
    quorvin::registerTrackFormats (formats);
    return std::unique_ptr<juce::AudioFormatReader> (formats.createReaderFor (file));
}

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
