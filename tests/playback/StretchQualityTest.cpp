#include "playback/StretchAudioSource.h"
#include "playback/StretchTestSources.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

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

struct Stretched
{
    juce::AudioBuffer<float> output;
    double reportedLatencySeconds = 0.0;
};

/** `seconds` of output of a fresh stretcher playing `signal` at `speed`, `semitones` higher, and
    the latency it reports after them. */
Stretched stretched (GeneratorSource::Signal signal, double speed, double seconds, double semitones = 0.0)
{
    GeneratorSource source (std::move (signal));
    StretchAudioSource stretch (source);
    stretch.prepareToPlay (blockSize, sampleRate);
    stretch.setRatio (speed);
    stretch.setPitch (semitones);
    auto output = play (stretch, seconds);
    return { std::move (output), stretch.latencySeconds() };
}

class StretchPitch : public testing::TestWithParam<double> {};

TEST_P (StretchPitch, KeepsA440HzToneAt440Hz)
{
    const auto output = stretched (sine (440.0, sampleRate), GetParam(), 1.5).output;
    constexpr int analysed = 4096;
    const auto* tail = output.getReadPointer (0, output.getNumSamples() - analysed);

    EXPECT_NEAR (dominantFrequency (tail, analysed, sampleRate), 440.0, 1.0);
}

INSTANTIATE_TEST_SUITE_P (Speeds, StretchPitch, testing::Values (0.5, 1.5, 2.0));

class StretchLowRegister : public testing::TestWithParam<double> {};

// A low E on a bass (41.2 Hz) with its first harmonics at 1/k of its level: a stretcher that
// resolves low notes poorly lets neighbouring partials cancel or leak, and their balance shifts
// by several dB.
void expectBalancedBassNote (double speed, double semitones)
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

    const auto output = stretched (bassNote, speed, 1.5, semitones).output;
    constexpr int analysed = 32768;
    const auto* tail = output.getReadPointer (0, output.getNumSamples() - analysed);
    const auto played = lowE * std::exp2 (semitones / 12.0);
    const auto fundamental = amplitudeAt (tail, analysed, played, sampleRate);

    for (int k = 2; k <= numHarmonics; ++k)
        EXPECT_NEAR (juce::Decibels::gainToDecibels (amplitudeAt (tail, analysed, k * played, sampleRate) * k / fundamental), 0.0, 1.0)
            << "harmonic " << k << " (dB against its share of the fundamental)";
}

TEST_P (StretchLowRegister, KeepsTheHarmonicsOfALowBassNoteInBalance)
{
    expectBalancedBassNote (GetParam(), 0.0);
}

INSTANTIATE_TEST_SUITE_P (Speeds, StretchLowRegister, testing::Values (0.5, 1.5, 2.0));

struct KeyCase
{
    double speed;
    double semitones;
};

std::string keyCaseName (const testing::TestParamInfo<KeyCase>& info)
{
    const auto name = "Speed" + std::to_string (static_cast<int> (info.param.speed * 100)) + "Semitones"
                    + (info.param.semitones < 0 ? "Minus" : "Plus") + std::to_string (static_cast<int> (std::abs (info.param.semitones)));
    return name;
}

const auto keyCases = testing::Values (KeyCase { 1.0, -5.0 }, KeyCase { 1.0, 5.0 }, KeyCase { 0.75, -5.0 },
                                       KeyCase { 0.75, 5.0 }, KeyCase { 1.5, -5.0 }, KeyCase { 1.5, 5.0 });

class KeyChangeLowRegister : public testing::TestWithParam<KeyCase> {};

TEST_P (KeyChangeLowRegister, KeepsTheHarmonicsOfALowBassNoteInBalance)
{
    expectBalancedBassNote (GetParam().speed, GetParam().semitones);
}

INSTANTIATE_TEST_SUITE_P (Keys, KeyChangeLowRegister, keyCases, keyCaseName);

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

/** How a click every quarter second of the track comes out: each click's delay against the
    track (its energy centroid) and its spread (the energy-weighted standard deviation around the
    centroid), both in ms of track time, and the energy of the faintest click. */
