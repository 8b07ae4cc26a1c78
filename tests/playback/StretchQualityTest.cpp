#include "playback/StretchAudioSource.h"
#include "playback/StretchTestSources.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>

namespace quorvin::test
{
namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 256;

juce::AudioBuffer<float> play (StretchAudioSource& stretch, double seconds)
{
    return render (stretch, blockSize, static_cast<int> (seconds * sampleRate / blockSize));
}

/** `seconds` of output of a fresh stretcher playing `signal` at `speed`. */
juce::AudioBuffer<float> stretched (GeneratorSource::Signal signal, double speed, double seconds)
{
    GeneratorSource source (std::move (signal));
    StretchAudioSource stretch (source);
    stretch.prepareToPlay (blockSize, sampleRate);
    stretch.setRatio (speed);
    return play (stretch, seconds);
}

class StretchPitch : public testing::TestWithParam<double> {};

TEST_P (StretchPitch, KeepsA440HzToneAt440Hz)
{
    const auto output = stretched (sine (440.0, sampleRate), GetParam(), 1.5);
    constexpr int analysed = 4096;
    const auto* tail = output.getReadPointer (0, output.getNumSamples() - analysed);

    EXPECT_NEAR (dominantFrequency (tail, analysed, sampleRate), 440.0, 1.0);
}

INSTANTIATE_TEST_SUITE_P (Speeds, StretchPitch, testing::Values (0.5, 1.5, 2.0));

class StretchLowRegister : public testing::TestWithParam<double> {};

// A low E on a bass (41.2 Hz) with its first harmonics at 1/k of its level: a stretcher that
// resolves low notes poorly lets neighbouring partials cancel or leak, and their balance shifts
// by several dB.
TEST_P (StretchLowRegister, KeepsTheHarmonicsOfALowBassNoteInBalance)
{
    constexpr double lowE = 41.2034;
    constexpr int numHarmonics = 5;
    const auto bassNote = [] (int, juce::int64 position)
    {
        double sum = 0.0;
        for (int k = 1; k <= numHarmonics; ++k)
            sum += std::sin (2.0 * M_PI * k * lowE * static_cast<double> (position) / sampleRate) / k;
        return 0.2f * static_cast<float> (sum);
    };

    const auto output = stretched (bassNote, GetParam(), 1.5);
    constexpr int analysed = 32768;
    const auto* tail = output.getReadPointer (0, output.getNumSamples() - analysed);
    const auto fundamental = amplitudeAt (tail, analysed, lowE, sampleRate);

    for (int k = 2; k <= numHarmonics; ++k)
        EXPECT_NEAR (juce::Decibels::gainToDecibels (amplitudeAt (tail, analysed, k * lowE, sampleRate) * k / fundamental), 0.0, 1.0)
            << "harmonic " << k << " (dB against its share of the fundamental)";
}

INSTANTIATE_TEST_SUITE_P (Speeds, StretchLowRegister, testing::Values (0.5, 1.5, 2.0));

TEST (StretchTiming, AdvancesTheSourceBySpeedTimesThePlayedTime)
{
    GeneratorSource source (sine (440.0, sampleRate));
    StretchAudioSource stretch (source);
    stretch.prepareToPlay (blockSize, sampleRate);
    stretch.setRatio (0.75);

    const auto output = play (stretch, 10.0);

    EXPECT_NEAR (static_cast<double> (source.position) / sampleRate, 0.75 * output.getNumSamples() / sampleRate,
                 blockSize / sampleRate);
}

class StretchLatency : public testing::TestWithParam<double> {};

TEST_P (StretchLatency, MatchesTheDelayOfAClickThroughTheStretcher)
{
    // One click every quarter second of the track.
    constexpr juce::int64 clickPeriod = 12000;
    GeneratorSource source ([] (int, juce::int64 position) { return position % clickPeriod == clickPeriod / 2 ? 1.0f : 0.0f; });
    StretchAudioSource stretch (source);
    stretch.prepareToPlay (blockSize, sampleRate);

    const auto speed = GetParam();
    stretch.setRatio (speed);
    const auto output = play (stretch, 3.0);
    const auto reported = stretch.latencySeconds();
    ASSERT_GT (reported, 0.0);

    // The stretcher smears a click over a few milliseconds: its energy centroid marks where it
    // is heard. While output sample q plays, the track is at q * speed.
    const auto* left = output.getReadPointer (0);
    const auto window = static_cast<int> (0.05 * sampleRate);
    int clicksHeard = 0;

    for (auto click = clickPeriod / 2;; click += clickPeriod)
    {
        const auto expected = static_cast<int> ((click + reported * sampleRate) / speed);
        if (expected + window >= output.getNumSamples())
            break;

        double weighted = 0.0, energy = 0.0;
        for (int q = std::max (expected - window, 0); q < expected + window; ++q)
        {
            weighted += q * static_cast<double> (left[q]) * left[q];
            energy += static_cast<double> (left[q]) * left[q];
        }
        ASSERT_GT (energy, 0.01) << "click at " << click << " not heard";

        const auto measured = (weighted / energy * speed - static_cast<double> (click)) / sampleRate;
        EXPECT_NEAR (measured * 1000.0, reported * 1000.0, 5.0) << "click at " << click << " (ms)";
        ++clicksHeard;
    }

    EXPECT_GE (clicksHeard, 4);
}

INSTANTIATE_TEST_SUITE_P (Speeds, StretchLatency, testing::Values (0.5, 0.75, 1.5));

} // namespace
} // namespace quorvin::test
