#include "analysis/NoteAnalyzer.h"

#include "analysis/ChordScoring.h"
#include "analysis/PitchDetection.h"

namespace quorvin
{

std::unique_ptr<Spectrum> NoteAnalyzer::createSpectrum (const std::vector<float>& samples, double sampleRate) const
{
    return computeSpectrum (samples, sampleRate);
}

AnalysisResult NoteAnalyzer::analyze (const std::vector<float>& samples,
                                      double sampleRate,
                                      const PitchContext& context,
                                      const std::vector<ChordJob>& chordJobs,
                                      double pitchToleranceCents,
                                      double chordHitRatio) const
{
    AnalysisResult result;

    const auto pitch = detectPitch (samples, sampleRate);
    result.frequency = pitch.frequency;
    result.confidence = pitch.confidence;
    result.rms = pitch.rms;
    result.underBuffered = pitch.underBuffered;

    if (! chordJobs.empty())
    {
        const auto spectrum = createSpectrum (samples, sampleRate);
        result.chords = scoreChordJobs (*spectrum, context, chordJobs, pitchToleranceCents, chordHitRatio);
    }

    return result;
}

} // namespace quorvin
