#include "analysis/ChordScoring.h"

#include "analysis/PartialFit.h"
#include "analysis/PitchHelpers.h"
#include "analysis/StandardTuning.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

namespace quorvin
{
namespace
{
constexpr double defaultBandThreshold = 0.03;
constexpr double legatoBandThreshold = 0.015;
constexpr double mutedBandThreshold = 1.0;
constexpr double silentEnergy = 1.0e-12;

constexpr double wideToleranceCents = 100.0;

constexpr double bandBelowOpenString = 0.9;
constexpr double bandAboveTopNote = 1.1;
constexpr double bandOctaves = 2.0;
constexpr size_t stringsWithKeptBandShare = 12;

constexpr int harmonicsExamined = 5;
constexpr double usableShareOfNyquist = 0.95;
constexpr double smallestHalfWidthInBins = 1.5;
constexpr double smallestPeakShareOfMaximum = 0.1;
constexpr double peakAboveFloor = 2.2;
constexpr double quietPeakShareOfMaximum = 0.03;
constexpr double quietPeakAboveFloor = 40.0;
constexpr int highestQuietOvertone = 4;
constexpr double lowestLouderSoundHz = 40.0;
constexpr double louderSoundBelowShare = 0.7;
constexpr double noiseFloorBias = 1.0e-12;
constexpr double flatPeakCurvature = 1.0e-12;
constexpr double louderPartialReachInHalfWidths = 1.3;
constexpr double fittedPartialResidualShare = 0.3;
constexpr double fittedPartialShareOfTolerance = 0.5;

constexpr int highestExplainingHarmonic = 7;
// The 5th and 7th harmonics lie 14 and 31 cents under the equal-tempered notes they name.
constexpr int untemperedExplainingHarmonics[] = { 5, 7 };
constexpr double ownPlaceNearerByCents = 10.0;
// The 7th and 11th harmonics lie a third and nearly a half of a semitone under equal-tempered notes.
constexpr int offGridHarmonics[] = { 7, 11 };
constexpr int offGridAnchorHarmonics = 2;
constexpr double leastMisfitBesideOffGrid = 15.0;
constexpr double offGridNearerByCents = 10.0;
constexpr double thirdHarmonicNearerFifthByCents = 5.0;
// A string's third harmonic rings at most 3 dB above the mean (in dB) of its octave and double
// octave, and on a clean string (a fundamental at least half as strong as its octave) more than
// 9 dB under its fundamental; a note sounding there too lifts it beyond.
constexpr double twelfthAboveSeriesShape = 1.41;
constexpr double twelfthShareOfFundamental = 0.35;
constexpr double cleanFundamentalShareOfOctave = 0.5;
constexpr int overtonesOfPlayedPitch[] = { 3, 5, 6, 7 };
constexpr double sameNoteCents = 50.0;

constexpr double confidentPitch = 0.8;
constexpr double farthestNeighbourCents = 250.0;
constexpr double flankOfPartialCents = 75.0;
constexpr int ownPeaksBesidePlayedPitch = 2;

constexpr double presenceToHit = 0.35;
constexpr double loneFundamentalShareOfTolerance = 0.5;
constexpr double lowestHitRatio = 0.25;

/** Scores notes against one spectrum. */
class NoteScorer
{
public:
    NoteScorer (const Spectrum& spectrumToRead, const PitchEstimate& pitch, const PitchContext& contextToUse, double pitchToleranceCents)
        : spectrum (spectrumToRead),
          magnitudes (spectrumToRead.magnitudes),
          binWidth (spectrumToRead.binWidthHz),
          lastBin (static_cast<double> (spectrumToRead.magnitudes.size()) - 1.0),
          context (contextToUse),
          tolerance (pitchToleranceCents),
          wideTolerance (std::fmax (wideToleranceCents, pitchToleranceCents)),
          playedHz (pitch.confidence >= confidentPitch && pitch.frequency > 0.0 ? pitch.frequency : 0.0)
    {
    }

    /** `aloneInJob`: the note is the only one its job expects. */
    NoteResult score (const ChordJobNote& note, bool aloneInJob) const
    {
        NoteResult result;
        result.stringIndex = note.stringIndex;
        result.fret = note.fret;

        const auto openString = openStringMidi (note.stringIndex);
        if (! openString)
            return result;

        const auto openMidi = *openString;
        const auto expectedHz = midiToFrequency (openMidi + note.fret);

        // Frets and cent offsets that are not finite numbers name no pitch to look for.
        if (! std::isfinite (expectedHz) || ! (expectedHz > 0.0))
            return result;

        const auto bandEnergy = keptEnergyShareOfString (note.stringIndex, openMidi);
        if (! bandEnergy)
            return result;

        result.bandEnergy = *bandEnergy;
        if (result.bandEnergy < bandThresholdOf (note))
            return result;

        const auto noteTolerance = toleranceOf (note);
        if (noteTolerance <= 0.0)
        {
            result.hit = true;
            return result;
        }

        matchHarmonics (expectedHz, noteTolerance, aloneInJob, result);
        // One string is expected, so a confidently detected lower pitch is what was played, and a
        // note on its overtones is not (a slapped string's component an octave below the played
        // note puts the fifth above on its third harmonic). In a chord another string may sound
        // the overtone's pitch, and the two cannot be told apart.
        if (result.hit && aloneInJob && isOvertoneOfPlayedPitch (expectedHz))
            result.hit = false;
        return result;
    }

private:
    enum class PeakLevel
    {
        clear,
        quietAllowed,
        faintAllowed
    };

