#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

namespace quorvin
{

/** How one expected note of a chord job sounds in the analysed window. */
struct NoteResult
{
    int stringIndex = 0;
    double fret = 0.0;

    /** The note counts as played. */
    bool hit = false;

    /** Share (0..1) of the window's spectral energy inside the string's range. */
    double bandEnergy = 0.0;

    /** Weighted share (0..1) of the examined harmonics that were found in tune. */
    double presence = 0.0;

    /** Deviation of the lowest matching harmonic in cents, absolute and signed (positive is
        sharp); both present exactly when some harmonic matched. */
    std::optional<double> centsDiff;
    std::optional<double> centsError;
};

/** How one chord job sounds: which of its notes were played and whether that is enough. */
struct ChordResult
{
    juce::String key;

    /** hitStrings / noteCount; 0 for a job without notes. */
    double score = 0.0;
    int hitStrings = 0;

    /** Number of notes in the job (not of distinct strings). */
    int noteCount = 0;

    /** The job counts as played. */
    bool isHit = false;

    std::vector<NoteResult> results;
};

/** What one analysis window holds: the played pitch and, per chord job, what was expected. */
struct AnalysisResult
{
    /** Detected fundamental in Hz; 0 when no pitch was found. */
    double frequency = 0.0;

    /** 0..1; 0 when no pitch was found. */
    double confidence = 0.0;

    /** Root mean square of the window; 0 when the window could not be analysed. */
    double rms = 0.0;

    /** Half the window is shorter than one period of 30 Hz, the lowest pitch of interest. */
    bool underBuffered = false;

    /** One entry per chord job, in the jobs' order. */
    std::vector<ChordResult> chords;
};

} // namespace quorvin
