#include "analysis/PartialFit.h"
#include "analysis/PitchHelpers.h"
#include "support/CaseNames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace quorvin
{
namespace
{
/** A partial whose level changes by `changeDb` across the window and whose pitch swings by
    `vibratoCents` at `vibratoHz`. */
struct Partial
{
    double hz;
    double amplitude;
    double changeDb = 0.0;
    double vibratoHz = 0.0;
    double vibratoCents = 0.0;
};

/** The window the analysis takes at `sampleRate`, holding `partials`. */
std::vector<float> windowOf (const std::vector<Partial>& partials, double sampleRate)
{
    const auto length = minimumAnalysisSamples (false, sampleRate);
    std::vector<float> window (static_cast<size_t> (length));
    for (const auto& partial : partials)
    {
        double phase = 0.3;
        for (int i = 0; i < length; ++i)
        {
            const auto seconds = i / sampleRate;
            const auto hz = partial.hz * std::exp2 (partial.vibratoCents / 1200.0 * std::sin (2.0 * M_PI * partial.vibratoHz * seconds));
            const auto level = partial.amplitude * std::pow (10.0, partial.changeDb / 20.0 * i / length);
            phase += 2.0 * M_PI * hz / sampleRate;
            window[static_cast<size_t> (i)] += static_cast<float> (level * std::sin (phase));
        }
    }
    return window;
}

/** The fit of a partial looked for within 50 cents of `targetHz` beside one near `louderHz`. */
std::optional<PartialBesideLouder> fitNear (const std::vector<Partial>& partials, double sampleRate, double louderHz, double targetHz)
{
    SpectrumMaker maker;
    const auto& spectrum = maker.compute (windowOf (partials, sampleRate), sampleRate);
    const auto halfWidthHz = targetHz * (std::exp2 (50.0 / 1200.0) - 1.0);
    return fitPartialBesideLouder (spectrum, louderHz, targetHz - halfWidthHz, targetHz + halfWidthHz);
}

constexpr double rates[] = { 44100.0, 48000.0, 96000.0 };

struct WeakPartialCase
{
    const char* name;
    Partial louder;
    Partial weak;
};

class WeakPartialBesideLouder : public testing::TestWithParam<WeakPartialCase> {};

TEST_P (WeakPartialBesideLouder, IsFoundAtItsFrequencyAndLevel)
{
    const auto& c = GetParam();
    for (const auto rate : rates)
    {
        SCOPED_TRACE (rate);
        const auto fit = fitNear ({ c.louder, c.weak }, rate, c.louder.hz, c.weak.hz);

        ASSERT_TRUE (fit.has_value());
        EXPECT_NEAR (fit->hz, c.weak.hz, 0.5);
        EXPECT_NEAR (fit->level / fit->louderLevel, c.weak.amplitude / c.louder.amplitude, 0.1 * c.weak.amplitude / c.louder.amplitude);
        EXPECT_LT (fit->residualShare, 0.05);
        EXPECT_FALSE (fit->atEndOfSearch);
    }
}

// B2 under D3 in G, A3 under B3 in B7, G3's octave over B2's third harmonic in Em, 10 to 20 dB down.
INSTANTIATE_TEST_SUITE_P (Cases, WeakPartialBesideLouder, testing::Values (
    WeakPartialCase { "TenDecibelsDown23HertzBelow", { 146.83, 0.5 }, { 123.47, 0.158 } },
    WeakPartialCase { "TwentyDecibelsDown23HertzBelow", { 146.83, 0.5 }, { 123.47, 0.05 } },
    WeakPartialCase { "FifteenDecibelsDown27HertzBelow", { 246.94, 0.5 }, { 220.0, 0.089 } },
    WeakPartialCase { "TwelveDecibelsDown22HertzAboveBothDecaying", { 370.41, 0.5, -3.0 }, { 392.0, 0.125, -3.0 } }),
    test::CaseName());

struct SinglePartialCase
{
    const char* name;
    std::vector<Partial> partials;
    double louderHz;
    double targetHz;
};

class SingleChangingPartial : public testing::TestWithParam<SinglePartialCase> {};

TEST_P (SingleChangingPartial, GrowsNoWeakPartialBesideIt)
{
    // A phantom must stay under a tenth of the louder level and explain little of what the
    // louder partial alone leaves.
    const auto& c = GetParam();
    for (const auto rate : rates)
    {
        SCOPED_TRACE (rate);
        const auto fit = fitNear (c.partials, rate, c.louderHz, c.targetHz);

        ASSERT_TRUE (fit.has_value());
        EXPECT_LT (fit->level, 0.07 * fit->louderLevel);
        EXPECT_GT (fit->residualShare, 0.4);
    }
}

INSTANTIATE_TEST_SUITE_P (Cases, SingleChangingPartial, testing::Values (
    SinglePartialCase { "Steady", { { 146.83, 0.5 } }, 146.83, 123.47 },
    SinglePartialCase { "Decaying20Decibels", { { 146.83, 0.5, -20.0 } }, 146.83, 123.47 },
    SinglePartialCase { "Rising6Decibels", { { 146.83, 0.5, 6.0 } }, 146.83, 123.47 },
    SinglePartialCase { "LouderFrequencyTwoHertzOff", { { 148.83, 0.5 } }, 146.83, 123.47 },
    SinglePartialCase { "Vibrato40Cents", { { 246.94, 0.5, 0.0, 6.0, 40.0 } }, 246.94, 220.0 },
    SinglePartialCase { "BeatingAt4Hertz", { { 246.94, 0.5 }, { 250.9, 0.4 } }, 248.0, 220.0 }),
    test::CaseName());

struct BetweenLouderCase
{
    const char* name;
    double weakAmplitude;
    double changeDb;
    double weakHz = 392.0;
};

class WeakPartialBetweenLouder : public testing::TestWithParam<BetweenLouderCase> {};

TEST_P (WeakPartialBetweenLouder, IsFoundOnlyWhenItSounds)
{
    // G3's octave in Em, 21 Hz over B2's third harmonic and 20 Hz under E2's fifth, whose lobes
    // both cover it; all three decay alike.
    const auto& c = GetParam();
    for (const auto rate : rates)
    {
        SCOPED_TRACE (rate);
        SpectrumMaker maker;
        const auto& spectrum = maker.compute (windowOf ({ { 370.41, 0.5, c.changeDb }, { 412.03, 0.4, c.changeDb }, { c.weakHz, c.weakAmplitude, c.changeDb } }, rate), rate);
        const auto halfWidthHz = 392.0 * (std::exp2 (50.0 / 1200.0) - 1.0);
        const auto fit = fitPartialBetweenLouder (spectrum, 370.41, 412.03, 392.0 - halfWidthHz, 392.0 + halfWidthHz);

        ASSERT_TRUE (fit.has_value());
        if (c.weakAmplitude > 0.0)
        {
            EXPECT_NEAR (fit->hz, c.weakHz, 0.5);
            EXPECT_NEAR (fit->level / fit->louderLevel, c.weakAmplitude / 0.4, 0.1 * c.weakAmplitude / 0.4);
            EXPECT_LT (fit->residualShare, 0.05);
            EXPECT_FALSE (fit->atEndOfSearch);
        }
        else
        {
            // A phantom, from the decay the louder partials' slopes do not take up, stays far
            // under the tenth of the maximum a match needs.
            EXPECT_LT (fit->level, 0.03 * fit->louderLevel);
        }
    }
}

INSTANTIATE_TEST_SUITE_P (Cases, WeakPartialBetweenLouder, testing::Values (
    BetweenLouderCase { "TenDecibelsDown", 0.126, 0.0 },
    BetweenLouderCase { "SixteenDecibelsDownAllDecaying", 0.063, -6.0 },
    // Just beyond 0.7 of the lobe's half-width (16.4 Hz) from the lower louder partial.
    BetweenLouderCase { "TenDecibelsDown17HertzAboveTheLowerOne", 0.126, 0.0, 387.1 },
    BetweenLouderCase { "Silent", 0.0, 0.0 },
    BetweenLouderCase { "SilentBesideDecayingPartials", 0.0, -6.0 }),
    test::CaseName());

TEST (PartialFit, NeedsRoomBetweenTheLouderPartials)
{
    SpectrumMaker maker;
    const auto& spectrum = maker.compute (windowOf ({ { 370.41, 0.5 }, { 412.03, 0.4 } }, 48000.0), 48000.0);

    // 0.7 of the main lobe's half-width (16.4 Hz) from each leaves 386.8..395.6 Hz where a weak
    // partial can be told from them.
    EXPECT_TRUE (fitPartialBetweenLouder (spectrum, 370.41, 412.03, 380.0, 404.0).has_value());
    EXPECT_FALSE (fitPartialBetweenLouder (spectrum, 370.41, 400.0, 380.0, 404.0).has_value());
    EXPECT_FALSE (fitPartialBetweenLouder (Spectrum {}, 370.41, 412.03, 380.0, 404.0).has_value());
}

TEST (PartialFit, NeedsRoomBesideTheLouderPartialAndAWholeSpectrum)
{
    SpectrumMaker maker;
    const auto& spectrum = maker.compute (windowOf ({ { 146.83, 0.5 } }, 48000.0), 48000.0);

    // Nearer than 0.7 of the main lobe's half-width (23.4 Hz) nothing is searched.
    EXPECT_FALSE (fitPartialBesideLouder (spectrum, 146.83, 132.0, 140.0).has_value());
    EXPECT_TRUE (fitPartialBesideLouder (spectrum, 146.83, 120.0, 140.0).has_value());
    EXPECT_FALSE (fitPartialBesideLouder (spectrum, 146.83, 150.0, 160.0).has_value());
    EXPECT_FALSE (fitPartialBesideLouder (spectrum, 5.0, 20.0, 30.0).has_value());
    EXPECT_FALSE (fitPartialBesideLouder (Spectrum {}, 146.83, 120.0, 125.0).has_value());
    EXPECT_NEAR (mainLobeHalfWidthHz (spectrum), 2.0 * 48000.0 / 4095.0, 1.0e-9);
}

} // namespace
} // namespace quorvin