    /** The pitch of an open string as tuned, with capo and cent offset; nothing for a string the
        instrument does not have. */
    std::optional<double> openStringMidi (int stringIndex) const noexcept
    {
        const auto openString = standardOpenString (context.isBass, context.stringCount, stringIndex);
        if (! openString)
            return std::nullopt;

        const auto index = static_cast<size_t> (stringIndex);
        const auto retuning = index < context.tuning.size() ? static_cast<double> (context.tuning[index]) : 0.0;
        return static_cast<double> (*openString) + retuning + static_cast<double> (context.capo) + context.centOffset / 100.0;
    }

    /** True when some string of the instrument reaches down to `hz`, within `cents`. */
    bool isWithinStringRange (double hz, double cents) const noexcept
    {
        for (int stringIndex = 0; stringIndex < context.stringCount; ++stringIndex)
        {
            const auto openMidi = openStringMidi (stringIndex);
            if (openMidi && centsBetween (hz, midiToFrequency (*openMidi)) >= -cents)
                return true;
        }
        return false;
    }

    /** How far, relative to a frequency, a search reaches on each side for a tolerance in cents. */
    static double relativeHalfWidthOf (double cents) noexcept { return std::exp2 (cents / 1200.0) - 1.0; }

    /** The half-width in Hz of the search around `hz`: never under one and a half bins, so a
        low partial's peak is found across the bin grid. */
    double searchHalfWidth (double relativeHalfWidth, double hz) const noexcept
    {
        return std::fmax (relativeHalfWidth * hz, smallestHalfWidthInBins * binWidth);
    }

    static double bandThresholdOf (const ChordJobNote& note) noexcept
    {
        if (note.muted)
            return mutedBandThreshold;
        if (note.hammerOn || note.pullOff)
            return legatoBandThreshold;
        return defaultBandThreshold;
    }

    /** Bends and slides move the pitch, so they get the wide tolerance; harmonics skip the pitch
        check altogether (0). */
    double toleranceOf (const ChordJobNote& note) const noexcept
    {
        if (note.harmonic || note.pinchHarmonic)
            return 0.0;
        if (note.bend > 0.0 || note.slideTo >= 0.0)
            return wideTolerance;
        return tolerance;
    }

    /** Share of the spectrum's energy from just below the open string up to the highest harmonic
        examined of the note two octaves above it (a driven or bright tone carries most of its
        energy in its upper harmonics); nothing when the band misses the spectrum or the window
        is silent. */
    std::optional<double> energyShareOfString (double openMidi) const noexcept
    {
        const auto lowEdgeHz = bandBelowOpenString * midiToFrequency (openMidi);
        const auto highEdgeHz = bandAboveTopNote * harmonicsExamined * midiToFrequency (openMidi + 12.0 * bandOctaves);
        const auto lowBin = std::max (0.0, std::floor (lowEdgeHz / binWidth));
        const auto highBin = std::min (std::ceil (highEdgeHz / binWidth), lastBin);

        if (! (lowBin <= highBin) || ! (spectrum.totalEnergy >= silentEnergy) || ! std::isfinite (spectrum.totalEnergy))
            return std::nullopt;

        double bandSum = 0.0;
        for (auto bin = static_cast<size_t> (lowBin); bin <= static_cast<size_t> (highBin); ++bin)
            bandSum += static_cast<double> (magnitudes[bin]) * static_cast<double> (magnitudes[bin]);

        return bandSum / spectrum.totalEnergy;
    }

    /** energyShareOfString, worked out once per string: the jobs of a pass name the same few
        strings over and over. */
    std::optional<double> keptEnergyShareOfString (int stringIndex, double openMidi) const noexcept
    {
        const auto index = static_cast<size_t> (stringIndex);
        if (stringIndex < 0 || index >= keptBandShares.size())
            return energyShareOfString (openMidi);

        auto& kept = keptBandShares[index];
        if (! kept.isKnown)
        {
            kept.share = energyShareOfString (openMidi);
            kept.isKnown = true;
        }
        return kept.share;
    }

