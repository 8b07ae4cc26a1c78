// Renders a recording through the monitoring amp offline, so that tone presets can be
// auditioned and compared without an audio device.

#include "monitor/AmpProcessor.h"
#include "monitor/InputOutputRouting.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <iostream>
#include <memory>

namespace
{
constexpr const char* usage =
    "Usage: quorvin_render_tone [options] INPUT.wav OUTPUT.wav\n"
    "\n"
    "Renders INPUT.wav through the engine's monitoring amp into a new mono WAV file\n"
    "(24-bit, same sample rate and length), exactly as the instrument would be heard.\n"
    "\n"
    "Options:\n"
    "  --preset NAME    direct, guitar-clean, guitar-crunch, guitar-lead, bass-clean or\n"
    "                   bass-drive; any other name renders silence (default guitar-clean)\n"
    "  --level PERCENT  monitor level, 0 to 100 (default 100)\n"
    "  --channel N      input channel to read, -1 for the mix of all channels (default -1)\n"
    "  --gain G         linear input gain before the amp (default 1)\n"
    "  --block N        processing block size in samples (default 256)\n"
    "  --help           show this text\n";

struct Options
{
    juce::String preset = "guitar-clean";
    double level = 100.0;
    int channel = -1;
    float gain = 1.0f;
    int blockSize = 256;
    juce::File input, output;
};

/** Parses the command line; prints the reason and returns false when it cannot be used. */
bool parse (const juce::StringArray& args, Options& options, bool& showHelp)
{
    juce::StringArray files;

    for (int i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];
        if (arg == "--help" || arg == "-h")
        {
            showHelp = true;
            return true;
        }

        if (arg.startsWith ("--"))
        {
            if (i + 1 >= args.size())
            {
                std::cerr << "Missing value for " << arg << "\n";
                return false;
            }

            const auto value = args[++i];
            if (arg == "--preset")
                options.preset = value;
            else if (arg == "--level")
                options.level = value.getDoubleValue();
            else if (arg == "--channel")
                options.channel = value.getIntValue();
            else if (arg == "--gain")
                options.gain = value.getFloatValue();
            else if (arg == "--block")
                options.blockSize = std::max (1, value.getIntValue());
            else
            {
                std::cerr << "Unknown option " << arg << "\n";
                return false;
            }
            continue;
        }

        files.add (arg);
    }

    if (files.size() != 2)
    {
        std::cerr << "Expected an input and an output file.\n";
        return false;
    }

    options.input = juce::File::getCurrentWorkingDirectory().getChildFile (files[0]);
    options.output = juce::File::getCurrentWorkingDirectory().getChildFile (files[1]);
    return true;
}

int render (const Options& options)
{
    juce::WavAudioFormat wav;

    auto source = options.input.createInputStream();
    std::unique_ptr<juce::AudioFormatReader> reader (source == nullptr ? nullptr : wav.createReaderFor (source.release(), true));
    if (reader == nullptr)
    {
        std::cerr << "Cannot read " << options.input.getFullPathName() << " as a WAV file.\n";
        return 1;
    }

    options.output.deleteFile();
    auto stream = options.output.createOutputStream();
    std::unique_ptr<juce::AudioFormatWriter> writer (stream == nullptr ? nullptr
                                                                       : wav.createWriterFor (stream.get(), reader->sampleRate, 1, 24, {}, 0));
    if (writer == nullptr)
    {
        std::cerr << "Cannot write " << options.output.getFullPathName() << ".\n";
        return 1;
    }
    stream.release(); // the writer owns it now

    quorvin::AmpProcessor amp;
    amp.setLevel (options.level);
    amp.prepare (reader->sampleRate, options.blockSize);
    amp.setPreset (options.preset);

    const auto channels = static_cast<int> (reader->numChannels);
    juce::AudioBuffer<float> recording (channels, options.blockSize);
    juce::AudioBuffer<float> monitor (1, options.blockSize);

    for (juce::int64 start = 0; start < reader->lengthInSamples; start += options.blockSize)
    {
        const auto length = static_cast<int> (std::min<juce::int64> (options.blockSize, reader->lengthInSamples - start));
        reader->read (&recording, 0, length, start, true, true);

        monitor.setSize (1, length, false, false, true);
        auto* samples = monitor.getWritePointer (0);
        for (int i = 0; i < length; ++i)
            samples[i] = quorvin::readInputSample (recording.getArrayOfReadPointers(), channels, i, options.channel, options.gain);

        amp.process (monitor);

        if (! writer->writeFromAudioSampleBuffer (monitor, 0, length))
        {
            std::cerr << "Writing " << options.output.getFullPathName() << " failed.\n";
            return 1;
        }
    }

    return 0;
}
} // namespace

int main (int argc, char* argv[])
{
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    Options options;
    bool showHelp = false;
    if (! parse (args, options, showHelp))
    {
        std::cerr << usage;
        return 2;
    }

    if (showHelp)
    {
        std::cout << usage;
        return 0;
    }

    return render (options);
}
