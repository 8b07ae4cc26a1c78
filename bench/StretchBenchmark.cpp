#include "playback/StretchAudioSource.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 256;

/** A second of a chord over a bass note with a little noise, looped; copying it costs next to
    nothing, so the figures are the stretcher's. */
class LoopSource final : public juce::AudioSource
{
public:
    LoopSource()
        : loop (2, static_cast<int> (sampleRate))
    {
        juce::Random random (7);
        constexpr double partials[] = { 55.0, 82.41, 164.81, 246.94, 329.63, 415.3 };

        for (int i = 0; i < loop.getNumSamples(); ++i)
        {
            double mix = 0.0;
            for (const auto frequency : partials)
                mix += std::sin (2.0 * M_PI * frequency * i / sampleRate);

            const auto noise = 0.02f * (random.nextFloat() - 0.5f);
            loop.setSample (0, i, 0.1f * static_cast<float> (mix) + noise);
            loop.setSample (1, i, 0.1f * static_cast<float> (mix) - noise);
        }
    }

    void prepareToPlay (int, double) override {}
    void releaseResources() override {}

    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
    {
        for (int done = 0; done < info.numSamples;)
        {
            const auto n = std::min (info.numSamples - done, loop.getNumSamples() - position);
            for (int channel = 0; channel < 2; ++channel)
                info.buffer->copyFrom (channel, info.startSample + done, loop, channel, position, n);
            done += n;
            position = (position + n) % loop.getNumSamples();
        }
    }

private:
    juce::AudioBuffer<float> loop;
    int position = 0;
};

void reportRealTime (benchmark::State& state)
{
    state.counters["xRealTime"] = benchmark::Counter (static_cast<double> (state.iterations()) * blockSize / sampleRate,
                                                      benchmark::Counter::kIsRate);
}

// Stereo at 48 kHz in blocks of 256 samples.
void runStretch (benchmark::State& state, double speed, double semitones)
{
    LoopSource source;
    quorvin::StretchAudioSource stretch (source);
    stretch.prepareToPlay (blockSize, sampleRate);
    stretch.setRatio (speed);
    stretch.setPitch (semitones);

    juce::AudioBuffer<float> output (2, blockSize);
    const juce::AudioSourceChannelInfo info (output);

    // Past the engine's start-up silence, into steady stretching.
    for (int block = 0; block < 400; ++block)
        stretch.getNextAudioBlock (info);

    for (auto _ : state)
    {
        stretch.getNextAudioBlock (info);
        benchmark::DoNotOptimize (output.getReadPointer (0));
    }

    reportRealTime (state);
}

// The argument is the speed in percent.
void stretchAudioSource (benchmark::State& state)
{
    runStretch (state, static_cast<double> (state.range (0)) / 100.0, 0.0);
}

BENCHMARK (stretchAudioSource)->ArgName ("speedPercent")->Arg (50)->Arg (75)->Arg (150)->Arg (200)->Arg (100);

// Speed and key change together: the speed in percent and the pitch in semitones.
void stretchWithKeyChange (benchmark::State& state)
{
    runStretch (state, static_cast<double> (state.range (0)) / 100.0, static_cast<double> (state.range (1)));
}

BENCHMARK (stretchWithKeyChange)->ArgNames ({ "speedPercent", "semitones" })->ArgsProduct ({ { 50, 75, 150, 200 }, { -12, -5, 3, 12 } });

// The wrapped source on its own: what the bypass at speed 1 is measured against.
void sourceAlone (benchmark::State& state)
{
    LoopSource source;
    juce::AudioBuffer<float> output (2, blockSize);
    const juce::AudioSourceChannelInfo info (output);

    for (auto _ : state)
    {
        source.getNextAudioBlock (info);
        benchmark::DoNotOptimize (output.getReadPointer (0));
    }

    reportRealTime (state);
}

BENCHMARK (sourceAlone);
} // namespace