struct ClickResponse
{
    double reportedMs = 0.0;
    std::vector<double> delaysMs;
    std::vector<double> spreadsMs;
    double faintestEnergy = std::numeric_limits<double>::infinity();
};

ClickResponse clickResponse (double speed, double semitones)
{
    constexpr juce::int64 clickPeriod = 12000;
    const auto clicks = [] (int, juce::int64 position) { return position % clickPeriod == clickPeriod / 2 ? 1.0f : 0.0f; };
    const auto [output, reportedLatencySeconds] = stretched (clicks, speed, 3.0, semitones);
    ClickResponse response;
    response.reportedMs = reportedLatencySeconds * 1000.0;
    const auto* left = output.getReadPointer (0);
    const auto window = static_cast<int> (0.05 * sampleRate);

    // While output sample q plays, the track is at q * speed.
    for (auto click = clickPeriod / 2;; click += clickPeriod)
    {
        const auto expected = static_cast<int> ((click + response.reportedMs * sampleRate / 1000.0) / speed);
        if (expected + window >= output.getNumSamples())
            break;

        double weighted = 0.0, squared = 0.0, energy = 0.0;
        for (int q = std::max (expected - window, 0); q < expected + window; ++q)
        {
            const auto e = static_cast<double> (left[q]) * left[q];
            weighted += q * e;
            squared += static_cast<double> (q) * q * e;
            energy += e;
        }

        response.faintestEnergy = std::min (response.faintestEnergy, energy);
        if (energy <= 0.0)
            continue;

        const auto centroid = weighted / energy;
        const auto toTrackMs = speed * 1000.0 / sampleRate;
        response.delaysMs.push_back ((centroid * speed - static_cast<double> (click)) * 1000.0 / sampleRate);
        response.spreadsMs.push_back (std::sqrt (std::max (squared / energy - centroid * centroid, 0.0)) * toTrackMs);
    }

    return response;
}

class StretchLatency : public testing::TestWithParam<double> {};

// The stretcher smears a click over a few milliseconds: its energy centroid marks where it is
// heard, and every click is heard.
TEST_P (StretchLatency, MatchesTheDelayOfAClickThroughTheStretcher)
{
    const auto response = clickResponse (GetParam(), 0.0);
    ASSERT_GT (response.reportedMs, 0.0);
    ASSERT_GE (response.delaysMs.size(), 4u);
    EXPECT_GT (response.faintestEnergy, 0.01) << "a click was not heard";

    for (const auto delay : response.delaysMs)
        EXPECT_NEAR (delay, response.reportedMs, 5.0);
}

INSTANTIATE_TEST_SUITE_P (Speeds, StretchLatency, testing::Values (0.5, 0.75, 1.5));

double median (std::vector<double> values)
{
    std::sort (values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

class KeyChangeTransients : public testing::TestWithParam<KeyCase> {};

// A key change keeps clicks where the reported latency says, and smears them no more than the
// same speed without it (at speed 1 that is the smear of speeds just off 1).
TEST_P (KeyChangeTransients, LandWhereTheLatencySaysAndSmearNoMoreThanAtTheSameSpeed)
{
    const auto speed = GetParam().speed;
    const auto keyed = clickResponse (speed, GetParam().semitones);
    const auto plain = clickResponse (speed == 1.0 ? 1.01 : speed, 0.0);

    // A raise stretches the engine's own latency error along with its input latency: 6 ms, where
    // speed alone holds 5.
    ASSERT_GE (keyed.delaysMs.size(), 4u);
    for (const auto delay : keyed.delaysMs)
        EXPECT_NEAR (delay, keyed.reportedMs, 6.0);

    EXPECT_LE (median (keyed.spreadsMs), median (plain.spreadsMs) * 1.1 + 0.5)
        << "without the key change: " << median (plain.spreadsMs) << " ms";
}

INSTANTIATE_TEST_SUITE_P (Keys, KeyChangeTransients, keyCases, keyCaseName);

} // namespace
} // namespace quorvin::test