    void matchHarmonics (double fundamentalHz, double noteTolerance, bool aloneInJob, NoteResult& result) const
    {
        const auto limitHz = lastBin * binWidth * usableShareOfNyquist;
        const auto relativeHalfWidth = relativeHalfWidthOf (noteTolerance);

        double matchedWeight = 0.0, totalWeight = 0.0, bestWeight = 0.0;
        bool fundamentalMatched = false, octaveMatched = false, twelfthMatched = false;
        double twelfthPeakHz = 0.0;
        const auto ownPeaksNeeded = isNeighbourOfPlayedPitch (fundamentalHz, noteTolerance, aloneInJob) ? ownPeaksBesidePlayedPitch : 0;
        int ownPeaks = 0;

        for (int k = 1; k <= harmonicsExamined; ++k)
        {
            const auto targetHz = k * fundamentalHz;
            if (targetHz > limitHz)
                break;

            const auto weight = 1.0 / k;
            totalWeight += weight;

            const auto halfWidthHz = searchHalfWidth (relativeHalfWidth, targetHz);
            auto cents = centsOfHarmonic (targetHz, halfWidthHz, noteTolerance);
            if (! cents)
                cents = centsBesideLouderPartial (targetHz, k, halfWidthHz, noteTolerance);
            if (! cents)
                cents = centsBetweenLouderPartials (targetHz, k, halfWidthHz, noteTolerance);
            if (! cents && k == 1)
                cents = quietFundamentalCents (fundamentalHz, noteTolerance);
            if (! cents && k == 1)
                cents = faintFundamentalWithOwnTwelfthCents (fundamentalHz, noteTolerance);
            if (! cents)
                continue;

            const auto peakHz = targetHz * std::exp2 (*cents / 1200.0);
            if (isOffGridHarmonicOfAnotherNote (peakHz, std::abs (*cents)))
                continue;

            matchedWeight += weight;
            fundamentalMatched = fundamentalMatched || k == 1;
            octaveMatched = octaveMatched || k == 2;
            twelfthMatched = twelfthMatched || k == 3;
            if (k == 3)
                twelfthPeakHz = peakHz;
            if (ownPeaksNeeded > 0 && ! liesOnFlankOfPlayedPartial (peakHz))
                ++ownPeaks;

            // Weights fall with k, so the cents come from the lowest matching harmonic.
            if (weight > bestWeight)
            {
                bestWeight = weight;
                result.centsDiff = std::abs (*cents);
                result.centsError = *cents;
            }
        }

        result.presence = totalWeight > 0.0 ? matchedWeight / totalWeight : 0.0;
        // In a chord a lone peak far from the note's place, with neither its octave nor its third
        // harmonic, is more likely another string's partial or a combination tone of two: a low
        // neighbouring fret's peak merges with the played one, and a driven chord's difference
        // tones fall anywhere.
        const auto loneFundamentalOffPlace = fundamentalMatched && ! octaveMatched && ! twelfthMatched && ! aloneInJob
                                             && result.centsDiff > loneFundamentalShareOfTolerance * noteTolerance;
        // Without its fundamental a note needs its third harmonic beside the octave (a note a fifth
        // above a sounding one finds its octave there), and one of the two must be its own: in a
        // chord a silent note a fifth above one string and a fourth above another finds both. In a
        // chord, a note whose fundamental a lower string's third harmonic explains needs its own
        // third harmonic.
        result.hit = result.presence >= presenceToHit
                     && ownPeaks >= ownPeaksNeeded
                     && ! loneFundamentalOffPlace
                     && (twelfthMatched || aloneInJob || ! isTwelfthOfARingingString (fundamentalHz, noteTolerance))
                     && (fundamentalMatched
                         || (octaveMatched && twelfthMatched
                             && ! (octaveLiesOnAnotherNote (fundamentalHz, noteTolerance)
                                   && twelfthLiesOnAnotherNote (fundamentalHz, twelfthPeakHz, noteTolerance))
                             && ! isThirdHarmonicOfFifthBelow (fundamentalHz, twelfthPeakHz, noteTolerance)));
    }

    /** True when the peak found for the note's third harmonic is also a harmonic of another clear
        peak (see liesOnAnotherNote), the other note's 5th or 7th harmonic only when the peak lies
        less than 10 cents nearer its own place: a major chord's third puts its own third harmonic
        14 cents above the fifth's 5th harmonic. */
    bool twelfthLiesOnAnotherNote (double fundamentalHz, double twelfthPeakHz, double noteTolerance) const
    {
        return liesOnAnotherNote (twelfthPeakHz, 3, noteTolerance, std::abs (centsBetween (twelfthPeakHz, 3.0 * fundamentalHz)));
    }

    /** For a note found without its fundamental: true when nothing stands at the fundamental's
        place (no peak of 3 % of the maximum) and the note's third harmonic lies clearly nearer
        the 5th harmonic of a ringing note a major sixth below than its own place, so the note has
        only its octave. When a major chord's third is left out of the strum, its octave and third
        harmonic still sound as the root's and the fifth's 5th harmonics, 14 and 16 cents under
        their places; a third really played puts its own partial in place, and its fundamental
        leaves a peak even when too weak to count. */
    bool isThirdHarmonicOfFifthBelow (double fundamentalHz, double twelfthPeakHz, double noteTolerance) const
    {
        if (isPeakWithin (fundamentalHz, noteTolerance, PeakLevel::faintAllowed))
            return false;

        const auto fifthHz = ringingPitchNear (fundamentalHz * 3.0 / 5.0, noteTolerance);
        return fifthHz
               && std::abs (centsBetween (twelfthPeakHz, 5.0 * *fifthHz)) + thirdHarmonicNearerFifthByCents
                      <= std::abs (centsBetween (twelfthPeakHz, 3.0 * fundamentalHz));
    }

