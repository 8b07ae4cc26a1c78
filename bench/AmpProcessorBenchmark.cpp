#include "monitor/AmpModels.h"
#include "monitor/AmpProcessor.h"
#include "monitor/CabinetImpulseResponse.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace quorvin
{
namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 256;

// One device block of monitoring: the block is refilled with the instrument signal first, as
// the device callback does, then processed. "realtime_x" is how many times faster than real
// time the amp runs on one core.
void processBlocks (benchmark::State& state, const char* preset)
{
    AmpProcessor amp;
    amp.setLevel (80.0);
    amp.prepare (sampleRate, blockSize);
    amp.setPreset (preset);

    std::vector<float> instrument (48000);
    for (size_t i = 0; i < instrument.size(); ++i)
        instrument[i] = 0.6f * static_cast<float> (std::sin (2.0 * M_PI * 110.0 * static_cast<double> (i) / sampleRate));

    std::vector<float> samples (blockSize);
    float* channels[] = { samples.data() };
    juce::AudioBuffer<float> block (channels, 1, blockSize);

    size_t position = 0;
    for (auto _ : state)
    {
        std::copy_n (instrument.begin() + static_cast<std::ptrdiff_t> (position), blockSize, samples.begin());
        position = (position + blockSize) % (instrument.size() - blockSize);
        amp.process (block);
        benchmark::DoNotOptimize (samples.data());
    }

    state.counters["realtime_x"] = benchmark::Counter (static_cast<double> (state.iterations()) * blockSize / sampleRate,
                                                       benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE (processBlocks, direct, "direct");
BENCHMARK_CAPTURE (processBlocks, guitar_clean, "guitar-clean");
BENCHMARK_CAPTURE (processBlocks, guitar_crunch, "guitar-crunch");
BENCHMARK_CAPTURE (processBlocks, guitar_lead, "guitar-lead");
BENCHMARK_CAPTURE (processBlocks, bass_clean, "bass-clean");
BENCHMARK_CAPTURE (processBlocks, bass_drive, "bass-drive");

// The five cabinet syntheses that a prepare at a new rate runs.
void synthesiseCabinets (benchmark::State& state)
{
    for (auto _ : state)
        for (const auto& model : ampModels)
            benchmark::DoNotOptimize (makeCabinetImpulseResponse (model.cabinet, sampleRate));
}

BENCHMARK (synthesiseCabinets)->Unit (benchmark::kMillisecond);

// A whole prepare at a device start with a new rate: filter designs, cabinets, convolution
// engines, oversamplers.
void prepareAmpAtANewRate (benchmark::State& state)
{
    AmpProcessor amp;
    auto rate = sampleRate;
    for (auto _ : state)
    {
        rate = rate == sampleRate ? 44100.0 : sampleRate;
        amp.prepare (rate, blockSize);
    }
}

BENCHMARK (prepareAmpAtANewRate)->Unit (benchmark::kMillisecond)->UseRealTime();

// A device restart with the rate and block size unchanged: the cabinets are reused.
void prepareAmpAgain (benchmark::State& state)
{
    AmpProcessor amp;
    amp.prepare (sampleRate, blockSize);
    for (auto _ : state)
        amp.prepare (sampleRate, blockSize);
}

BENCHMARK (prepareAmpAgain)->Unit (benchmark::kMillisecond)->UseRealTime();
} // namespace
} // namespace quorvin
