#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace quorvin
{

/** The instrument of an input session: which standard tuning it starts from and how it departs
    from it. Expected pitches of chord jobs are worked out from it. */
struct PitchContext
{
    bool isBass = false;

    /** Number of strings, 1..8 once parsed. */
    int stringCount = 6;

    /** Semitone offset of each string from standard tuning, lowest string first; all zeros (or
        missing entries) mean standard tuning. */
    std::vector<int> tuning;

    /** Semitones added to every string. */
    int capo = 0;

    /** Cents added to every expected pitch (a detuned instrument). */
    double centOffset = 0.0;
};

/** One expected note of a chord job, with the playing-technique flags that relax its scoring. */
struct ChordJobNote
{
    /** 0 is the lowest string of the instrument's standard tuning. */
    int stringIndex = 0;

    /** Semitones above the open string; may be fractional. */
    double fret = 0.0;

    /** Hammer-on and pull-off: quieter notes, so a lower band-energy threshold. */
    bool hammerOn = false;
    bool pullOff = false;

    /** Natural and pinched harmonics: the pitch is not checked, band energy alone decides. */
    bool harmonic = false;
    bool pinchHarmonic = false;

    /** Muted note: scored so that it practically never counts as played. */
    bool muted = false;

    /** Bend amount; above 0 the pitch tolerance is widened. */
    double bend = 0.0;

    /** The fret a slide goes to; 0 or more widens the pitch tolerance, -1 means no slide. */
    double slideTo = -1.0;
};

/** A note or chord the player is expected to play next, echoed back by `key`. */
struct ChordJob
{
    juce::String key;
    std::vector<ChordJobNote> notes;
};

} // namespace quorvin