    /** The frequency of a ringing note within the tolerance of `hz`: measured on its third
        harmonic when that is a clear peak and the octave or the fundamental at least a faint one
        (a low string's fundamental is weak and has other components close beside it; in a major
        chord the fifth's octave is also the root's third harmonic, and in a driven chord the peak
        there reads up to 20 cents off the fifth's pitch or sinks under the clear level, while its
        third harmonic lies on no partial of the root), else on its fundamental when that is a
        clear peak; nothing otherwise. */
    std::optional<double> ringingPitchNear (double hz, double noteTolerance) const
    {
        const auto relativeHalfWidth = relativeHalfWidthOf (noteTolerance);
        const auto centsOfMultiple = [&] (double multiple)
        {
            const auto targetHz = multiple * hz;
            return centsOfHarmonic (targetHz, searchHalfWidth (relativeHalfWidth, targetHz), noteTolerance);
        };

        auto cents = centsOfMultiple (3.0);
        const auto faintPeakAt = [&] (double peakHz) { return isPeakWithin (peakHz, noteTolerance, PeakLevel::faintAllowed); };
        if (! cents || ! (faintPeakAt (2.0 * hz) || faintPeakAt (hz)))
            cents = centsOfMultiple (1.0);
        if (! cents)
            return std::nullopt;
        return hz * std::exp2 (*cents / 1200.0);
    }

    /** True when the note's fundamental is rather the third harmonic of a lower string than a
        note of its own: the lower pitch is one the instrument can sound (two strings an octave
        apart suggest no string an octave under them), its octave and double octave are clear
        peaks, nothing sounds an octave below the note (by its fundamental or, as a driven string
        whose fundamental sinks, by its third harmonic, even faintly: the note would be an octave
        of a sounding one, which may count), and the peak is no louder than the string's series
        gives there. Every partial of such a note lies on the string's series; it counts only with
        its own third harmonic, the string's ninth, which hardly rings. */
    bool isTwelfthOfARingingString (double fundamentalHz, double noteTolerance) const
    {
        const auto lowerHz = fundamentalHz / 3.0;
        if (! isWithinStringRange (lowerHz, noteTolerance) || ! isPeakWithin (2.0 * lowerHz, noteTolerance) || ! isPeakWithin (4.0 * lowerHz, noteTolerance))
            return false;

        const auto octaveBelowHz = 0.5 * fundamentalHz;
        if (isPeakWithin (octaveBelowHz, noteTolerance, PeakLevel::faintAllowed) || isPeakWithin (3.0 * octaveBelowHz, noteTolerance, PeakLevel::faintAllowed))
            return false;

        // The series' shape: the third harmonic beside the octaves, and a clean string's beside
        // its fundamental.
        const auto twelfthLevel = levelNear (fundamentalHz, noteTolerance);
        const auto octaveLevel = levelNear (2.0 * lowerHz, noteTolerance);
        const auto fundamentalLevel = isPeakWithin (lowerHz, noteTolerance) ? levelNear (lowerHz, noteTolerance) : 0.0;
        const auto isCleanString = fundamentalLevel >= cleanFundamentalShareOfOctave * octaveLevel;
        if (isCleanString && twelfthLevel >= twelfthShareOfFundamental * fundamentalLevel)
            return false;

        return twelfthLevel < twelfthAboveSeriesShape * std::sqrt (octaveLevel * levelNear (4.0 * lowerHz, noteTolerance));
    }

    /** The strongest magnitude within `cents` of `hz`. */
    double levelNear (double hz, double cents) const noexcept
    {
        const auto halfWidthHz = searchHalfWidth (relativeHalfWidthOf (cents), hz);
        const auto firstBin = static_cast<size_t> (std::clamp (std::round ((hz - halfWidthHz) / binWidth), 0.0, lastBin));
        const auto lastSearchBin = static_cast<size_t> (std::clamp (std::round ((hz + halfWidthHz) / binWidth), 0.0, lastBin));
        return static_cast<double> (*std::max_element (magnitudes.begin() + static_cast<std::ptrdiff_t> (firstBin),
                                                       magnitudes.begin() + static_cast<std::ptrdiff_t> (lastSearchBin) + 1));
    }

    /** True when the peak at `peakHz`, `misfitCents` from where the note's partial belongs, lies
        clearly nearer the 7th or 11th harmonic of another clear note, found by its fundamental or
        its octave. A driven chord's strong upper harmonics (and the difference tones on the series
        an octave below a fifth) fall there, inside the tolerance of notes that are not played. */
    bool isOffGridHarmonicOfAnotherNote (double peakHz, double misfitCents) const
    {
        if (misfitCents < leastMisfitBesideOffGrid)
            return false;

        const auto allowedCents = misfitCents - offGridNearerByCents;
        const auto relativeHalfWidth = relativeHalfWidthOf (allowedCents);
        for (const auto j : offGridHarmonics)
        {
            for (int h = 1; h <= offGridAnchorHarmonics; ++h)
            {
                const auto anchorHz = h * peakHz / j;
                const auto halfWidthHz = searchHalfWidth (relativeHalfWidth, anchorHz);
                if (centsOfHarmonic (anchorHz, halfWidthHz, allowedCents))
                    return true;
            }
        }
        return false;
    }

