#pragma once

#include "analysis/AnalysisResult.h"
#include "analysis/SessionRecords.h"
#include "analysis/Spectrum.h"

#include <vector>

namespace quorvin
{

/** Decides for every expected note of every job whether it sounds in `spectrum`, and for every
    job whether enough of its notes do.

    A note must first carry enough of the window's energy in its string's range (from just below
    the open string to two octaves above it); then its first five harmonics are looked for as
    peaks that stand out of the local noise floor, within `pitchToleranceCents` of where they
    belong. A note is played when the matched harmonics, weighted 1/k, make up at least 35 % of
    those examined and one of them is the fundamental or the octave. A job is played when the
    share of its played notes reaches `chordHitRatio` (clamped to 0.25..1).
*/
std::vector<ChordResult> scoreChordJobs (const Spectrum& spectrum,
                                         const PitchContext& context,
                                         const std::vector<ChordJob>& jobs,
                                         double pitchToleranceCents,
                                         double chordHitRatio);

} // namespace quorvin
