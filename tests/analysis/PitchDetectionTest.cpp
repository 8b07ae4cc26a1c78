#include "analysis/NoteAnalyzer.h"
#include "analysis/PitchHelpers.h"
#include "support/CaseNames.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace quorvin
{
namespace
{
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

AnalysisResult analyzePitch (const std::vector<float>& samples, double sampleRate)
{
    return NoteAnalyzer().analyze (samples, sampleRate, {}, {}, 50.0, 0.6);
}

/** Reproducible white noise, uniform in -amplitude..amplitude. */
std::vector<float> makeNoise (int length, float amplitude)
{
    std::vector<float> samples (static_cast<size_t> (length));
    uint32_t state = 12345u;
    for (auto& sample : samples)
    {
        state = state * 1664525u + 1013904223u;
        sample = amplitude * (static_cast<float> (state >> 8) / 8388608.0f - 1.0f);
    }
    return samples;
}

TEST (PitchDetection, FindsA110HertzSineWithFullConfidence)
{
    const auto result = analyzePitch (test::makeSine (110.0, 48000.0, 4096, 0.5f), 48000.0);

    EXPECT_NEAR (result.frequency, 110.0, 0.05);
    EXPECT_GT (result.confidence, 0.99);
    EXPECT_NEAR (result.rms, 0.5 / std::sqrt (2.0), 0.01);
    EXPECT_FALSE (result.underBuffered);
    EXPECT_TRUE (result.chords.empty());
}

struct SineCase
{
    double frequencyHz;
    double sampleRate;
    int windowLength;
};

class SinePitch : public testing::TestWithParam<SineCase> {};

TEST_P (SinePitch, IsFoundWithinTwoCents)
{
    const auto& c = GetParam();
    const auto result = analyzePitch (test::makeSine (c.frequencyHz, c.sampleRate, c.windowLength, 0.3f, 0.7), c.sampleRate);

    EXPECT_NEAR (centsBetween (result.frequency, c.frequencyHz), 0.0, 2.0);
    EXPECT_GT (result.confidence, 0.95);
}

INSTANTIATE_TEST_SUITE_P (Cases, SinePitch, testing::Values (
    SineCase { 41.2034, 48000.0, 4096 },   // bass low E
    SineCase { 82.4069, 48000.0, 4096 },   // guitar low E
    SineCase { 329.628, 48000.0, 4096 },
    SineCase { 1318.51, 48000.0, 4096 },   // guitar high E, 24th fret
    SineCase { 196.0, 44100.0, 4096 },
    SineCase { 30.8677, 96000.0, 6400 },   // five-string bass low B
    SineCase { 32.0, 192000.0, 12800 }));

TEST (PitchDetection, PitchesBelowThirtyHertzAreNotReported)
{
    // 25 Hz repeats after 1920 samples, inside the 2048 lags of the window, and is found there.
    const auto result = analyzePitch (test::makeSine (25.0, 48000.0, 4096, 0.5f), 48000.0);

    EXPECT_EQ (result.frequency, 0.0);
    EXPECT_EQ (result.confidence, 0.0);
    EXPECT_GT (result.rms, 0.3);
}

TEST (PitchDetection, NoiseFallsBackToTheDeepestDipWithLowConfidence)
{
    const auto result = analyzePitch (makeNoise (4096, 0.5f), 48000.0);

    EXPECT_GT (result.frequency, 0.0);
    EXPECT_GT (result.confidence, 0.0);
    EXPECT_LE (result.confidence, 0.85);
}

TEST (PitchDetection, ClippedSineKeepsItsPitch)
{
    auto samples = test::makeSine (110.0, 48000.0, 4096, 4.0f);
    for (auto& sample : samples)
        sample = std::clamp (sample, -1.0f, 1.0f);

    EXPECT_NEAR (analyzePitch (samples, 48000.0).frequency, 110.0, 0.5);
}

TEST (PitchDetection, DipAtTheLastLagIsRefinedHalfASampleFurther)
{
    // Period 3 in an 8-sample window: d′ is 1, 1.18, 0 at lags 1..3, so lag 3 (the last) is
    // taken without a downhill walk; with c = b the parabola puts the minimum at 3.5.
    const auto result = analyzePitch ({ 1.0f, 0.0f, -1.0f, 1.0f, 0.0f, -1.0f, 1.0f, 0.0f }, 48000.0);

    EXPECT_NEAR (result.frequency, 48000.0 / 3.5, 1.0e-6);
    EXPECT_EQ (result.confidence, 1.0);
}

struct BufferingCase
{
    int windowLength;
    double sampleRate;
    bool underBuffered;
};

class UnderBuffered : public testing::TestWithParam<BufferingCase> {};

TEST_P (UnderBuffered, WhenHalfTheWindowIsShorterThanOnePeriodOfThirtyHertz)
{
    const auto& c = GetParam();
    EXPECT_EQ (analyzePitch (std::vector<float> (static_cast<size_t> (c.windowLength)), c.sampleRate).underBuffered, c.underBuffered);
}

INSTANTIATE_TEST_SUITE_P (Cases, UnderBuffered, testing::Values (
    BufferingCase { 4096, 48000.0, false },
    BufferingCase { 4096, 96000.0, true },
    BufferingCase { 6400, 96000.0, false },
    BufferingCase { 12800, 192000.0, false },
    BufferingCase { 5, 48000.0, true },
    BufferingCase { 5, 0.0, false },
    BufferingCase { 4096, nan, false }));

struct UnusableCase
{
    const char* name;
    std::vector<float> samples;
    double sampleRate;
    double rms;
};

class UnusableWindow : public testing::TestWithParam<UnusableCase> {};

TEST_P (UnusableWindow, GivesNoPitchAndNoNonFiniteValues)
{
    const auto& c = GetParam();
    const auto result = analyzePitch (c.samples, c.sampleRate);

    EXPECT_EQ (result.frequency, 0.0);
    EXPECT_EQ (result.confidence, 0.0);
    EXPECT_NEAR (result.rms, c.rms, 0.01 * c.rms);
}

std::vector<float> sineWith (float value, size_t index)
{
    auto samples = test::makeSine (110.0, 48000.0, 4096, 0.5f);
    samples[index] = value;
    return samples;
}

INSTANTIATE_TEST_SUITE_P (Cases, UnusableWindow, testing::Values (
    UnusableCase { "Empty", {}, 48000.0, 0.0 },
    UnusableCase { "FiveSamples", test::makeSine (110.0, 48000.0, 5, 0.5f, 1.0), 48000.0, 0.0 },
    UnusableCase { "Silence", std::vector<float> (4096), 48000.0, 0.0 },
    UnusableCase { "BelowTheLevelGate", test::makeSine (110.0, 48000.0, 4096, 0.004f), 48000.0, 0.004 / std::sqrt (2.0) },
    UnusableCase { "DirectCurrent", std::vector<float> (4096, 0.5f), 48000.0, 0.5 },
    UnusableCase { "HoldsNaN", sineWith (std::numeric_limits<float>::quiet_NaN(), 100), 48000.0, 0.0 },
    UnusableCase { "HoldsInfinity", sineWith (-std::numeric_limits<float>::infinity(), 4095), 48000.0, 0.0 },
    UnusableCase { "RateZero", test::makeSine (110.0, 48000.0, 4096, 0.5f), 0.0, 0.0 },
    UnusableCase { "RateNegative", test::makeSine (110.0, 48000.0, 4096, 0.5f), -48000.0, 0.0 },
    UnusableCase { "RateNaN", test::makeSine (110.0, 48000.0, 4096, 0.5f), nan, 0.0 },
    UnusableCase { "RateInfinite", test::makeSine (110.0, 48000.0, 4096, 0.5f), infinity, 0.5 / std::sqrt (2.0) }),
    test::CaseName());
} // namespace
} // namespace quorvin