    /** The cents of a fundamental too quiet for the tenth-of-maximum check that is still a clean
        peak of its own: at least 3 % of the maximum and 40 times its floor, no harmonic of another
        clear peak, with louder sound below it, and the note shows an overtone (up to the 4th, as
        quiet a peak as the fundamental) that is no harmonic of another clear peak either, or lies
        clearly nearer its own place than that peak's 5th or 7th harmonic. The top string of a
        strum may sound 20 dB or more under the low strings; a quiet component under all the loud
        sound is rather a driven tone's difference tone. */
    std::optional<double> quietFundamentalCents (double fundamentalHz, double noteTolerance) const
    {
        const auto relativeHalfWidth = relativeHalfWidthOf (noteTolerance);
        const auto halfWidthHz = searchHalfWidth (relativeHalfWidth, fundamentalHz);
        const auto cents = centsOfHarmonic (fundamentalHz, halfWidthHz, noteTolerance, PeakLevel::quietAllowed);
        if (! cents || liesOnAnotherNote (fundamentalHz, 1, noteTolerance) || ! hasLouderSoundBelow (fundamentalHz))
            return std::nullopt;

        const auto limitHz = lastBin * binWidth * usableShareOfNyquist;
        for (int k = 2; k <= harmonicsExamined && k * fundamentalHz <= limitHz; ++k)
        {
            // A quiet string's lower overtones are quiet too; higher up, a quiet peak on the series
            // is as likely a driven chord's intermodulation product.
            const auto overtoneHz = k * fundamentalHz;
            const auto level = k <= highestQuietOvertone ? PeakLevel::quietAllowed : PeakLevel::clear;
            const auto overtoneCents = centsOfHarmonic (overtoneHz, searchHalfWidth (relativeHalfWidth, overtoneHz), noteTolerance, level);
            if (overtoneCents && ! liesOnAnotherNote (overtoneHz * std::exp2 (*overtoneCents / 1200.0), k, noteTolerance, std::abs (*overtoneCents)))
                return cents;
        }
        return std::nullopt;
    }

    /** The cents of a fundamental that is only a faint peak (3 % of the maximum, standing as far
        above its valleys as a clear one) within half the tolerance, no harmonic of another clear
        peak, when the octave is at least as faint a peak there and the third harmonic a clear
        peak within half the tolerance that is no harmonic of another clear peak either (a 5th or
        7th only when clearly nearer its own place). A driven string's lowest partials may sink
        20 to 30 dB under its third and fourth (A3 in D); a faint component on its own is as
        likely a driven chord's combination tone. */
    std::optional<double> faintFundamentalWithOwnTwelfthCents (double fundamentalHz, double noteTolerance) const
    {
        const auto halfTolerance = loneFundamentalShareOfTolerance * noteTolerance;
        const auto relativeHalfWidth = relativeHalfWidthOf (halfTolerance);
        const auto cents = centsOfHarmonic (fundamentalHz, searchHalfWidth (relativeHalfWidth, fundamentalHz), halfTolerance, PeakLevel::faintAllowed);
        if (! cents || liesOnAnotherNote (fundamentalHz, 1, noteTolerance) || ! isPeakWithin (2.0 * fundamentalHz, halfTolerance, PeakLevel::faintAllowed))
            return std::nullopt;

        const auto twelfthHz = 3.0 * fundamentalHz;
        const auto twelfthCents = centsOfHarmonic (twelfthHz, searchHalfWidth (relativeHalfWidth, twelfthHz), halfTolerance);
        if (! twelfthCents || liesOnAnotherNote (twelfthHz * std::exp2 (*twelfthCents / 1200.0), 3, noteTolerance, std::abs (*twelfthCents)))
            return std::nullopt;
        return cents;
    }

    /** True when some bin from 40 Hz up to 0.7 times `hz` reaches a tenth of the maximum. */
    bool hasLouderSoundBelow (double hz) const noexcept
    {
        const auto firstBin = static_cast<size_t> (std::ceil (lowestLouderSoundHz / binWidth));
        const auto lastSearchBin = std::min (static_cast<size_t> (std::floor (louderSoundBelowShare * hz / binWidth)), magnitudes.size() - 1);
        for (auto bin = firstBin; bin <= lastSearchBin; ++bin)
            if (magnitudes[bin] >= smallestPeakShareOfMaximum * spectrum.maxMagnitude)
                return true;
        return false;
    }

    /** True when the note is the pitch (within half a semitone) of the j-th harmonic (j = 3, 5, 6
        or 7) of a confidently detected pitch whose series reaches there: its (j-1)-th or (j+1)-th
        harmonic is a clear peak. A lone high note over a low one that rings without such a series
        stays the high note's. */
    bool isOvertoneOfPlayedPitch (double fundamentalHz) const
    {
        if (! (playedHz > 0.0))
            return false;

        return std::any_of (std::begin (overtonesOfPlayedPitch), std::end (overtonesOfPlayedPitch), [&] (int j)
                            {
                                return std::abs (centsBetween (fundamentalHz, j * playedHz)) <= sameNoteCents
                                       && (isClearPeak ((j - 1) * playedHz) || isClearPeak ((j + 1) * playedHz));
                            });
    }

    bool isClearPeak (double hz) const { return isPeakWithin (hz, sameNoteCents); }

    /** True when there is a clear peak (or at the level allowed, a quieter one) within `cents` of `hz`. */
    bool isPeakWithin (double hz, double cents, PeakLevel level = PeakLevel::clear) const
    {
        const auto halfWidthHz = searchHalfWidth (relativeHalfWidthOf (cents), hz);
        return centsOfHarmonic (hz, halfWidthHz, cents, level).has_value();
    }

