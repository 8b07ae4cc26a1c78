#pragma once

#include "analysis/AnalysisResult.h"
#include "analysis/SessionRecords.h"
#include "analysis/Spectrum.h"

#include <memory>
#include <vector>

namespace quorvin
{

/** Analyses windows of captured input: the played pitch, and how the notes and chords the
    player is expected to play sound.

    Stateless, so one instance serves every call. It runs on the analysis worker, never on the
    audio thread: each call allocates its working buffers (and, with chord jobs, a transform of
    16384 or more points) and frees them before it returns.
*/
class NoteAnalyzer
{
public:
    /** The magnitude spectrum of a window (oldest sample first), bins at most 3 Hz apart. */
    std::unique_ptr<Spectrum> createSpectrum (const std::vector<float>& samples, double sampleRate) const;

    /** Detects the pitch of `samples` and, when there are chord jobs, scores each of them in order.

        `context` and the two scoring values only matter to the chord jobs. Input that cannot be
        analysed (too short, silent, not finite, a sample rate that is not positive) gives a
        frequency of 0 and notes that are not hit; the call never throws but for a failed
        allocation.
    */
    AnalysisResult analyze (const std::vector<float>& samples,
                            double sampleRate,
                            const PitchContext& context,
                            const std::vector<ChordJob>& chordJobs,
                            double pitchToleranceCents,
                            double chordHitRatio) const;
};

} // namespace quorvin
