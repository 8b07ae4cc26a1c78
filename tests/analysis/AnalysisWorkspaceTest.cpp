/*
 * Checks that analysis objects can be kept between windows: work left from earlier calls must
 * neither cost new allocations nor alter a result. Both tests build a synthetic note for the
 * case's rate and length. One warms a detector and a spectrum maker, then counts allocations on a
 * repeat; the other compares a much-used analyzer with a fresh one.
 */
#include "analysis/NoteAnalyzer.h"
#include "support/AllocationCounter.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

namespace quorvin
{
namespace
{
struct WindowCase
{
    double sampleRate;
    int windowLength;
};

/** A note with a few harmonics, so the difference function has dips at several lags. */
std::vector<float> noteWithHarmonics (const WindowCase& c)
{
    // The second sine is the octave, so the sum still repeats at 82.41 Hz: about 582 samples at 48
    // kHz, or seven periods in 4096.
    auto samples = test::makeSine (82.41, c.sampleRate, c.windowLength, 0.4f);
    const auto second = test::makeSine (164.82, c.sampleRate, c.windowLength, 0.2f);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] += second[i];
    return samples;
}

class AnalysisWorkspace : public testing::TestWithParam<WindowCase> {};

TEST_P (AnalysisWorkspace, APassAfterTheFirstAtASizeAllocatesNothing)
{
    const auto window = noteWithHarmonics (GetParam());
    const auto rate = GetParam().sampleRate;

    PitchDetector detector;
    SpectrumMaker spectra;
    const auto first = detector.detect (window, rate);
    spectra.compute (window, rate);

    // Starts after the warm-up pass, whose allocations are expected.
    const test::AllocationCounter counter;
    const auto again = detector.detect (window, rate);
    // Bound by reference, because copying the magnitudes would itself allocate.
    const auto& spectrum = spectra.compute (window, rate);

    EXPECT_EQ (counter.count(), 0u);
    EXPECT_EQ (again.frequency, first.frequency);
    // Without this, two passes that both found no pitch would compare equal.
    EXPECT_GT (again.frequency, 0.0);
    EXPECT_FALSE (spectrum.magnitudes.empty());
}

TEST_P (AnalysisWorkspace, KeptWorkOfOtherSizesLeavesResultsUnchanged)
{
    const auto window = noteWithHarmonics (GetParam());
    const auto rate = GetParam().sampleRate;
    const std::vector<ChordJob> jobs { { "E", { ChordJobNote { 0, 0.0 } } } };

    const auto fresh = NoteAnalyzer().analyze (window, rate, {}, jobs, 50.0, 0.6);

    const NoteAnalyzer reused;
    // One window shorter than every case, then one as long as the longest, so leftovers of both
    // kinds precede the 4096 and 6400 cases.
    reused.analyze (noteWithHarmonics ({ 44100.0, 3000 }), 44100.0, {}, jobs, 50.0, 0.6);
    reused.analyze (noteWithHarmonics ({ 192000.0, 12800 }), 192000.0, {}, jobs, 50.0, 0.6);
    const auto later = reused.analyze (window, rate, {}, jobs, 50.0, 0.6);

    // Exact comparison, since a tolerance could hide small traces of earlier windows.
    EXPECT_EQ (later.frequency, fresh.frequency);
    EXPECT_EQ (later.confidence, fresh.confidence);
    ASSERT_EQ (later.chords.size(), 1u);
    EXPECT_EQ (later.chords[0].results[0].bandEnergy, fresh.chords[0].results[0].bandEnergy);
    EXPECT_EQ (later.chords[0].results[0].centsError, fresh.chords[0].results[0].centsError);
}

INSTANTIATE_TEST_SUITE_P (Cases, AnalysisWorkspace, testing::Values (
    WindowCase { 48000.0, 4096 },     // guitar: 4096-point correlation, 16384-point spectrum
    WindowCase { 96000.0, 6400 },     // bass: a length that is no power of two, 32768-point spectrum
    WindowCase { 192000.0, 12800 })); // bass at the highest rate, 65536-point spectrum

} // namespace
} // namespace quorvin