    /** True when the note lies a semitone or a whole tone from a confidently detected pitch, beyond
        the note's own tolerance; in a job of one note also from an octave above that pitch, which
        may be a component an octave below the played note. */
    bool isNeighbourOfPlayedPitch (double fundamentalHz, double noteTolerance, bool aloneInJob) const noexcept
    {
        if (! (playedHz > 0.0))
            return false;

        auto cents = centsBetween (fundamentalHz, playedHz);
        if (aloneInJob && cents > 0.0)
            cents -= 1200.0 * std::round (cents / 1200.0);
        const auto distance = std::abs (cents);
        return distance > noteTolerance && distance < farthestNeighbourCents;
    }

    /** True when a peak at `peakHz` lies within three quarters of a semitone of a harmonic of the
        detected pitch: that harmonic's flank, as heard from a neighbouring fret. */
    bool liesOnFlankOfPlayedPartial (double peakHz) const noexcept
    {
        const auto partial = std::round (peakHz / playedHz);
        return partial >= 1.0 && std::abs (centsBetween (peakHz, partial * playedHz)) <= flankOfPartialCents;
    }

    /** True when the peak at `harmonicHz`, the k-th harmonic of the note looked for, is also the
        j-th harmonic (j up to 7) of another clear peak whose pitch is no octave of that note's.
        Given `ownMisfitCents` (how far the peak lies from where the note's harmonic belongs), a 5th
        or 7th harmonic explains it only when the peak lies less than 10 cents nearer its own
        place: a major chord's third has partials 14 cents from the root's 5th harmonics. */
    bool liesOnAnotherNote (double harmonicHz, int k, double noteTolerance, std::optional<double> ownMisfitCents = std::nullopt) const
    {
        const auto relativeHalfWidth = relativeHalfWidthOf (noteTolerance);

        for (int j = 2; j <= highestExplainingHarmonic; ++j)
        {
            // j = k * 2^n would be the note itself or an octave below it.
            if (j % k == 0 && juce::isPowerOfTwo (j / k))
                continue;

            const auto otherHz = harmonicHz / j;
            const auto otherCents = centsOfHarmonic (otherHz, searchHalfWidth (relativeHalfWidth, otherHz), noteTolerance);
            if (otherCents && ! (ownMisfitCents && isUntempered (j) && *ownMisfitCents + ownPlaceNearerByCents <= std::abs (*otherCents)))
                return true;
        }
        return false;
    }

    /** True when the partial at `harmonicHz`, the k-th harmonic of the note looked for, is an
        odd harmonic (3, 5 or 7) of the note an octave below another clear peak: on the series of
        a string whose fundamental has no clear peak of its own. */
    bool liesOnSeriesBelowAnotherNote (double harmonicHz, int k, double noteTolerance, double ownMisfitCents) const
    {
        const auto relativeHalfWidth = relativeHalfWidthOf (noteTolerance);
        for (int j = 3; j <= highestExplainingHarmonic; j += 2)
        {
            if (j % k == 0 && juce::isPowerOfTwo (j / k))
                continue;

            const auto octaveHz = 2.0 * harmonicHz / j;
            const auto otherCents = centsOfHarmonic (octaveHz, searchHalfWidth (relativeHalfWidth, octaveHz), noteTolerance);
            if (otherCents && ! (isUntempered (j) && ownMisfitCents + ownPlaceNearerByCents <= std::abs (*otherCents)))
                return true;
        }
        return false;
    }

    static bool isUntempered (int harmonic) noexcept
    {
        return std::find (std::begin (untemperedExplainingHarmonics), std::end (untemperedExplainingHarmonics), harmonic)
               != std::end (untemperedExplainingHarmonics);
    }

    /** True when the note's octave lies on another note (see liesOnAnotherNote), or is the third
        harmonic of the note a fifth below, whose octave and double octave are clear peaks:
        in a driven chord a string's fundamental may drop under a tenth of the maximum while its
        octaves ring (E4 looked for over B7 finds its octave on A3's third harmonic). */
    bool octaveLiesOnAnotherNote (double fundamentalHz, double noteTolerance) const
    {
        const auto octaveHz = 2.0 * fundamentalHz;
        if (liesOnAnotherNote (octaveHz, 2, noteTolerance))
            return true;

        const auto fifthBelowHz = octaveHz / 3.0;
        return isPeakWithin (2.0 * fifthBelowHz, noteTolerance) && isPeakWithin (4.0 * fifthBelowHz, noteTolerance);
    }

