/*
 * Detects the pitch of a window first, then scores any chord jobs on a spectrum of the same
 * samples with that pitch as an input. Both methods share `spectrumMaker`, which is mutable
 * because computing changes its kept buffers.
 */
#include "analysis/NoteAnalyzer.h"

#include "analysis/ChordScoring.h"

namespace quorvin
{

std::unique_ptr<Spectrum> NoteAnalyzer::createSpectrum (const std::vector<float>& samples, double sampleRate) const
{
    return std::make_unique<Spectrum> (spectrumMaker.compute (samples, sampleRate));
}

AnalysisResult NoteAnalyzer::analyze (const std::vector<float>& samples,
                                      double sampleRate,
                                      const PitchContext& context,
                                      const std::vector<ChordJob>& chordJobs,
                                      double pitchToleranceCents,
                                      double chordHitRatio) const
{
    AnalysisResult result;

    const auto pitch = pitchDetector.detect (samples, sampleRate);
    result.frequency = pitch.frequency;
    result.confidence = pitch.confidence;
    result.rms = pitch.rms;
    result.underBuffered = pitch.underBuffered;

    // Without jobs the transform is skipped and `chords` stays as it was constructed, so
    // pitch-only windows cost less.
    if (! chordJobs.empty())
        result.chords = scoreChordJobs (spectrumMaker.compute (samples, sampleRate), pitch, context, chordJobs, pitchToleranceCents, chordHitRatio);

    return result;
}

} // namespace quorvin
