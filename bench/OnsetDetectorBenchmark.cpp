#include "analysis/OnsetDetector.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace quorvin
{
namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 256;
constexpr double takeSeconds = 4.0;

/** Plucks at 8th notes of 120 bpm over a little noise: the detector's busiest steady case. */
std::vector<float> pluckedEighthNotes()
{
    std::vector<float> samples (static_cast<size_t> (takeSeconds * sampleRate));
    uint32_t noise = 1u;
    for (size_t i = 0; i < samples.size(); ++i)
    {
        const auto t = std::fmod (static_cast<double> (i) / sampleRate, 0.25);
        double value = 0.0;
        for (int k = 1; k <= 10; ++k)
            value += std::exp (-3.0 * k * t) / k * std::sin (2.0 * M_PI * k * 146.8 * t);

        noise = noise * 1664525u + 1013904223u;
        samples[i] = static_cast<float> (0.3 * value + 1.0e-3 * (static_cast<double> (noise >> 8) / 8388608.0 - 1.0));
    }
    return samples;
}

void onsetDetectorAt48kHz (benchmark::State& state)
{
    const auto samples = pluckedEighthNotes();
    OnsetDetector detector;
    detector.prepare (sampleRate);
    Onset found[16];
    for (auto _ : state)
    {
        detector.reset();
        for (size_t start = 0; start < samples.size(); start += blockSize)
            benchmark::DoNotOptimize (detector.process (samples.data() + start, blockSize, found, 16));
    }

    // Share of one core the detector takes on live input, in percent: the pass's time over the
    // audio's duration.
    state.counters["percentOfCore"] = benchmark::Counter (takeSeconds / 100.0, benchmark::Counter::kIsIterationInvariantRate
                                                                                  | benchmark::Counter::kInvert);
}
} // namespace

BENCHMARK (onsetDetectorAt48kHz)->Unit (benchmark::kMillisecond);

} // namespace quorvin