    /** Deviation in cents of the peak near `targetHz`, when there is a clear peak within tolerance
        (with `quietAllowed`, also a quiet one standing far above its floor; with `faintAllowed`,
        also one as quiet that stands only as far above its floor as a clear one). */
    std::optional<double> centsOfHarmonic (double targetHz, double halfWidthHz, double noteTolerance, PeakLevel level = PeakLevel::clear) const
    {
        const auto firstBin = std::max (1.0, std::round ((targetHz - halfWidthHz) / binWidth));
        const auto lastSearchBin = std::min (std::round ((targetHz + halfWidthHz) / binWidth), lastBin - 1.0);
        if (! (firstBin <= lastSearchBin))
            return std::nullopt;

        auto peak = static_cast<size_t> (firstBin);
        for (auto bin = peak + 1; bin <= static_cast<size_t> (lastSearchBin); ++bin)
            if (magnitudes[bin] > magnitudes[peak])
                peak = bin;

        const auto peakMagnitude = static_cast<double> (magnitudes[peak]);
        if (! (peakMagnitude > 0.0))
            return std::nullopt;

        // The highest bin of the range must be a peak of its own, not the flank of a peak outside
        // the range: on low notes a wrong fret's range starts a bin or two beside the played peak.
        if (magnitudes[peak - 1] > magnitudes[peak] || magnitudes[peak + 1] > magnitudes[peak])
            return std::nullopt;

        const auto aboveFloor = peakMagnitude / floorBeside (peak);
        const auto isClear = aboveFloor >= peakAboveFloor && peakMagnitude >= smallestPeakShareOfMaximum * spectrum.maxMagnitude;
        const auto isQuiet = level == PeakLevel::quietAllowed && aboveFloor >= quietPeakAboveFloor
                             && peakMagnitude >= quietPeakShareOfMaximum * spectrum.maxMagnitude;
        const auto isFaint = level == PeakLevel::faintAllowed && aboveFloor >= peakAboveFloor
                             && peakMagnitude >= quietPeakShareOfMaximum * spectrum.maxMagnitude;
        if (! isClear && ! isQuiet && ! isFaint)
            return std::nullopt;

        const auto cents = centsBetween ((static_cast<double> (peak) + peakOffset (peak)) * binWidth, targetHz);
        if (! (std::abs (cents) <= noteTolerance))
            return std::nullopt;

        return cents;
    }

    /** The cents of the k-th harmonic near `targetHz` when it has no peak of its own because a
        louder partial beside the range covers its place with its main lobe (the highest bin of the
        range is that partial's flank). A fit of both to the complex bins must find it at the level
        a clear peak must reach, within half the tolerance (a third partial beside the range, which
        the fit does not hold, draws the weak one towards it), at a minimum of the fit's misfit
        inside the range searched, explaining the bins clearly better than the louder partial alone
        (a single partial that decays or wavers inside the window leaves a residue a second one
        explains only in part, best at the end of the range nearest it). It must not lie on the odd
        harmonics of a string an octave below another clear peak: B2 under D3 in G hides its
        fundamental, but its third harmonic beside G4 is found, where F#4 would sound. */
    std::optional<double> centsBesideLouderPartial (double targetHz, int k, double halfWidthHz, double noteTolerance) const
    {
        const auto firstBin = std::max (1.0, std::round ((targetHz - halfWidthHz) / binWidth));
        const auto lastSearchBin = std::min (std::round ((targetHz + halfWidthHz) / binWidth), lastBin - 1.0);
        if (! (firstBin <= lastSearchBin))
            return std::nullopt;

        const auto first = magnitudes.begin() + static_cast<std::ptrdiff_t> (firstBin);
        const auto flank = static_cast<size_t> (std::max_element (first, magnitudes.begin() + static_cast<std::ptrdiff_t> (lastSearchBin) + 1) - magnitudes.begin());
        const auto louderHz = louderPeakFrom (flank, magnitudes[flank - 1] > magnitudes[flank], targetHz);
        if (! louderHz)
            return std::nullopt;

        const auto leastLevel = smallestPeakShareOfMaximum * spectrum.maxMagnitude;
        return centsOfFittedPartial (fitPartialBesideLouder (spectrum, *louderHz, targetHz - halfWidthHz, targetHz + halfWidthHz, leastLevel),
                                     targetHz, k, noteTolerance);
    }

    /** The cents of the k-th harmonic near `targetHz` when louder partials on both sides cover
        its place with their main lobes, so that each end of the range lies on one's flank: G3's
        octave in Em lies 21 Hz over B2's third harmonic and 20 Hz under E2's fifth. A fit of all
        three to the complex bins must find it as centsBesideLouderPartial must find a partial
        beside one louder partial (a fit beside one of them leaves the other's lobe unexplained,
        and finds nothing). */
    std::optional<double> centsBetweenLouderPartials (double targetHz, int k, double halfWidthHz, double noteTolerance) const
    {
        const auto firstBin = std::max (1.0, std::round ((targetHz - halfWidthHz) / binWidth));
        const auto lastSearchBin = std::min (std::round ((targetHz + halfWidthHz) / binWidth), lastBin - 1.0);
        if (! (firstBin <= lastSearchBin))
            return std::nullopt;

        // Each end of the range must lie on a louder partial's flank.
        const auto lowerHz = louderPeakFrom (static_cast<size_t> (firstBin), true, targetHz);
        const auto upperHz = louderPeakFrom (static_cast<size_t> (lastSearchBin), false, targetHz);
        if (! lowerHz || ! upperHz)
            return std::nullopt;

        const auto leastLevel = smallestPeakShareOfMaximum * spectrum.maxMagnitude;
        return centsOfFittedPartial (fitPartialBetweenLouder (spectrum, *lowerHz, *upperHz, targetHz - halfWidthHz, targetHz + halfWidthHz, leastLevel),
                                     targetHz, k, noteTolerance);
    }

