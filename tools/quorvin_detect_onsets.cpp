// Runs the onset detector over sound files the way the engine runs it over live input, block by
// block: for measuring and tuning the detector off-line.

#include "analysis/OnsetDetector.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <limits>

namespace
{
constexpr const char* usage = R"(Usage: quorvin_detect_onsets FILE...

Feeds each sound file (WAV, AIFF, FLAC, Ogg Vorbis; the mix of its channels) through the onset
detector in blocks of 256 samples and prints one JSON line per file:
{"file": PATH, "sampleRate": RATE, "onsets": [[SAMPLE, STRENGTH], ...]}.
)";

constexpr int blockSize = 256;
} // namespace

int main (int argc, char** argv)
{
    if (argc < 2 || juce::String (argv[1]) == "--help")
    {
        std::cout << usage;
        return argc < 2 ? 2 : 0;
    }

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    quorvin::OnsetDetector detector;
    std::array<quorvin::Onset, 16> found;

    for (int i = 1; i < argc; ++i)
    {
        const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (argv[i]);
        const std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
        if (reader == nullptr)
        {
            std::cerr << "quorvin_detect_onsets: cannot read " << file.getFullPathName() << '\n';
            return 1;
        }

        const auto channels = static_cast<int> (reader->numChannels);
        const auto length = static_cast<int> (std::min<juce::int64> (reader->lengthInSamples, std::numeric_limits<int>::max()));
        juce::AudioBuffer<float> buffer (channels, length);
        reader->read (&buffer, 0, length, 0, true, true);
        for (int c = 1; c < channels; ++c)
            buffer.addFrom (0, 0, buffer, c, 0, length);
        buffer.applyGain (0, 0, length, 1.0f / static_cast<float> (channels));

        detector.prepare (reader->sampleRate);
        juce::String onsets;
        for (int start = 0; start < length; start += blockSize)
        {
            const auto count = detector.process (buffer.getReadPointer (0, start), std::min (blockSize, length - start),
                                                 found.data(), static_cast<int> (found.size()));
            for (int k = 0; k < count; ++k)
                onsets << (onsets.isEmpty() ? "" : ", ") << "[" << juce::String (found[static_cast<size_t> (k)].sample)
                       << ", " << juce::String (found[static_cast<size_t> (k)].strength, 3) << "]";
        }

        std::cout << "{\"file\": " << juce::JSON::toString (file.getFullPathName()) << ", \"sampleRate\": "
                  << reader->sampleRate << ", \"onsets\": [" << onsets << "]}\n";
    }

    return std::cout.good() ? 0 : 1;
}
