#pragma once

#include <juce_core/juce_core.h>

namespace quorvin
{

/** The lowest pitch the analysis looks for, in Hz: below a five-string bass's low B. */
constexpr double lowestPitchHz = 30.0;

/** Analyses of one input are at least this far apart, in ms. */
constexpr double analysisSpacingMs = 35.0;

/** Length in samples of the analysis window: as long as 4096 samples at 48 kHz (85.3 ms) at
    every rate, never fewer than 4096 samples. A shorter window at a high rate cannot separate the
    partials of a chord or place a peak to a few cents. The same for both instruments: it holds
    two periods of the lowest bass pitch (30 Hz) at any rate. */
int minimumAnalysisSamples (bool isBass, double sampleRate) noexcept;

/** MIDI note number (69 = 440 Hz), not rounded; 0 for a frequency that is not a positive,
    finite number. */
double frequencyToMidi (double frequency) noexcept;

/** The frequency of a MIDI note number, fractional numbers included (69 = 440 Hz). */
double midiToFrequency (double midi) noexcept;

/** The interval from `reference` up to `frequency` in cents (negative when `frequency` is
    lower); not a finite number unless both are positive. */
double centsBetween (double frequency, double reference) noexcept;

/** Name and octave of the nearest MIDI note, sharps only ("A4", "C#3", "B-2"); empty for a value
    that is not finite. */
juce::String midiToName (double midi);

} // namespace quorvin