    /** The frequency of the louder partial whose flank `bin` lies on, uphill from it downwards or
        upwards, while the place looked at is within its main lobe of `targetHz`; nothing when `bin`
        is no flank that way or the peak lies beyond that reach. */
    std::optional<double> louderPeakFrom (size_t bin, bool downwards, double targetHz) const
    {
        const auto reachHz = louderPartialReachInHalfWidths * mainLobeHalfWidthHz (spectrum);
        const auto nextOf = [downwards] (size_t b) { return downwards ? b - 1 : b + 1; };
        if (! (magnitudes[nextOf (bin)] > magnitudes[bin]))
            return std::nullopt;
        while (bin > 1 && bin + 2 < magnitudes.size() && magnitudes[nextOf (bin)] > magnitudes[bin]
               && std::abs (static_cast<double> (bin) * binWidth - targetHz) <= reachHz)
            bin = nextOf (bin);
        const auto peakHz = (static_cast<double> (bin) + peakOffset (bin)) * binWidth;
        if (! (std::abs (peakHz - targetHz) <= reachHz))
            return std::nullopt;
        return peakHz;
    }

    /** The cents of a partial fitted beside louder ones for the k-th harmonic at `targetHz`, when
        it counts: at a clear peak's level, at a minimum of the fit's misfit inside the range,
        explaining the bins clearly better than the louder partials alone, within half the
        tolerance and on no string's series an octave below another clear peak. */
    std::optional<double> centsOfFittedPartial (const std::optional<PartialBesideLouder>& fit, double targetHz, int k, double noteTolerance) const
    {
        if (! fit || fit->atEndOfSearch || fit->level < smallestPeakShareOfMaximum * spectrum.maxMagnitude
            || fit->residualShare > fittedPartialResidualShare)
            return std::nullopt;

        const auto cents = centsBetween (fit->hz, targetHz);
        if (! (std::abs (cents) <= fittedPartialShareOfTolerance * noteTolerance) || liesOnSeriesBelowAnotherNote (fit->hz, k, noteTolerance, std::abs (cents)))
            return std::nullopt;
        return cents;
    }

    /** Position of the true peak relative to bin `peak`, in bins (-1..1), from a parabola. */
    double peakOffset (size_t peak) const noexcept
    {
        const auto below = magnitudes[peak - 1];
        const auto above = magnitudes[peak + 1];
        const auto curvature = below - 2.0f * magnitudes[peak] + above;

        if (std::abs (static_cast<double> (curvature)) < flatPeakCurvature)
            return 0.0;

        return std::clamp (0.5 * (static_cast<double> (below) - static_cast<double> (above)) / static_cast<double> (curvature), -1.0, 1.0);
    }

    /** The lower of the two valleys beside `peak`, found by walking downhill on either side.
        A floor from the peak's own slopes holds at any transform size (the main lobe spans more
        bins at higher rates) and between the close harmonics of a bass note, where a median of
        the neighbourhood is the peaks themselves; the lower valley because the one towards a
        close partial of another string stays high. */
    double floorBeside (size_t peak) const noexcept
    {
        auto left = peak;
        while (left > 0 && magnitudes[left - 1] < magnitudes[left])
            --left;

        auto right = peak;
        const auto last = magnitudes.size() - 1;
        while (right < last && magnitudes[right + 1] < magnitudes[right])
            ++right;

        return static_cast<double> (std::min (magnitudes[left], magnitudes[right])) + noiseFloorBias;
    }

    const Spectrum& spectrum;
    const std::vector<float>& magnitudes;
    const double binWidth;
    const double lastBin;
    const PitchContext& context;
    const double tolerance;
    const double wideTolerance;
    const double playedHz;

    struct KeptBandShare
    {
        bool isKnown = false;
        std::optional<double> share;
    };
    mutable std::array<KeptBandShare, stringsWithKeptBandShare> keptBandShares {};
};

ChordResult scoreJob (const NoteScorer& scorer, const ChordJob& job, double hitRatio)
{
    ChordResult chord;
    chord.key = job.key;
    chord.results.reserve (job.notes.size());

    for (const auto& note : job.notes)
    {
        chord.results.push_back (scorer.score (note, job.notes.size() == 1));
        if (chord.results.back().hit)
            ++chord.hitStrings;
    }

    chord.noteCount = static_cast<int> (chord.results.size());
    if (chord.noteCount > 0)
    {
        chord.score = static_cast<double> (chord.hitStrings) / static_cast<double> (chord.noteCount);
        chord.isHit = chord.score >= hitRatio;
    }

    return chord;
}
} // namespace

std::vector<ChordResult> scoreChordJobs (const Spectrum& spectrum,
                                         const PitchEstimate& pitch,
                                         const PitchContext& context,
                                         const std::vector<ChordJob>& jobs,
                                         double pitchToleranceCents,
                                         double chordHitRatio)
{
    const NoteScorer scorer (spectrum, pitch, context, pitchToleranceCents);
    const auto hitRatio = std::clamp (chordHitRatio, lowestHitRatio, 1.0);

    std::vector<ChordResult> chords;
    chords.reserve (jobs.size());
    for (const auto& job : jobs)
        chords.push_back (scoreJob (scorer, job, hitRatio));

    return chords;
}

} // namespace quorvin
