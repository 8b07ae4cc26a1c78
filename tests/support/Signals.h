#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace quorvin::test
{

/** A sine of `frequency` Hz at `sampleRate`, `length` samples long. */
std::vector<float> makeSine (double frequency, double sampleRate, int length, float amplitude = 1.0f, double phase = 0.0);

/** Root mean square of a range of samples. */
double rms (const float* samples, int length);

/** Amplitude of the component at `frequency` Hz (Hann window): 1 for a full-scale sine there. */
double amplitudeAt (const float* samples, int length, double frequency, double sampleRate);

/** The frequency of the strongest spectral peak, refined between bins (Hann window). */
double dominantFrequency (const float* samples, int length, double sampleRate);

/** Writes `samples` to both channels of a 16-bit stereo WAV file at `sampleRate`. */
void writeStereoWav (const juce::File& file, const std::vector<float>& samples, double sampleRate);

} // namespace quorvin::test
