#pragma once

#include "analysis/AnalysisResult.h"
#include "analysis/PitchDetection.h"
#include "analysis/SessionRecords.h"
#include "analysis/Spectrum.h"

#include <memory>
#include <vector>

namespace quorvin
{

/** Analyses windows of captured input: the played pitch, and how the notes and chords the
    player is expected to play sound.

    It runs on the analysis worker, never on the audio thread. Its transforms and work buffers are
    made on the first window of each size and kept, so later windows of that size allocate
    nothing but their results. The kept work never changes a result; one caller at a time.
*/
class NoteAnalyzer
{
public:
    /** The magnitude spectrum of a window (oldest sample first), bins at most 3 Hz apart. */
    std::unique_ptr<Spectrum> createSpectrum (const std::vector<float>& samples, double sampleRate) const;

    /** Detects the pitch of `samples` and, when there are chord jobs, scores each of them in order.

        `context` and the two scoring values only matter to the chord jobs, which also hear the
        detected pitch (notes beside a confident one must show peaks of their own). Input that cannot be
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

private:
    mutable PitchDetector pitchDetector;
    mutable SpectrumMaker spectrumMaker;
};

} // namespace quorvin
