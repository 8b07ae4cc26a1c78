#include "analysis/NoteAnalyzer.h"
#include "support/CaseNames.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

namespace quorvin
{
namespace
{
constexpr double sampleRate = 48000.0;
constexpr int windowLength = 4096;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

/** A sum of sines, each given as (frequency in Hz, amplitude). */
std::vector<float> makeTone (const std::vector<std::pair<double, float>>& partials, int length = windowLength)
{
    std::vector<float> tone (static_cast<size_t> (length));
    for (const auto& [frequency, amplitude] : partials)
    {
        const auto partial = test::makeSine (frequency, sampleRate, length, amplitude);
        for (size_t i = 0; i < tone.size(); ++i)
            tone[i] += partial[i];
    }
    return tone;
}

/** A played A2 (110 Hz) with its second to fourth harmonics. */
const std::vector<float>& a2WithHarmonics()
{
    static const auto tone = makeTone ({ { 110.0, 0.4f }, { 220.0, 0.2f }, { 330.0, 0.13f }, { 440.0, 0.1f } });
    return tone;
}

ChordJobNote noteAt (int stringIndex, double fret)
{
    ChordJobNote note;
    note.stringIndex = stringIndex;
    note.fret = fret;
    return note;
}

template <typename Change>
ChordJobNote noteAt (int stringIndex, double fret, Change change)
{
    auto note = noteAt (stringIndex, fret);
    change (note);
    return note;
}

NoteResult scoreOne (const std::vector<float>& window, const ChordJobNote& note, const PitchContext& context = {}, double toleranceCents = 50.0)
{
    const auto result = NoteAnalyzer().analyze (window, sampleRate, context, { ChordJob { "job", { note } } }, toleranceCents, 0.6);
    EXPECT_EQ (result.chords.size(), 1u);
    EXPECT_EQ (result.chords.front().results.size(), 1u);
    return result.chords.front().results.front();
}

struct NoteCase
{
    const char* name;
    ChordJobNote note;
    bool hit;
    double presence;
    std::optional<double> centsError;
};

class ScoringOfA2 : public testing::TestWithParam<NoteCase> {};

TEST_P (ScoringOfA2, MatchesHarmonicsAgainstTheExpectedPitch)
{
    const auto& c = GetParam();
    const auto result = scoreOne (a2WithHarmonics(), c.note);

    EXPECT_EQ (result.stringIndex, c.note.stringIndex);
    EXPECT_EQ (result.fret, c.note.fret);
    EXPECT_EQ (result.hit, c.hit);
    EXPECT_NEAR (result.presence, c.presence, 0.01);
    ASSERT_EQ (result.centsError.has_value(), c.centsError.has_value());
    ASSERT_EQ (result.centsDiff.has_value(), c.centsError.has_value());
    if (c.centsError)
    {
        EXPECT_NEAR (*result.centsError, *c.centsError, 1.0);
        EXPECT_NEAR (*result.centsDiff, std::abs (*c.centsError), 1.0);
    }
}

// Harmonics 1 to 4 of 5 matching make a presence of (1 + 1/2 + 1/3 + 1/4) / 2.283 = 0.912.
INSTANTIATE_TEST_SUITE_P (Cases, ScoringOfA2, testing::Values (
    NoteCase { "OpenFifthString", noteAt (1, 0.0), true, 0.912, 0.0 },
    NoteCase { "SamePitchOnLowestString", noteAt (0, 5.0), true, 0.912, 0.0 },
    NoteCase { "OnlyThirdHarmonicOfD3Matches", noteAt (2, 0.0), false, 0.146, -1.95 },
    NoteCase { "ThirtyCentsFlat", noteAt (1, 0.3), true, 0.912, -30.0 },
    NoteCase { "EightyCentsFlatIsOutOfTolerance", noteAt (1, 0.8), false, 0.0, std::nullopt },
    NoteCase { "BendWidensTolerance", noteAt (1, 0.8, [] (auto& n) { n.bend = 0.5; }), true, 0.912, -80.0 },
    NoteCase { "SlideWidensTolerance", noteAt (1, 0.8, [] (auto& n) { n.slideTo = 0.0; }), true, 0.912, -80.0 },
    NoteCase { "MutedNeedsAllEnergyInItsBand", noteAt (1, 0.3, [] (auto& n) { n.muted = true; }), false, 0.0, std::nullopt },
    NoteCase { "NaturalHarmonicSkipsPitch", noteAt (1, 7.0, [] (auto& n) { n.harmonic = true; }), true, 0.0, std::nullopt },
    NoteCase { "PinchedHarmonicSkipsPitch", noteAt (1, 12.0, [] (auto& n) { n.pinchHarmonic = true; n.bend = 1.0; }), true, 0.0, std::nullopt },
    NoteCase { "AboveNinetyFivePercentOfNyquist", noteAt (5, 76.0), false, 0.0, std::nullopt }),
    test::CaseName());

TEST (ChordScoring, BandEnergyIsTheStringsShareOfTheWindow)
{
    // The A string's band (99 Hz up to the fifth harmonic of A4) holds all of the tone; the high
    // E's (297 Hz to 7.3 kHz) misses the fundamental and octave of A2.
    EXPECT_GT (scoreOne (a2WithHarmonics(), noteAt (1, 0.0)).bandEnergy, 0.99);

    const auto highString = scoreOne (a2WithHarmonics(), noteAt (5, 0.0)).bandEnergy;
    const auto expected = (0.13 * 0.13 + 0.1 * 0.1) / (0.4 * 0.4 + 0.2 * 0.2 + 0.13 * 0.13 + 0.1 * 0.1);
    EXPECT_NEAR (highString, expected, 0.01);
}

TEST (ChordScoring, LegatoNotesPassWithHalfTheBandEnergy)
{
    // E5 (string 5, fret 12) with its octave carries 2 % of the window's energy, between the
    // thresholds of 1.5 % for hammer-ons and pull-offs and 3 % otherwise.
    const auto window = makeTone ({ { 110.0, 0.7f }, { 220.0, 0.7f }, { 659.255, 0.1f }, { 1318.51, 0.1f } });

    const auto plain = scoreOne (window, noteAt (5, 12.0));
    EXPECT_NEAR (plain.bandEnergy, 0.02, 0.002);
    EXPECT_FALSE (plain.hit);
    EXPECT_EQ (plain.presence, 0.0);

    EXPECT_TRUE (scoreOne (window, noteAt (5, 12.0, [] (auto& n) { n.hammerOn = true; })).hit);
    EXPECT_TRUE (scoreOne (window, noteAt (5, 12.0, [] (auto& n) { n.pullOff = true; })).hit);
}

struct OvertoneCase
{
    const char* name;
    std::vector<std::pair<double, float>> partials;
    bool hit;
};

class NoteWithoutItsFundamental : public testing::TestWithParam<OvertoneCase> {};

TEST_P (NoteWithoutItsFundamental, CountsOnlyByOvertonesNoOtherNoteExplains)
{
    // E4 (string 4, fret 5, 329.63 Hz) never sounds its fundamental here; its octave lies on the
    // third harmonic of A3 and its third harmonic on the fourth of B3.
    const auto result = scoreOne (makeTone (GetParam().partials), noteAt (4, 5.0));

    EXPECT_EQ (result.hit, GetParam().hit);
    EXPECT_GT (result.presence, 0.35);
}

const std::vector<std::pair<double, float>> a3Partials { { 220.0, 0.3f }, { 440.0, 0.15f }, { 660.0, 0.1f }, { 880.0, 0.08f }, { 1100.0, 0.06f } };
const std::vector<std::pair<double, float>> b3Partials { { 246.94, 0.3f }, { 493.88, 0.15f }, { 740.82, 0.1f }, { 987.77, 0.08f }, { 1234.71, 0.06f } };
const std::vector<std::pair<double, float>> e4Overtones { { 659.26, 0.15f }, { 988.88, 0.1f }, { 1318.51, 0.08f }, { 1648.14, 0.06f } };

std::vector<std::pair<double, float>> together (std::vector<std::pair<double, float>> first, const std::vector<std::pair<double, float>>& second)
{
    first.insert (first.end(), second.begin(), second.end());
    return first;
}

INSTANTIATE_TEST_SUITE_P (Cases, NoteWithoutItsFundamental, testing::Values (
    OvertoneCase { "AloneByItsOctaveAndThirdHarmonic", e4Overtones, true },
    OvertoneCase { "AFifthAboveASoundingNote", together (a3Partials, e4Overtones), true },
    OvertoneCase { "SilentAFifthAboveOneNoteAndAFourthAboveAnother", together (a3Partials, b3Partials), false }),
    test::CaseName());

/** The first `count` harmonics of `fundamental`, falling as 1/k from `amplitude`. */
std::vector<std::pair<double, float>> harmonicSeries (double fundamental, float amplitude, int count = 5)
{
    std::vector<std::pair<double, float>> partials;
    for (int k = 1; k <= count; ++k)
        partials.emplace_back (k * fundamental, amplitude / static_cast<float> (k));
    return partials;
}

struct QuietNoteCase
{
    const char* name;
    std::vector<std::pair<double, float>> partials;
    bool hit;
};

class QuietTopString : public testing::TestWithParam<QuietNoteCase> {};

TEST_P (QuietTopString, CountsByACleanFundamentalWithAnOvertoneOfItsOwn)
{
    // F4 (string 5, fret 1) sounds far under the strongest partial; its octave (F5) is a clear
    // peak, so without its fundamental it would show too little.
    const auto result = NoteAnalyzer().analyze (makeTone (GetParam().partials), sampleRate, {},
                                                { ChordJob { "Dm", { noteAt (2, 0.0), noteAt (5, 1.0) } } }, 50.0, 0.6);

    EXPECT_EQ (result.chords[0].results[1].hit, GetParam().hit);
}

const std::vector<std::pair<double, float>> d3Partials { { 146.83, 0.4f }, { 293.66, 0.2f }, { 440.5, 0.13f }, { 587.33, 0.1f } };
const std::vector<std::pair<double, float>> loudPartialsAboveF4 { { 880.0, 0.4f }, { 1320.0, 0.2f }, { 1760.0, 0.13f } };

INSTANTIATE_TEST_SUITE_P (Cases, QuietTopString, testing::Values (
    QuietNoteCase { "FivePercentOfTheMaximumUnderLouderStrings", together (d3Partials, { { 349.23, 0.02f }, { 698.46, 0.05f } }), true },
    QuietNoteCase { "TwoPercentOfTheMaximum", together (d3Partials, { { 349.23, 0.008f }, { 698.46, 0.05f } }), false },
    QuietNoteCase { "WithoutAnOvertoneOfItsOwn", together (d3Partials, { { 349.23, 0.02f } }), false },
    QuietNoteCase { "NothingLouderBelowIt", together (loudPartialsAboveF4, { { 349.23, 0.02f }, { 698.46, 0.05f } }), false },
    QuietNoteCase { "OctaveAsQuietAsItself", together (d3Partials, { { 349.23, 0.02f }, { 698.46, 0.02f } }), true },
    QuietNoteCase { "OnlyAQuietFifthHarmonic", { { 146.83, 0.4f }, { 1174.66, 0.1f }, { 349.23, 0.02f }, { 1746.15, 0.02f } }, false },
    // F4's third harmonic (C6) lies 31 cents above D3's seventh: in tune it is F4's own.
    QuietNoteCase { "ThirdHarmonicInTuneBesideAnotherNotesSeventh", together (d3Partials, { { 349.23, 0.02f }, { 1046.5, 0.05f } }), true },
    QuietNoteCase { "ThirdHarmonicOnAnotherNotesSeventh", together (d3Partials, { { 349.23, 0.02f }, { 7.0 * 146.83, 0.05f } }), false }),
    test::CaseName());

struct LobeCase
{
    const char* name;
    float b2Amplitude;
    bool hit;
};

class NoteInALouderPartialsLobe : public testing::TestWithParam<LobeCase> {};

TEST_P (NoteInALouderPartialsLobe, CountsAtTheLevelAPeakMustReach)
{
    // B2 (string 1, fret 2) lies 23.4 Hz under D3, where D3's main lobe covers it: it has no peak
    // of its own, only a shoulder on D3's flank.
    const auto partials = together (d3Partials, { { 123.47, GetParam().b2Amplitude } });
    const auto result = NoteAnalyzer().analyze (makeTone (partials), sampleRate, {}, { ChordJob { "G", { noteAt (2, 0.0), noteAt (1, 2.0) } } }, 50.0, 0.6);

    EXPECT_TRUE (result.chords[0].results[0].hit);
    EXPECT_EQ (result.chords[0].results[1].hit, GetParam().hit);
}

INSTANTIATE_TEST_SUITE_P (Cases, NoteInALouderPartialsLobe, testing::Values (
    LobeCase { "TwelveDecibelsUnderIt", 0.1f, true },
    LobeCase { "EighteenDecibelsUnderIt", 0.05f, true },
    LobeCase { "UnderATenthOfTheMaximum", 0.03f, false },
    LobeCase { "Silent", 0.0f, false }),
    test::CaseName());

struct OctaveBetweenCase
{
    const char* name;
    float octaveAmplitude;
    bool hit;
};

class NoteBetweenTwoLouderPartials : public testing::TestWithParam<OctaveBetweenCase> {};

TEST_P (NoteBetweenTwoLouderPartials, CountsAtTheLevelAPeakMustReach)
{
    // G3 in Em without its fundamental: its octave lies 21.6 Hz over B2's third harmonic and 20 Hz
    // under E2's fifth, whose main lobes both cover it; its third and fourth harmonics ring.
    const std::vector<std::pair<double, float>> e2AndB2 { { 82.41, 0.3f }, { 164.81, 0.3f }, { 247.22, 0.3f }, { 329.63, 0.4f }, { 412.03, 0.4f },
                                                          { 123.47, 0.3f }, { 370.41, 0.4f } };
    const auto partials = together (e2AndB2, { { 392.0, GetParam().octaveAmplitude }, { 588.0, 0.15f }, { 784.0, 0.12f } });
    const auto result = NoteAnalyzer().analyze (makeTone (partials), sampleRate, {}, { ChordJob { "Em", { noteAt (0, 0.0), noteAt (1, 2.0), noteAt (3, 0.0) } } }, 50.0, 0.6);

    EXPECT_EQ (result.chords[0].results[2].hit, GetParam().hit);
}

INSTANTIATE_TEST_SUITE_P (Cases, NoteBetweenTwoLouderPartials, testing::Values (
    OctaveBetweenCase { "OctaveTenDecibelsUnderThem", 0.126f, true },
    OctaveBetweenCase { "OctaveSixteenDecibelsUnderThem", 0.063f, true },
    OctaveBetweenCase { "OctaveUnderATenthOfTheMaximum", 0.03f, false },
    OctaveBetweenCase { "OctaveSilent", 0.0f, false }),
    test::CaseName());

struct HiddenSeriesCase
{
    const char* name;
    std::vector<std::pair<double, float>> partials;
    bool hit;
};

class NoteInALouderPartialsLobeOnAHiddenString : public testing::TestWithParam<HiddenSeriesCase> {};

TEST_P (NoteInALouderPartialsLobeOnAHiddenString, CountsOnlyOffThatStringsSeries)
{
    // F#4 (string 4, fret 7) lies 21.6 Hz under G4, where B2's third harmonic (370.4 Hz) rings
    // when B2 sounds with its octave B3 a clear peak and its fundamental hidden. D3 rings below,
    // so the detected pitch is no neighbour of F#4.
    const auto result = NoteAnalyzer().analyze (makeTone (GetParam().partials), sampleRate, {}, { ChordJob { "job", { noteAt (5, 3.0), noteAt (4, 7.0) } } }, 50.0, 0.6);

    EXPECT_EQ (result.chords[0].results[1].hit, GetParam().hit);
}

INSTANTIATE_TEST_SUITE_P (Cases, NoteInALouderPartialsLobeOnAHiddenString, testing::Values (
    HiddenSeriesCase { "OwnFundamental", together (d3Partials, { { 392.0, 0.4f }, { 369.99, 0.08f } }), true },
    HiddenSeriesCase { "ThirdHarmonicOfTheStringUnderAClearOctave", together (d3Partials, { { 392.0, 0.4f }, { 370.41, 0.08f }, { 246.94, 0.2f } }), false }),
    test::CaseName());

struct NeighbourCase
{
    const char* name;
    double secondSeriesCents;
    int secondSeriesHarmonics;
    bool hit;
};

class NeighbourOfThePlayedNote : public testing::TestWithParam<NeighbourCase> {};

TEST_P (NeighbourOfThePlayedNote, CountsOnlyByPeaksOfItsOwn)
{
    // E4 is played (string 4, fret 5); a weaker series lies some cents above it: part of E4 whose
    // pitch wandered during the window, a lone partial a semitone up, or F4 (fret 6) sounding. A
    // long window parts the two fundamentals, as a short one parts the upper harmonics of real notes.
    const auto e4 = 329.628;
    const auto window = makeTone (together (harmonicSeries (e4, 0.4f), harmonicSeries (e4 * std::exp2 (GetParam().secondSeriesCents / 1200.0), 0.15f, GetParam().secondSeriesHarmonics)), 16384);

    const auto result = NoteAnalyzer().analyze (window, sampleRate, {}, { ChordJob { "E4", { noteAt (4, 5.0) } }, ChordJob { "F4", { noteAt (4, 6.0) } } }, 50.0, 0.6);

    ASSERT_NEAR (result.frequency, e4, 3.0);
    EXPECT_TRUE (result.chords[0].isHit);
    EXPECT_EQ (result.chords[1].isHit, GetParam().hit);
}

INSTANTIATE_TEST_SUITE_P (Cases, NeighbourOfThePlayedNote, testing::Values (
    NeighbourCase { "PlayedPitchWanderedSixtyCentsUp", 60.0, 5, false },
    NeighbourCase { "OnlyTheNextFretsFundamental", 100.0, 1, false },
    NeighbourCase { "NextFretSounds", 100.0, 5, true }),
    test::CaseName());

struct OvertoneOfPlayedCase
{
    const char* name;
    std::vector<ChordJobNote> notes;
    bool firstNoteHit;
};

class OvertoneOfThePlayedNote : public testing::TestWithParam<OvertoneOfPlayedCase> {};

TEST_P (OvertoneOfThePlayedNote, CountsInAChordButNotAlone)
{
    // E2 is played with ten harmonics: B3 (string 4, fret 0) lies on its third and sixth, G#4
    // (string 5, fret 4) on its fifth and tenth.
    const auto window = makeTone (harmonicSeries (82.407, 0.4f, 10));

    const auto result = NoteAnalyzer().analyze (window, sampleRate, {}, { ChordJob { "job", GetParam().notes } }, 50.0, 0.6);

    ASSERT_NEAR (result.frequency, 82.407, 1.0);
    ASSERT_GE (result.confidence, 0.8);
    EXPECT_EQ (result.chords[0].results[0].hit, GetParam().firstNoteHit);
}

INSTANTIATE_TEST_SUITE_P (Cases, OvertoneOfThePlayedNote, testing::Values (
    OvertoneOfPlayedCase { "PlayedNoteAlone", { noteAt (0, 0.0) }, true },
    OvertoneOfPlayedCase { "TwelfthAlone", { noteAt (4, 0.0) }, false },
    OvertoneOfPlayedCase { "MajorThirdTwoOctavesUpAlone", { noteAt (5, 4.0) }, false },
    OvertoneOfPlayedCase { "TwelfthInAChordWithoutThePlayedNote", { noteAt (4, 0.0), noteAt (3, 1.0) }, true }),
    [] (const auto& testCase) { return std::string (testCase.param.name); });

/** The first `count` harmonics of `fundamental` at `amplitude` / k, with only a trace of the
    fundamental itself, as a driven string sounds. */
std::vector<std::pair<double, float>> drivenSeries (double fundamental, float amplitude, int count)
{
    auto partials = harmonicSeries (fundamental, amplitude, count);
    partials.front().second = 0.005f;
    return partials;
}

class OctaveOnADrivenNotesThirdHarmonic : public testing::TestWithParam<OvertoneCase> {};

TEST_P (OctaveOnADrivenNotesThirdHarmonic, ExplainsTheNoteWhenItsThirdHarmonicIsAnotherNotesToo)
{
    // E4 (string 4, fret 5) is expected with A3 (string 3, fret 2), as over B7; E4 never sounds its
    // fundamental. A driven A3 shows only a trace of its fundamental while its octave and double
    // octave ring, and E4's octave lies on A3's third harmonic.
    const auto result = NoteAnalyzer().analyze (makeTone (GetParam().partials), sampleRate, {}, { ChordJob { "job", { noteAt (4, 5.0), noteAt (3, 2.0) } } }, 50.0, 0.6);

    EXPECT_EQ (result.chords[0].results[0].hit, GetParam().hit);
}

INSTANTIATE_TEST_SUITE_P (Cases, OctaveOnADrivenNotesThirdHarmonic, testing::Values (
    OvertoneCase { "ThirdHarmonicOfItsOwn", together (drivenSeries (220.0, 0.3f, 5), e4Overtones), true },
    OvertoneCase { "ThirdHarmonicOnB3", together (drivenSeries (220.0, 0.3f, 5), b3Partials), false }),
    test::CaseName());

class TwelfthOfADrivenString : public testing::TestWithParam<OvertoneCase> {};

TEST_P (TwelfthOfADrivenString, CountsOnlyWithAThirdHarmonicOfItsOwn)
{
    // F#4 (string 5, fret 2) is expected with B2 (string 1, fret 2), as over a strummed E: F#4 is
    // B2's third harmonic, and its octave and fifth harmonic lie on B2's series too.
    const auto result = NoteAnalyzer().analyze (makeTone (GetParam().partials), sampleRate, {}, { ChordJob { "job", { noteAt (1, 2.0), noteAt (5, 2.0) } } }, 50.0, 0.6);

    EXPECT_EQ (result.chords[0].results[1].hit, GetParam().hit);
}

const auto drivenB2 = drivenSeries (123.47, 0.3f, 8);
const std::vector<std::pair<double, float>> cleanB2 { { 123.47, 0.3f }, { 246.94, 0.3f }, { 370.41, 0.06f }, { 493.88, 0.3f }, { 617.35, 0.05f }, { 740.82, 0.05f } };

INSTANTIATE_TEST_SUITE_P (Cases, TwelfthOfADrivenString, testing::Values (
    OvertoneCase { "SilentOverTheString", drivenB2, false },
    // Louder than the string's third harmonic beside its octaves, or with a third harmonic of its own.
    OvertoneCase { "FundamentalAboveTheStringsSeriesShape", together (drivenB2, { { 369.99, 0.2f } }), true },
    OvertoneCase { "ThirdHarmonicOfItsOwn", together (drivenB2, { { 1109.98, 0.05f } }), true },
    // A driven F#3 below shows itself by its octave (F#4) and third harmonic: F#4 is its octave.
    OvertoneCase { "OctaveOfADrivenStringBelowIt", together (drivenB2, drivenSeries (185.0, 0.06f, 3)), true },
    // A clean B2 rings its third harmonic far under its fundamental, though its octaves ring as
    // loud: F#4 counts when it lifts that harmonic to more than a third of the fundamental.
    OvertoneCase { "SilentOverACleanString", cleanB2, false },
    OvertoneCase { "SoundingOverACleanString", together (cleanB2, { { 369.99, 0.1f } }), true }),
    test::CaseName());

struct SeventhCase
{
    const char* name;
    std::vector<std::pair<double, float>> partials;
    bool hit;
};

class PartialNearAnotherNotesSeventh : public testing::TestWithParam<SeventhCase> {};

TEST_P (PartialNearAnotherNotesSeventh, BelongsToThatNote)
{
    // F4 (string 5, fret 1, 349.23 Hz), expected in a chord with G3: its octave lies 31 cents
    // above the 7th harmonic of G2, its third harmonic 33 cents above that of D3. A long window
    // parts those from F4's own.
    const auto result = NoteAnalyzer().analyze (makeTone (GetParam().partials, 16384), sampleRate, {}, { ChordJob { "job", { noteAt (5, 1.0), noteAt (3, 0.0) } } }, 50.0, 0.6);

    EXPECT_EQ (result.chords[0].results[0].hit, GetParam().hit);
}

const auto drivenG2AndD3 = together (drivenSeries (98.0, 0.3f, 8), drivenSeries (146.83, 0.3f, 8));

INSTANTIATE_TEST_SUITE_P (Cases, PartialNearAnotherNotesSeventh, testing::Values (
    SeventhCase { "SilentOverADrivenFifthBelow", drivenG2AndD3, false },
    SeventhCase { "SoundingOverTheSameFifth", together (drivenG2AndD3, harmonicSeries (349.23, 0.2f)), true },
    SeventhCase { "ThirtyCentsFlatWithNoOtherNote", harmonicSeries (349.23 * std::exp2 (-30.0 / 1200.0), 0.2f), true }),
    test::CaseName());

class ThirdOfAMajorChord : public testing::TestWithParam<OvertoneCase> {};

TEST_P (ThirdOfAMajorChord, CountsOnlyWhenItsOwnPartialsSound)
{
    // G#3 (string 3, fret 1, 207.65 Hz) expected in an E chord over driven E2 and B2: its octave
    // lies 14 cents above E2's 5th harmonic, its third harmonic 16 cents above B2's.
    const auto result = NoteAnalyzer().analyze (makeTone (GetParam().partials), sampleRate, {},
                                                { ChordJob { "E", { noteAt (0, 0.0), noteAt (1, 2.0), noteAt (3, 1.0) } } }, 50.0, 0.6);

    EXPECT_EQ (result.chords[0].results[2].hit, GetParam().hit);
}

const auto drivenE2AndB2 = together (drivenSeries (82.41, 0.3f, 5), drivenSeries (123.47, 0.3f, 5));
// A louder E2 tuned 20 cents sharp puts its third harmonic beside B2's octave, and the peak the
// two make reads B2 14 cents sharp; B2's third harmonic lies on no partial of E2.
const auto sharpE2AndB2 = together (drivenSeries (82.41 * std::exp2 (20.0 / 1200.0), 0.5f, 5), drivenSeries (123.47, 0.3f, 5));
// B2's octave, shared with E2's third harmonic, only a faint peak beside its clear third harmonic.
const std::vector<std::pair<double, float>> e2AndB2WithFaintOctave { { 82.41, 0.005f }, { 164.82, 0.15f }, { 247.23, 0.005f }, { 329.64, 0.075f }, { 412.05, 0.06f },
                                                                     { 123.47, 0.005f }, { 246.94, 0.005f }, { 370.41, 0.1f }, { 493.88, 0.075f }, { 617.35, 0.06f } };

INSTANTIATE_TEST_SUITE_P (Cases, ThirdOfAMajorChord, testing::Values (
    OvertoneCase { "LeftOutOfTheStrum", drivenE2AndB2, false },
    OvertoneCase { "LeftOutUnderASharpRoot", sharpE2AndB2, false },
    OvertoneCase { "PlayedWithAFundamentalTooWeakToCount", together (drivenE2AndB2, { { 207.65, 0.012f }, { 415.3, 0.03f }, { 622.25, 0.02f } }), true },
    OvertoneCase { "PlayedWithoutAFundamental", together (drivenE2AndB2, { { 415.3, 0.15f }, { 622.25, 0.12f } }), true },
    OvertoneCase { "PlayedWithoutAFundamentalUnderASharpRoot", together (sharpE2AndB2, { { 415.3, 0.15f }, { 622.25, 0.12f } }), true },
    OvertoneCase { "LeftOutOverAFifthWithAFaintOctave", e2AndB2WithFaintOctave, false },
    OvertoneCase { "PlayedWithoutAFundamentalOverAFifthWithAFaintOctave", together (e2AndB2WithFaintOctave, { { 415.3, 0.15f }, { 622.25, 0.12f } }), true }),
    test::CaseName());

class ThirdOfAMajorChordOnBothOthersFifthHarmonics : public testing::TestWithParam<OvertoneCase> {};

TEST_P (ThirdOfAMajorChordOnBothOthersFifthHarmonics, CountsByAThirdHarmonicOnItsOwnPlace)
{
    // A3 (string 3, fret 2) expected in an F chord whose F2 and C3 ring with clear fundamentals:
    // A3's octave lies 14 cents above F2's 5th harmonic, its third harmonic 16 cents above C3's.
    const auto result = NoteAnalyzer().analyze (makeTone (GetParam().partials), sampleRate, {},
                                                { ChordJob { "F", { noteAt (0, 1.0), noteAt (1, 3.0), noteAt (3, 2.0) } } }, 50.0, 0.6);

    EXPECT_EQ (result.chords[0].results[2].hit, GetParam().hit);
}

const auto f2AndC3 = together (harmonicSeries (87.31, 0.3f, 5), harmonicSeries (130.81, 0.3f, 4));

INSTANTIATE_TEST_SUITE_P (Cases, ThirdOfAMajorChordOnBothOthersFifthHarmonics, testing::Values (
    OvertoneCase { "PlayedWithoutAFundamental", together (f2AndC3, { { 659.26, 0.1f } }), true },
    OvertoneCase { "LeftOutOfTheStrum", together (f2AndC3, { { 654.06, 0.1f } }), false }),
    test::CaseName());

struct FaintFundamentalCase
{
    const char* name;
    float octaveAmplitude;
    float twelfthAmplitude;
    bool hit;
};

class FaintFundamentalOfADrivenString : public testing::TestWithParam<FaintFundamentalCase> {};

TEST_P (FaintFundamentalOfADrivenString, CountsWithAClearThirdHarmonicOfItsOwn)
{
    // A3 (string 3, fret 2) beside a louder F#4 with no sound below it: its fundamental rings at
    // a twentieth of the maximum, its octave (when given) as faintly, its fourth harmonic clearly.
    const auto& c = GetParam();
    const auto partials = together ({ { 369.99, 0.3f }, { 739.99, 0.15f }, { 1109.98, 0.1f } },
                                    { { 220.0, 0.015f }, { 440.0, c.octaveAmplitude }, { 660.0, c.twelfthAmplitude }, { 880.0, 0.06f } });
    const auto result = NoteAnalyzer().analyze (makeTone (partials), sampleRate, {}, { ChordJob { "job", { noteAt (3, 2.0), noteAt (4, 7.0) } } }, 50.0, 0.6);

    EXPECT_EQ (result.chords[0].results[0].hit, c.hit);
}

INSTANTIATE_TEST_SUITE_P (Cases, FaintFundamentalOfADrivenString, testing::Values (
    FaintFundamentalCase { "WithAFaintOctaveAndAClearTwelfth", 0.015f, 0.1f, true },
    FaintFundamentalCase { "WithoutItsOctave", 0.0f, 0.1f, false },
    FaintFundamentalCase { "WithAFaintTwelfth", 0.015f, 0.015f, false }),
    test::CaseName());

struct LoneFundamentalCase
{
    const char* name;
    double cents;
    bool inAChord;
    bool hit;
};

class LoneFundamental : public testing::TestWithParam<LoneFundamentalCase> {};

TEST_P (LoneFundamental, CountsInAChordOnlyNearItsPlace)
{
    // A lone sine near C4 (string 4, fret 1), with no octave or third harmonic; the chord's other
    // note (E2) does not sound.
    const auto& c = GetParam();
    const auto window = test::makeSine (261.63 * std::exp2 (c.cents / 1200.0), sampleRate, windowLength, 0.3f);
    auto notes = std::vector<ChordJobNote> { noteAt (4, 1.0) };
    if (c.inAChord)
        notes.push_back (noteAt (0, 0.0));

    const auto result = NoteAnalyzer().analyze (window, sampleRate, {}, { ChordJob { "job", notes } }, 50.0, 0.6);

    EXPECT_EQ (result.chords[0].results[0].hit, c.hit);
}

INSTANTIATE_TEST_SUITE_P (Cases, LoneFundamental, testing::Values (
    LoneFundamentalCase { "TenCentsOffInAChord", 10.0, true, true },
    LoneFundamentalCase { "ThirtyCentsOffInAChord", 30.0, true, false },
    LoneFundamentalCase { "ThirtyCentsOffAlone", 30.0, false, true }),
    test::CaseName());

struct UnscorableCase
{
    const char* name;
    PitchContext context;
    ChordJobNote note;
    double toleranceCents;
};

class UnscorableNote : public testing::TestWithParam<UnscorableCase> {};

TEST_P (UnscorableNote, IsNotHitAndReportsNothingButFiniteValues)
{
    const auto& c = GetParam();
    const auto result = scoreOne (a2WithHarmonics(), c.note, c.context, c.toleranceCents);

    EXPECT_FALSE (result.hit);
    EXPECT_TRUE (std::isfinite (result.bandEnergy));
    EXPECT_EQ (result.presence, 0.0);
    EXPECT_FALSE (result.centsDiff.has_value());
    EXPECT_FALSE (result.centsError.has_value());
}

PitchContext bass (int strings)
{
    PitchContext context;
    context.isBass = true;
    context.stringCount = strings;
    return context;
}

PitchContext guitarWith (int capo, double centOffset, std::vector<int> tuning = {})
{
    PitchContext context;
    context.capo = capo;
    context.centOffset = centOffset;
    context.tuning = std::move (tuning);
    return context;
}

INSTANTIATE_TEST_SUITE_P (Cases, UnscorableNote, testing::Values (
    UnscorableCase { "StringNineOfSix", {}, noteAt (9, 0.0), 50.0 },
    UnscorableCase { "NegativeString", {}, noteAt (-1, 0.0), 50.0 },
    UnscorableCase { "SeventhStringOfSevenStringBass", bass (7), noteAt (6, 0.0), 50.0 },
    UnscorableCase { "EighthStringOfEightStringBass", bass (8), noteAt (7, 0.0), 50.0 },
    UnscorableCase { "NoStrings", bass (0), noteAt (0, 0.0), 50.0 },
    UnscorableCase { "NaNFret", {}, noteAt (1, nan), 50.0 },
    UnscorableCase { "NaNFretOfAHarmonic", {}, noteAt (1, nan, [] (auto& n) { n.harmonic = true; }), 50.0 },
    UnscorableCase { "InfiniteFret", {}, noteAt (1, infinity), 50.0 },
    UnscorableCase { "MinusInfiniteFret", {}, noteAt (1, -infinity), 50.0 },
    UnscorableCase { "NegativeFretFarBelow", {}, noteAt (1, -30.0), 50.0 },
    UnscorableCase { "NaNCentOffset", guitarWith (0, nan), noteAt (1, 0.0), 50.0 },
    UnscorableCase { "InfiniteCentOffset", guitarWith (0, -infinity), noteAt (1, 0.0), 50.0 },
    UnscorableCase { "HugeCapo", guitarWith (INT_MAX, 0.0), noteAt (1, 0.0), 50.0 },
    UnscorableCase { "HugeRetuning", guitarWith (1, 0.0, { INT_MAX, INT_MAX }), noteAt (1, 0.0), 50.0 },
    UnscorableCase { "NaNTolerance", {}, noteAt (1, 0.0), nan }),
    test::CaseName());

TEST (ChordScoring, HugeToleranceStillFindsTheNote)
{
    const auto result = scoreOne (a2WithHarmonics(), noteAt (1, 0.0), {}, 1.0e9);

    EXPECT_TRUE (result.hit);
    EXPECT_TRUE (std::isfinite (result.presence));
}

TEST (ChordScoring, SilenceHitsNothing)
{
    const auto result = NoteAnalyzer().analyze (std::vector<float> (windowLength), sampleRate, {},
                                                { ChordJob { "E", { noteAt (0, 0.0), noteAt (1, 2.0) } } }, 50.0, 0.6);

    ASSERT_EQ (result.chords.size(), 1u);
    EXPECT_EQ (result.chords[0].hitStrings, 0);
    EXPECT_FALSE (result.chords[0].isHit);
    for (const auto& note : result.chords[0].results)
    {
        EXPECT_FALSE (note.hit);
        EXPECT_EQ (note.bandEnergy, 0.0);
        EXPECT_EQ (note.presence, 0.0);
        EXPECT_FALSE (note.centsDiff.has_value());
    }
}

TEST (ChordScoring, WindowWithNaNHitsNothing)
{
    auto window = a2WithHarmonics();
    window[2000] = std::numeric_limits<float>::quiet_NaN();
    const auto note = scoreOne (window, noteAt (1, 0.0));

    EXPECT_FALSE (note.hit);
    EXPECT_EQ (note.bandEnergy, 0.0);
}

TEST (ChordScoring, ZeroSampleRateHitsNothing)
{
    const auto result = NoteAnalyzer().analyze (a2WithHarmonics(), 0.0, {}, { ChordJob { "A", { noteAt (1, 0.0) } } }, 50.0, 0.6);

    ASSERT_EQ (result.chords.size(), 1u);
    EXPECT_FALSE (result.chords[0].results[0].hit);
    EXPECT_EQ (result.chords[0].results[0].bandEnergy, 0.0);
}

TEST (ChordScoring, JobsAreReportedInOrderWithTheirKeys)
{
    const std::vector<ChordJob> jobs { { "A", { noteAt (1, 0.0) } }, { "empty", {} }, { "D", { noteAt (2, 0.0) } } };
    const auto result = NoteAnalyzer().analyze (a2WithHarmonics(), sampleRate, {}, jobs, 50.0, 0.6);

    ASSERT_EQ (result.chords.size(), 3u);
    EXPECT_EQ (result.chords[0].key, "A");
    EXPECT_TRUE (result.chords[0].isHit);
    EXPECT_EQ (result.chords[0].score, 1.0);

    EXPECT_EQ (result.chords[1].key, "empty");
    EXPECT_EQ (result.chords[1].noteCount, 0);
    EXPECT_EQ (result.chords[1].score, 0.0);
    EXPECT_FALSE (result.chords[1].isHit);
    EXPECT_TRUE (result.chords[1].results.empty());

    EXPECT_EQ (result.chords[2].key, "D");
    EXPECT_FALSE (result.chords[2].isHit);
}

struct HitRatioCase
{
    int hitNotes;
    int missedNotes;
    double chordHitRatio;
    bool isHit;
};

class ChordHitRatio : public testing::TestWithParam<HitRatioCase> {};

TEST_P (ChordHitRatio, DecidesWhetherTheChordCounts)
{
    const auto& c = GetParam();
    ChordJob job { "chord", {} };
    for (int i = 0; i < c.hitNotes; ++i)
        job.notes.push_back (noteAt (1, 0.0));
    for (int i = 0; i < c.missedNotes; ++i)
        job.notes.push_back (noteAt (9, 0.0));

    const auto result = NoteAnalyzer().analyze (a2WithHarmonics(), sampleRate, {}, { job }, 50.0, c.chordHitRatio);
    const auto& chord = result.chords.at (0);

    EXPECT_EQ (chord.hitStrings, c.hitNotes);
    EXPECT_EQ (chord.noteCount, c.hitNotes + c.missedNotes);
    EXPECT_DOUBLE_EQ (chord.score, static_cast<double> (c.hitNotes) / (c.hitNotes + c.missedNotes));
    EXPECT_EQ (chord.isHit, c.isHit);
}

INSTANTIATE_TEST_SUITE_P (Cases, ChordHitRatio, testing::Values (
    HitRatioCase { 1, 1, 0.6, false },
    HitRatioCase { 1, 1, 0.5, true },
    HitRatioCase { 3, 2, 0.6, true },
    HitRatioCase { 1, 4, 0.1, false },   // 0.2 is below the lowest ratio, 0.25
    HitRatioCase { 2, 0, 2.0, true },    // a ratio above 1 asks for every note, no more
    HitRatioCase { 2, 0, nan, false }));
} // namespace
} // namespace quorvin
