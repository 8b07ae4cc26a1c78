#include "analysis/NoteAnalyzer.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace quorvin
{
namespace
{
struct SizeCase
{
    double sampleRate;
    int windowLength;
    size_t bins;
    double binWidthHz;
};

class SpectrumSize : public testing::TestWithParam<SizeCase> {};

TEST_P (SpectrumSize, KeepsBinsWithinThreeHertzAndTheWholeWindow)
{
    const auto& c = GetParam();
    const auto spectrum = NoteAnalyzer().createSpectrum (test::makeSine (220.0, c.sampleRate, c.windowLength, 0.5f), c.sampleRate);

    EXPECT_EQ (spectrum->magnitudes.size(), c.bins);
    EXPECT_NEAR (spectrum->binWidthHz, c.binWidthHz, 1.0e-4);
    EXPECT_EQ (spectrum->values.size(), c.bins);
    EXPECT_EQ (spectrum->windowLength, static_cast<size_t> (c.windowLength));
}

INSTANTIATE_TEST_SUITE_P (Cases, SpectrumSize, testing::Values (
    SizeCase { 44100.0, 4096, 8193, 2.6917 },
    SizeCase { 48000.0, 4096, 8193, 2.9297 },
    SizeCase { 88200.0, 5880, 16385, 2.6917 },  // bass window, zero-padded
    SizeCase { 96000.0, 4096, 16385, 2.9297 },
    SizeCase { 96000.0, 6400, 16385, 2.9297 },
    SizeCase { 192000.0, 12800, 32769, 2.9297 },
    SizeCase { 44100.0, 32768, 16385, 1.3458 },  // the window outgrows the rate term
    SizeCase { 48000.0, 0, 8193, 2.9297 },
    SizeCase { 0.0, 4096, 2049, 0.0 }));         // no rate term: the window alone

class ShortWindow : public testing::TestWithParam<int> {};

TEST_P (ShortWindow, IsWeightedEntirelyByZero)
{
    const auto spectrum = NoteAnalyzer().createSpectrum (std::vector<float> (static_cast<size_t> (GetParam()), 0.8f), 48000.0);

    EXPECT_EQ (spectrum->magnitudes.size(), 8193u);
    EXPECT_EQ (spectrum->totalEnergy, 0.0);
    EXPECT_EQ (spectrum->maxMagnitude, 0.0);
    EXPECT_EQ (*std::max_element (spectrum->magnitudes.begin(), spectrum->magnitudes.end()), 0.0f);
}

INSTANTIATE_TEST_SUITE_P (Lengths, ShortWindow, testing::Values (0, 1, 2));

TEST (Spectrum, SymmetricHannKeepsOnlyTheMiddleOfThreeSamples)
{
    // Weights 0, 1, 0 leave a single impulse, whose spectrum is flat at magnitude 1.
    const auto spectrum = NoteAnalyzer().createSpectrum ({ 1.0f, 1.0f, 1.0f }, 48000.0);

    for (auto magnitude : spectrum->magnitudes)
        ASSERT_NEAR (magnitude, 1.0f, 1.0e-6f);
    EXPECT_NEAR (spectrum->totalEnergy, static_cast<double> (spectrum->magnitudes.size()), 1.0e-3);
    EXPECT_NEAR (spectrum->maxMagnitude, 1.0, 1.0e-6);
}

struct PeakCase
{
    double sampleRate;
    int windowLength;
    int bin;
};

class SpectrumPeak : public testing::TestWithParam<PeakCase> {};

TEST_P (SpectrumPeak, SineOnABinPeaksThereInTheUnnormalisedScale)
{
    const auto& c = GetParam();
    constexpr float amplitude = 0.5f;
    const auto spectrum = NoteAnalyzer().createSpectrum ({}, c.sampleRate);
    const auto frequency = c.bin * spectrum->binWidthHz;
    const auto window = test::makeSine (frequency, c.sampleRate, c.windowLength, amplitude);
    const auto sineSpectrum = NoteAnalyzer().createSpectrum (window, c.sampleRate);

    const auto& magnitudes = sineSpectrum->magnitudes;
    const auto peak = std::max_element (magnitudes.begin(), magnitudes.end()) - magnitudes.begin();
    EXPECT_EQ (peak, c.bin);

    // The complex values behind the magnitudes, phases from the first sample: a sine starting
    // there at phase 0 is -i times its magnitude on its bin.
    const auto& values = sineSpectrum->values;
    for (size_t k = 0; k < magnitudes.size(); ++k)
        ASSERT_EQ (std::abs (values[k]), magnitudes[k]);
    const auto onBin = values[static_cast<size_t> (c.bin)];
    EXPECT_NEAR (onBin.real(), 0.0, 1.0e-2 * std::abs (onBin));
    EXPECT_LT (onBin.imag(), 0.0);

    // A sine of amplitude A under a Hann window summing to (L - 1) / 2 peaks at A (L - 1) / 4.
    EXPECT_NEAR (sineSpectrum->maxMagnitude, amplitude * (c.windowLength - 1) / 4.0, 1.0e-3 * sineSpectrum->maxMagnitude);

    // Half the transform's Parseval sum: energy is not normalised either.
    double windowedEnergy = 0.0;
    for (int i = 0; i < c.windowLength; ++i)
    {
        const auto weighted = 0.5 * (1.0 - std::cos (2.0 * M_PI * i / (c.windowLength - 1))) * window[static_cast<size_t> (i)];
        windowedEnergy += weighted * weighted;
    }
    const auto transformSize = 2.0 * static_cast<double> (magnitudes.size() - 1);
    EXPECT_NEAR (sineSpectrum->totalEnergy, transformSize * windowedEnergy / 2.0, 1.0e-3 * sineSpectrum->totalEnergy);
}

INSTANTIATE_TEST_SUITE_P (Cases, SpectrumPeak, testing::Values (
    PeakCase { 48000.0, 4096, 38 },     // 111.3 Hz
    PeakCase { 48000.0, 4096, 1500 },   // 4.39 kHz
    PeakCase { 44100.0, 4096, 307 },
    PeakCase { 96000.0, 6400, 14 }));   // 41 Hz bass
} // namespace
} // namespace quorvin
