#pragma once

#include "analysis/AnalysisResult.h"
#include "analysis/PitchDetection.h"
#include "analysis/SessionRecords.h"
#include "analysis/Spectrum.h"

#include <vector>

namespace quorvin
{

/** Decides for every expected note of every job whether it sounds in `spectrum`, and for every job
    whether enough of its notes do.

    A note must first carry enough of the window's energy in its string's band (from just below the
    open string up to the fifth harmonic of the note two octaves above it); then its first five
    harmonics are looked for as peaks within `pitchToleranceCents` of where they belong. A harmonic
    matches when the strongest bin there is a peak of its own (not the flank of a peak beside the
    range) that stands 2.2 times above the lower of the valleys on its two sides and reaches a tenth
    of the spectrum's maximum. A harmonic whose place a louder partial's main lobe covers, so that
    the range holds only that partial's flank, matches when a fit of both partials to the complex
    bins (fitPartialBesideLouder) finds it at a tenth of the maximum, within half the tolerance, at
    a minimum of the fit's misfit inside the range, leaving under 30 % of what the louder partial
    alone leaves (between two louder partials whose flanks cover the range's two ends, a fit of all
    three, fitPartialBetweenLouder), and not on the 3rd, 5th or 7th harmonic of the note an octave
    below another clear peak (a string whose fundamental is hidden so). A fundamental under that may
    still match as a quiet peak (3 % of the maximum, 40 times above its valleys) that is no harmonic
    of another clear peak, has louder sound below it and comes with an overtone (up to the 4th, also
    a quiet peak) that is no such harmonic either, or lies 10 cents nearer its own place than the
    other peak's 5th or 7th harmonic: the top string of a strum may sound 20 dB under the low ones.
    It may also match as a faint peak (3 % of the maximum, 2.2 times above its valleys) within half
    the tolerance that is no harmonic of another clear peak, with its octave as faint a peak and its
    third harmonic a clear one within half the tolerance that is no such harmonic either (a 5th or
    7th only when 10 cents nearer its own place): a driven string's lowest partials may sink far
    under its third and fourth. A peak 15 cents or more from its place that lies 10 cents nearer the
    7th or 11th harmonic of another clear note (found by that note's fundamental or octave) is that
    note's. A note is played when the matched harmonics, weighted 1/k, make up at least 35 % of
    those examined and either the fundamental matches, or both the octave and the third harmonic
    match and not both of them are also harmonics (up to the seventh) of other clear peaks that are
    no octaves of the note (the third harmonic judged by the peak found there, on another note's 5th
    or 7th harmonic only when less than 10 cents nearer its own place; the octave is also the third
    harmonic of the note a fifth below when that note's octave and double octave are clear peaks: a
    driven string's fundamental may sink under the clear level), and not when nothing at all stands
    at the fundamental's place and the third harmonic lies 5 cents nearer the 5th harmonic of a
    ringing note a major sixth below than its own place (a major chord's root and fifth put partials
    on the octave and third harmonic of its third when that is left out; the fifth rings by a clear
    third harmonic, on which its pitch is read, with at least a faint octave or fundamental, as its
    octave is also the root's); in a job of several notes, a fundamental matched alone, without the
    octave or the third harmonic, must also lie within half the tolerance. A note beyond the
    tolerance but within 250 cents of the detected `pitch` (when its confidence is at least 0.8)
    also needs two matched harmonics of its own, more than 75 cents from any harmonic of that pitch:
    a played note whose pitch wanders inside the window spreads its partials into the neighbouring
    frets' ranges. A job of one note hears the confident pitch as what was played: its note counts
    as that pitch's neighbour also beside an octave above it, and is not played when it is that
    pitch's 3rd, 5th, 6th or 7th harmonic and the harmonic beside it there is a clear peak (a
    slapped string's component an octave below the note is taken for the pitch, with the fifth above
    on its third harmonic); in a chord another string may sound that pitch. A job is played when the
    share of its played notes reaches `chordHitRatio` (clamped to 0.25..1). In a job of several
    notes, a note on the third harmonic of a lower string (one the instrument can sound, with its
    octave and double octave clear peaks, nothing sounding an octave below the note, and the peak no
    louder than the string's series gives there: at most 3 dB above the mean of its octave and
    double octave, and on a clean string more than 9 dB under its fundamental) must also show its
    own third harmonic.
*/
std::vector<ChordResult> scoreChordJobs (const Spectrum& spectrum,
                                         const PitchEstimate& pitch,
                                         const PitchContext& context,
                                         const std::vector<ChordJob>& jobs,
                                         double pitchToleranceCents,
                                         double chordHitRatio);

} // namespace quorvin
