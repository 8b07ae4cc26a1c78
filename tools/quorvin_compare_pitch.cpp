// Checks the engine's pitch detector against YIN's difference function computed the direct way,
// on every analysis window of a sound file: the detector reads that function off a transform, and
// this tool shows that it decides the same.

#include "analysis/PitchDetection.h"
#include "analysis/PitchHelpers.h"
#include "devices/SessionOptions.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>

namespace
{
constexpr const char* usage = R"(Usage: quorvin_compare_pitch [--context JSON] [--spacing MS] FILE

Cuts the windows of channel 0 of a sound file as quorvin_analyze_wav does (one every 35 ms by
default, of the engine's window length for the pitch context) and runs on each both the engine's
pitch detector and one that computes YIN's difference function directly, term by term. Prints one
JSON line: the number of windows, how many of them the two call voiced or unvoiced differently, the
largest pitch difference in cents where both found a pitch, and every window that differs, with the
direct form's d' at the lags where the two choices were made.
)";

constexpr float dipThreshold = 0.15f;

/** Σ (x[k] - y[k])², each difference in single precision, squares summed in double precision in
    eight independent partial sums (as the engine summed them before it used a transform). */
double sumOfSquaredDifferences (const float* x, const float* y, size_t count) noexcept
{
    constexpr size_t lanes = 8;
    double partial[lanes] = {};

    size_t k = 0;
    for (; k + lanes <= count; k += lanes)
    {
        for (size_t lane = 0; lane < lanes; ++lane)
        {
            const double difference = x[k + lane] - y[k + lane];
            partial[lane] += difference * difference;
        }
    }

    double sum = 0.0;
    for (; k < count; ++k)
    {
        const double difference = x[k] - y[k];
        sum += difference * difference;
    }

    for (auto value : partial)
        sum += value;

    return sum;
}

/** YIN's cumulative-mean-normalised difference, summed directly lag by lag. */
std::vector<float> directNormalisedDifference (const float* x, size_t half)
{
    std::vector<float> normalised (half, 1.0f);
    double runningSum = 0.0;

    for (size_t lag = 1; lag < half; ++lag)
    {
        const auto difference = sumOfSquaredDifferences (x, x + lag, half);
        runningSum += difference;
        if (runningSum > 0.0)
            normalised[lag] = static_cast<float> (difference * static_cast<double> (lag) / runningSum);
    }

    return normalised;
}

quorvin::PitchEstimate directDetection (const std::vector<float>& samples, double sampleRate, std::vector<float>& normalised)
{
    quorvin::PitchEstimate estimate;
    normalised.clear();
    if (! quorvin::yin::measureLevel (samples, sampleRate, estimate))
        return estimate;

    const auto half = samples.size() / 2;
    normalised = directNormalisedDifference (samples.data(), half);
    quorvin::yin::readPitch (normalised.data(), half, sampleRate, estimate);
    return estimate;
}

/** The smallest distance of the direct d′ from the threshold over the lags up to the later of the
    two detections' lags: a window whose decisions differ only by rounding has one near 0. */
double closestToThreshold (const std::vector<float>& normalised, double lagLimit)
{
    auto closest = 1.0;
    const auto last = std::min (normalised.size(), static_cast<size_t> (std::ceil (lagLimit)) + 2);
    for (size_t lag = 2; lag < last; ++lag)
        closest = std::min (closest, std::abs (static_cast<double> (normalised[lag]) - static_cast<double> (dipThreshold)));
    return closest;
}

[[noreturn]] void fail (const juce::String& message)
{
    std::cerr << "quorvin_compare_pitch: " << message << "\n(see --help)\n";
    std::exit (2);
}
} // namespace

int main (int argc, char** argv)
{
    quorvin::PitchContext context;
    double spacingMs = quorvin::analysisSpacingMs;
    juce::String path;

    for (int i = 1; i < argc; ++i)
    {
        const juce::String argument (argv[i]);
        if (argument == "--help" || argument == "-h")
        {
            std::cout << usage;
            return 0;
        }
        if ((argument == "--context" || argument == "--spacing") && i + 1 < argc)
        {
            const juce::String value (argv[++i]);
            if (argument == "--spacing")
                spacingMs = std::max (0.1, value.getDoubleValue());
            else
                context = quorvin::parsePitchContext (juce::JSON::parse (value));
        }
        else if (argument.startsWith ("-") || path.isNotEmpty())
            fail ("unexpected argument: " + argument);
        else
            path = argument;
    }

    if (path.isEmpty())
        fail ("no input file given");

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (juce::File::getCurrentWorkingDirectory().getChildFile (path)));
    if (reader == nullptr)
        fail ("cannot read " + path);

    const auto sampleRate = reader->sampleRate;
    const auto length = static_cast<int> (reader->lengthInSamples);
    juce::AudioBuffer<float> buffer (static_cast<int> (reader->numChannels), length);
    reader->read (&buffer, 0, length, 0, true, true);
    const auto* input = buffer.getReadPointer (0);

    const auto windowLength = static_cast<size_t> (quorvin::minimumAnalysisSamples (context.isBass, sampleRate));
    const auto spacing = std::max<size_t> (1, static_cast<size_t> (std::ceil (sampleRate * spacingMs / 1000.0)));

    quorvin::PitchDetector detector;
    std::vector<float> window, normalised;
    int windows = 0, voicedMismatches = 0;
    double largestCents = 0.0;
    auto differing = juce::var (juce::Array<juce::var>());

    for (auto end = windowLength; end <= static_cast<size_t> (length); end += spacing)
    {
        window.assign (input + (end - windowLength), input + end);
        const auto fast = detector.detect (window, sampleRate);
        const auto direct = directDetection (window, sampleRate, normalised);
        ++windows;

        const auto voicedDiffers = (fast.frequency > 0.0) != (direct.frequency > 0.0);
        const auto cents = fast.frequency > 0.0 && direct.frequency > 0.0 ? std::abs (quorvin::centsBetween (fast.frequency, direct.frequency)) : 0.0;
        if (voicedDiffers)
            ++voicedMismatches;
        else
            largestCents = std::max (largestCents, cents);

        if (voicedDiffers || cents > 0.01)
        {
            auto* entry = new juce::DynamicObject();
            entry->setProperty ("endSample", static_cast<juce::int64> (end));
            entry->setProperty ("fastHz", fast.frequency);
            entry->setProperty ("directHz", direct.frequency);
            entry->setProperty ("cents", cents);
            const auto lagLimit = sampleRate / std::max (30.0, std::min (fast.frequency > 0.0 ? fast.frequency : 1.0e9, direct.frequency > 0.0 ? direct.frequency : 1.0e9));
            entry->setProperty ("closestToThreshold", normalised.empty() ? 1.0 : closestToThreshold (normalised, lagLimit));
            differing.append (juce::var (entry));
        }
    }

    auto* summary = new juce::DynamicObject();
    summary->setProperty ("file", path);
    summary->setProperty ("windows", windows);
    summary->setProperty ("voicedMismatches", voicedMismatches);
    summary->setProperty ("largestCents", largestCents);
    summary->setProperty ("differing", differing);
    std::cout << juce::JSON::toString (juce::var (summary), true) << '\n';
    return 0;
}
