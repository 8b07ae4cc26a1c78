#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

namespace quorvin
{

/** Length of every synthesised cabinet impulse response, in samples. */
constexpr int cabinetResponseLength = 2048;

/** Synthesises a speaker-cabinet impulse response for a sample rate: one channel of 2048
    samples, minimum phase, with a few early reflections and a faded tail, its largest sample
    at ±0.85.

    The cabinets are "guitar-open", "guitar-closed", "guitar-lead", "bass-modern" and
    "bass-vintage"; every other name gets the "bass-vintage" curve. Names beginning with "guitar"
    get the guitar cabinets' reflections, all others the bass cabinets'. Allocates: call it
    while preparing, never on the audio thread.
*/
juce::AudioBuffer<float> makeCabinetImpulseResponse (const juce::String& cabinet, double sampleRate);

/** The designed linear magnitude of a cabinet's curve at a frequency in Hz (frequencies below
    1 Hz are evaluated at 1 Hz). */
double cabinetMagnitude (const juce::String& cabinet, double frequency);

/** The 4096-sample minimum-phase sequence whose 4096-point spectrum has the cabinet's designed
    magnitude, floored at −100 dB, at every bin: the response before its reflections, fade and
    level are applied. */
std::vector<double> minimumPhaseCabinetResponse (const juce::String& cabinet, double sampleRate);

} // namespace quorvin
