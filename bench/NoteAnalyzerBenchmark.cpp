#include "analysis/NoteAnalyzer.h"
#include "analysis/PitchHelpers.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace quorvin
{
namespace
{
constexpr double analysisPeriodSeconds = 0.035;

/** A plucked note: ten decaying harmonics over a little noise. */
std::vector<float> pluckedNote (double frequency, double sampleRate, int length)
{
    std::vector<float> samples (static_cast<size_t> (length));
    uint32_t noise = 1u;
    for (int i = 0; i < length; ++i)
    {
        const auto t = i / sampleRate;
        double value = 0.0;
        for (int k = 1; k <= 10; ++k)
            value += std::exp (-3.0 * k * t) / k * std::sin (2.0 * M_PI * k * frequency * t);

        noise = noise * 1664525u + 1013904223u;
        samples[static_cast<size_t> (i)] = static_cast<float> (0.3 * value + 1.0e-3 * (static_cast<double> (noise >> 8) / 8388608.0 - 1.0));
    }
    return samples;
}

/** Eight chords of eight notes spread over the six strings. */
std::vector<ChordJob> eightChordsOfEightNotes()
{
    std::vector<ChordJob> jobs;
    for (int j = 0; j < 8; ++j)
    {
        ChordJob job { "chord " + juce::String (j), {} };
        for (int n = 0; n < 8; ++n)
        {
            ChordJobNote note;
            note.stringIndex = n % 6;
            note.fret = (j + 3 * n) % 13;
            job.notes.push_back (note);
        }
        jobs.push_back (std::move (job));
    }
    return jobs;
}

void runAnalysis (benchmark::State& state, const std::vector<float>& window, double sampleRate, const PitchContext& context, const std::vector<ChordJob>& jobs)
{
    const NoteAnalyzer analyzer;
    for (auto _ : state)
        benchmark::DoNotOptimize (analyzer.analyze (window, sampleRate, context, jobs, 50.0, 0.6));

    // Times faster than real time: 35 ms of input (one analysis period) per pass over the pass's
    // duration (printed with the library's rate suffix "/s").
    state.counters["realTimeFactor"] = benchmark::Counter (analysisPeriodSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

void guitarWindowWithoutJobs (benchmark::State& state)
{
    runAnalysis (state, pluckedNote (110.0, 48000.0, 4096), 48000.0, {}, {});
}

void guitarWindowWithEightJobsOfEightNotes (benchmark::State& state)
{
    runAnalysis (state, pluckedNote (110.0, 48000.0, 4096), 48000.0, {}, eightChordsOfEightNotes());
}

/** A guitar pass with eight jobs of eight notes on the window the engine takes at `sampleRate`. */
void guitarWindowWithEightJobsAtRate (benchmark::State& state, double sampleRate)
{
    runAnalysis (state, pluckedNote (110.0, sampleRate, minimumAnalysisSamples (false, sampleRate)), sampleRate, {}, eightChordsOfEightNotes());
}

void guitarWindowWithEightJobsAt96kHz (benchmark::State& state)
{
    guitarWindowWithEightJobsAtRate (state, 96000.0);
}

void guitarWindowWithEightJobsAt192kHz (benchmark::State& state)
{
    guitarWindowWithEightJobsAtRate (state, 192000.0);
}

void bassWindowAt192kHz (benchmark::State& state)
{
    PitchContext bass;
    bass.isBass = true;
    bass.stringCount = 4;
    runAnalysis (state, pluckedNote (41.2034, 192000.0, minimumAnalysisSamples (true, 192000.0)), 192000.0, bass, {});
}

BENCHMARK (guitarWindowWithoutJobs)->Unit (benchmark::kMillisecond);
BENCHMARK (guitarWindowWithEightJobsOfEightNotes)->Unit (benchmark::kMillisecond);
BENCHMARK (guitarWindowWithEightJobsAt96kHz)->Unit (benchmark::kMillisecond);
BENCHMARK (guitarWindowWithEightJobsAt192kHz)->Unit (benchmark::kMillisecond);
BENCHMARK (bassWindowAt192kHz)->Unit (benchmark::kMillisecond);
} // namespace
} // namespace quorvin
