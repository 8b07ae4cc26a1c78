#include "monitor/CabinetImpulseResponse.h"
#include "support/CaseNames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

namespace quorvin
{
namespace
{
const char* const cabinets[] = { "guitar-open", "guitar-closed", "guitar-lead", "bass-modern", "bass-vintage" };

double decibels (double gain)
{
    return 20.0 * std::log10 (gain);
}

TEST (CabinetImpulseResponse, EveryCabinetPeaksAtPointEightFiveAtEveryRate)
{
    for (const auto* cabinet : cabinets)
    {
        for (const auto sampleRate : { 22050.0, 44100.0, 48000.0, 96000.0, 192000.0 })
        {
            const auto response = makeCabinetImpulseResponse (cabinet, sampleRate);
            ASSERT_EQ (response.getNumChannels(), 1);
            ASSERT_EQ (response.getNumSamples(), 2048);
            EXPECT_NEAR (response.getMagnitude (0, 0, 2048), 0.85f, 1.0e-6f) << cabinet << " at " << sampleRate << " Hz";
        }
    }
}

struct CurvePoint
{
    const char* name;
    const char* cabinet;
    double frequency;
    double expectedDb;
};

class CabinetCurve : public testing::TestWithParam<CurvePoint> {};

TEST_P (CabinetCurve, MatchesTheDesignedLevel)
{
    EXPECT_NEAR (decibels (cabinetMagnitude (GetParam().cabinet, GetParam().frequency)), GetParam().expectedDb, 1.0e-3);
}

INSTANTIATE_TEST_SUITE_P (Points, CabinetCurve, testing::Values (
    CurvePoint { "GuitarOpenLowCut", "guitar-open", 50, -7.8844 },
    CurvePoint { "GuitarOpenPresence", "guitar-open", 3000, 17.4505 },
    CurvePoint { "GuitarOpenTop", "guitar-open", 8000, -2.0605 },
    CurvePoint { "GuitarClosedBody", "guitar-closed", 100, 2.0799 },
    CurvePoint { "GuitarClosedTop", "guitar-closed", 8000, -5.7822 },
    CurvePoint { "GuitarLeadMids", "guitar-lead", 1000, 2.4070 },
    CurvePoint { "GuitarLeadTop", "guitar-lead", 8000, -9.5843 },
    CurvePoint { "BassModernLows", "bass-modern", 50, 2.9366 },
    CurvePoint { "BassModernTop", "bass-modern", 8000, -6.5230 },
    CurvePoint { "BassVintageUpperMids", "bass-vintage", 3000, -4.1191 },
    CurvePoint { "BassVintageTop", "bass-vintage", 8000, -25.5640 },
    CurvePoint { "UnknownNameGetsBassVintage", "guitar-custom", 8000, -25.5640 },
    CurvePoint { "EmptyNameGetsBassVintage", "", 3000, -4.1191 },
    CurvePoint { "BelowOneHertzIsEvaluatedAtOneHertz", "guitar-open", 0.0, decibels (cabinetMagnitude ("guitar-open", 1.0)) }),
    test::CaseName());

TEST (CabinetImpulseResponse, MinimumPhaseResponseHasTheDesignedMagnitudeAtEveryBin)
{
    constexpr int size = 4096;
    std::vector<std::complex<double>> twiddles (size);
    for (int i = 0; i < size; ++i)
        twiddles[static_cast<size_t> (i)] = std::polar (1.0, -2.0 * M_PI * i / size);

    for (const auto* cabinet : cabinets)
    {
        for (const auto sampleRate : { 44100.0, 48000.0 })
        {
            const auto sequence = minimumPhaseCabinetResponse (cabinet, sampleRate);
            ASSERT_EQ (sequence.size(), static_cast<size_t> (size));

            double worstDb = 0.0;
            for (int k = 0; k <= size / 2; ++k)
            {
                std::complex<double> bin;
                for (int n = 0; n < size; ++n)
                    bin += sequence[static_cast<size_t> (n)] * twiddles[static_cast<size_t> ((n * k) % size)];

                const auto designed = std::max (cabinetMagnitude (cabinet, k * sampleRate / size), 1.0e-5);
                worstDb = std::max (worstDb, std::abs (decibels (std::abs (bin)) - decibels (designed)));
            }
            EXPECT_LT (worstDb, 1.0e-6) << cabinet << " at " << sampleRate << " Hz";

            // Minimum phase means causal: under 1 % of the energy in the second half (left there by
            // cepstral aliasing), where a zero-phase response with the same magnitude puts half.
            double total = 0.0, wrapped = 0.0;
            for (int n = 0; n < size; ++n)
            {
                const auto energy = sequence[static_cast<size_t> (n)] * sequence[static_cast<size_t> (n)];
                total += energy;
                if (n >= size / 2)
                    wrapped += energy;
            }
            EXPECT_LT (wrapped / total, 0.01) << cabinet << " at " << sampleRate << " Hz";
        }
    }
}

struct ReflectionCase
{
    const char* name;
    const char* cabinet;
    double sampleRate;
    std::vector<std::pair<int, double>> reflections; // delay in samples, gain
};

class CabinetReflections : public testing::TestWithParam<ReflectionCase> {};

// Before the fade, the response is the scaled direct sound plus a delayed, scaled copy of it
// for every reflection; a delay off by one sample would leave an error of the size of the
// reflection.
TEST_P (CabinetReflections, AreDelayedCopiesOfTheDirectSound)
{
    const auto& c = GetParam();
    const auto sequence = minimumPhaseCabinetResponse (c.cabinet, c.sampleRate);
    std::vector<double> direct (2048);
    for (size_t n = 0; n < direct.size(); ++n)
        direct[n] = static_cast<float> (sequence[n]);

    const auto response = makeCabinetImpulseResponse (c.cabinet, c.sampleRate);
    const auto* h = response.getReadPointer (0);
    const auto scale = h[0] / direct[0];

    double worst = 0.0;
    for (int n = 0; n < 1741; ++n)
    {
        auto expected = direct[static_cast<size_t> (n)];
        for (const auto& [delay, gain] : c.reflections)
            if (n >= delay)
                expected += gain * direct[static_cast<size_t> (n - delay)];

        worst = std::max (worst, std::abs (h[n] - scale * expected));
    }
    EXPECT_LT (worst, 2.0e-6);
}

const std::vector<std::pair<int, double>> guitarAt48k { { 28, -0.026 }, { 55, 0.020 }, { 113, -0.012 }, { 202, 0.008 } };
const std::vector<std::pair<int, double>> bassAt48k { { 35, 0.020 }, { 77, -0.015 }, { 163, 0.009 } };

INSTANTIATE_TEST_SUITE_P (Cases, CabinetReflections, testing::Values (
    ReflectionCase { "GuitarOpenAt48k", "guitar-open", 48000, guitarAt48k },
    ReflectionCase { "GuitarLeadAt48k", "guitar-lead", 48000, guitarAt48k },
    ReflectionCase { "GuitarClosedAt44k1", "guitar-closed", 44100, { { 26, -0.026 }, { 51, 0.020 }, { 104, -0.012 }, { 185, 0.008 } } },
    ReflectionCase { "BassModernAt48k", "bass-modern", 48000, bassAt48k },
    ReflectionCase { "BassVintageAt44k1", "bass-vintage", 44100, { { 32, 0.020 }, { 71, -0.015 }, { 150, 0.009 } } },
    ReflectionCase { "UnlistedNameGetsBassReflections", "cabinet", 48000, bassAt48k },
    ReflectionCase { "UnlistedGuitarNameGetsGuitarReflections", "guitar-custom", 48000, guitarAt48k },
    ReflectionCase { "LastGuitarReflectionBeyondTheResponseAt500k", "guitar-open", 500000, { { 290, -0.026 }, { 575, 0.020 }, { 1175, -0.012 } } }),
    test::CaseName());

TEST (CabinetImpulseResponse, TailFadesToNearSilence)
{
    const auto response = makeCabinetImpulseResponse ("guitar-open", 48000);
    const auto* h = response.getReadPointer (0);
    EXPECT_LT (std::abs (h[2047]), 1.0e-5f);
    EXPECT_LT (response.getMagnitude (0, 2000, 48), 0.85f * 1.0e-3f);
}
} // namespace
} // namespace quorvin
