#include "analysis/PitchHelpers.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace quorvin
{
namespace
{
constexpr int shortestAnalysisSamples = 4096;
constexpr double analysisSeconds = 4096.0 / 48000.0;

constexpr std::array<const char*, 12> noteNames { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" };

// Far beyond any MIDI number, yet small enough for exact integer arithmetic in a double.
constexpr double largestNamedMidi = 1.0e15;
} // namespace

int minimumAnalysisSamples (bool, double sampleRate) noexcept
{
    if (! (sampleRate > 0.0))
        return shortestAnalysisSamples;

    const auto samples = std::round (sampleRate * analysisSeconds);
    if (samples > static_cast<double> (std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();

    return std::max (static_cast<int> (samples), shortestAnalysisSamples);
}

double frequencyToMidi (double frequency) noexcept
{
    if (! (frequency > 0.0) || ! std::isfinite (frequency))
        return 0.0;

    return 69.0 + 12.0 * std::log2 (frequency / 440.0);
}

double midiToFrequency (double midi) noexcept
{
    return 440.0 * std::exp2 ((midi - 69.0) / 12.0);
}

double centsBetween (double frequency, double reference) noexcept
{
    return 1200.0 * std::log2 (frequency / reference);
}

juce::String midiToName (double midi)
{
    if (! std::isfinite (midi))
        return {};

    // std::round rounds halves away from zero; floor division keeps octaves right below MIDI 0.
    const auto note = std::round (std::clamp (midi, -largestNamedMidi, largestNamedMidi));
    const auto octaveIndex = std::floor (note / 12.0);
    const auto pitchClass = static_cast<size_t> (note - 12.0 * octaveIndex);

    return juce::String (noteNames[pitchClass]) + juce::String (static_cast<juce::int64> (octaveIndex) - 1);
}

} // namespace quorvin
