#include "analysis/PitchHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

namespace quorvin
{
namespace
{
struct WindowCase
{
    bool isBass;
    double sampleRate;
    int samples;
};

class AnalysisWindowLength : public testing::TestWithParam<WindowCase> {};

TEST_P (AnalysisWindowLength, LastsAsLongAsFortyNinetySixSamplesAt48kHz)
{
    EXPECT_EQ (minimumAnalysisSamples (GetParam().isBass, GetParam().sampleRate), GetParam().samples);
}

INSTANTIATE_TEST_SUITE_P (Cases, AnalysisWindowLength, testing::Values (
    WindowCase { false, 44100.0, 4096 },
    WindowCase { false, 48000.0, 4096 },
    WindowCase { false, 88200.0, 7526 },
    WindowCase { false, 96000.0, 8192 },
    WindowCase { false, 192000.0, 16384 },
    WindowCase { true, 0.0, 4096 },
    WindowCase { true, -48000.0, 4096 },
    WindowCase { true, std::numeric_limits<double>::quiet_NaN(), 4096 },
    WindowCase { true, 44100.0, 4096 },
    WindowCase { true, 48000.0, 4096 },
    WindowCase { true, 61440.0, 5243 },
    WindowCase { true, 96000.0, 8192 },
    WindowCase { true, 192000.0, 16384 },
    WindowCase { true, 1.0e300, std::numeric_limits<int>::max() }));

struct MidiCase
{
    double frequencyHz;
    double midi;
};

class FrequencyToMidi : public testing::TestWithParam<MidiCase> {};

TEST_P (FrequencyToMidi, CountsSemitonesFromA440)
{
    EXPECT_NEAR (frequencyToMidi (GetParam().frequencyHz), GetParam().midi, 1.0e-3);
}

INSTANTIATE_TEST_SUITE_P (Cases, FrequencyToMidi, testing::Values (
    MidiCase { 440.0, 69.0 },
    MidiCase { 82.4069, 40.0 },
    MidiCase { 30.0, 22.506 },
    MidiCase { 880.0, 81.0 },
    MidiCase { 0.0, 0.0 },
    MidiCase { -5.0, 0.0 },
    MidiCase { std::numeric_limits<double>::quiet_NaN(), 0.0 },
    MidiCase { std::numeric_limits<double>::infinity(), 0.0 }));

TEST (FrequencyToMidi, A440IsExactlySixtyNine)
{
    EXPECT_EQ (frequencyToMidi (440.0), 69.0);
}

struct IntervalCase
{
    double frequencyHz;
    double referenceHz;
    double cents;
};

class CentsBetween : public testing::TestWithParam<IntervalCase> {};

TEST_P (CentsBetween, MeasuresTheIntervalFromTheReference)
{
    EXPECT_NEAR (centsBetween (GetParam().frequencyHz, GetParam().referenceHz), GetParam().cents, 1.0e-9);
}

INSTANTIATE_TEST_SUITE_P (Cases, CentsBetween, testing::Values (
    IntervalCase { 880.0, 440.0, 1200.0 },
    IntervalCase { 110.0, 440.0, -2400.0 },
    IntervalCase { 261.6255653005986, 261.6255653005986, 0.0 },
    IntervalCase { 440.0 * 1.0057929410678534, 440.0, 10.0 },
    IntervalCase { 41.2034446141087, 82.4068892282175, -1200.0 }));

// A pitch that was not found (0 Hz) must not pass for any interval, least of all for unison.
TEST (CentsBetween, IsNotFiniteWithoutTwoPositiveFrequencies)
{
    for (const auto [frequency, reference] : { std::pair { 0.0, 440.0 }, std::pair { 440.0, 0.0 }, std::pair { -440.0, 440.0 } })
        EXPECT_FALSE (std::isfinite (centsBetween (frequency, reference))) << frequency << " against " << reference;
}

struct NameCase
{
    double midi;
    const char* name;
};

class MidiToName : public testing::TestWithParam<NameCase> {};

TEST_P (MidiToName, NamesNearestNoteWithOctave)
{
    EXPECT_EQ (midiToName (GetParam().midi), juce::String (GetParam().name));
}

INSTANTIATE_TEST_SUITE_P (Cases, MidiToName, testing::Values (
    NameCase { 69.0, "A4" },
    NameCase { 60.0, "C4" },
    NameCase { 60.5, "C#4" },
    NameCase { 59.5, "C4" },
    NameCase { 69.49, "A4" },
    NameCase { 0.0, "C-1" },
    NameCase { -0.5, "B-2" },
    NameCase { -13.0, "B-3" },
    NameCase { 127.0, "G9" },
    NameCase { 40.0, "E2" },
    NameCase { 28.0, "E1" },
    NameCase { 51.0, "D#3" },
    NameCase { std::numeric_limits<double>::quiet_NaN(), "" },
    NameCase { -std::numeric_limits<double>::infinity(), "" }));
} // namespace
} // namespace quorvin
