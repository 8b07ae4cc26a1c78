// Runs the note analyser over a sound file the way the engine runs it over live input, and prints
// one "input-analysis" line per window: for tuning and debugging the scoring off-line.

#include "analysis/AnalysisEvent.h"
#include "analysis/NoteAnalyzer.h"
#include "analysis/PitchHelpers.h"
#include "devices/SessionOptions.h"
#include "protocol/JsonWriter.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <optional>

namespace
{
// The ranges and defaults quoted here repeat those in `Options` and `parseOptions`; change them
// together.
constexpr const char* usage = R"(Usage: quorvin_analyze_wav [options] FILE

Analyses a sound file (WAV, AIFF, FLAC, Ogg Vorbis) as the engine analyses live input: every 35 ms
a window of the newest samples (4096, or two periods of 30 Hz for a bass when that is longer) goes
through pitch detection and chord job scoring. Prints one "input-analysis" JSON line per window;
its "timing.capturedAtMs" is the position of the window's newest sample in the file.

Options:
  --context JSON     pitch context, e.g. '{"instrument":"bass","stringCount":5,"tuning":[-2],
                     "capo":0,"centOffset":0}'; @PATH reads the JSON from a file
  --jobs JSON        chord jobs (at most 8 of at most 8 notes), e.g.
                     '[{"key":"A","notes":[{"s":1,"f":0},{"s":2,"f":2}]}]'; @PATH reads a file
  --tolerance CENTS  pitch tolerance of the scoring, 10..100 (default 50)
  --hit-ratio RATIO  share of a chord's notes that must sound, 0.25..1 (default 0.6)
  --channel N|mono   0-based channel to analyse, or the mix of all channels (default 0)
  --block-size N     consider a window only at the end of each N-sample block, as a device
                     delivers input (default 1: windows exactly 35 ms apart)
  --help             show this text
)";

struct Options
{
    juce::File file;
    quorvin::PitchContext context;
    std::vector<quorvin::ChordJob> jobs;
    double toleranceCents = 50.0;
    double hitRatio = 0.6;
    // -1 stands for the mix of all channels.
    int channel = 0;
    int blockSize = 1;
};

// Exit code 2 marks bad arguments, while `main` returns 1 for an unreadable file or failed output.
// `std::exit` does not unwind the stack, so destructors of local objects do not run.
[[noreturn]] void fail (const juce::String& message)
{
    std::cerr << "quorvin_analyze_wav: " << message << "\n(see --help)\n";
    std::exit (2);
}

juce::var parseJsonArgument (const juce::String& argument, const char* option)
{
    auto text = argument;
    if (text.startsWith ("@"))
    {
        // Relative paths start at the working directory; an absolute path after the @ is taken as
        // it is.
        const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (text.substring (1));
        if (! file.existsAsFile())
            fail (juce::String (option) + ": no such file: " + file.getFullPathName());
        text = file.loadFileAsString();
    }

    juce::var value;
    if (juce::JSON::parse (text, value).failed())
        fail (juce::String (option) + ": not valid JSON");
    return value;
}

double parseNumber (const juce::String& text, const char* option)
{
    char* end = nullptr;
    const auto value = std::strtod (text.toRawUTF8(), &end);
    // `end` must reach the terminator, so "50x" is refused. Empty text needs its own test, because
    // `strtod` then stops at once on the terminator and would pass as 0.
    if (text.isEmpty() || *end != '\0')
        fail (juce::String (option) + ": not a number: " + text);
    return value;
}

Options parseOptions (int argc, char** argv)
{
    Options options;
    std::optional<juce::String> path;

    for (int i = 1; i < argc; ++i)
    {
        const juce::String argument (argv[i]);
        // Advances `i` past the value, so the loop does not read it as an option; call it just
        // once per option. The value may begin with a dash.
        const auto value = [&] () -> juce::String
        {
            if (i + 1 >= argc)
                fail (argument + " needs a value");
            return juce::String (argv[++i]);
        };

        if (argument == "--help" || argument == "-h")
        {
            std::cout << usage;
            std::exit (0);
        }
        else if (argument == "--context")
            options.context = quorvin::parsePitchContext (parseJsonArgument (value(), "--context"));
        else if (argument == "--jobs")
        {
            const auto jobs = parseJsonArgument (value(), "--jobs");
            if (! jobs.isArray())
                fail ("--jobs: expected an array of jobs");
            options.jobs = quorvin::parseChordJobs (jobs);
        }
        else if (argument == "--tolerance")
            options.toleranceCents = std::clamp (parseNumber (value(), "--tolerance"), 10.0, 100.0);
        else if (argument == "--hit-ratio")
            options.hitRatio = std::clamp (parseNumber (value(), "--hit-ratio"), 0.25, 1.0);
        else if (argument == "--channel")
        {
            const auto channel = value();
            // Fractions are cut off, so 1.9 selects channel 1. The upper limit is checked in
            // `readInput`, once the file's channel count is known. A plain -1 means the same as
            // "mono".
            options.channel = channel == "mono" ? -1 : static_cast<int> (parseNumber (channel, "--channel"));
        }
        else if (argument == "--block-size")
            options.blockSize = std::max (1, static_cast<int> (parseNumber (value(), "--block-size")));
        else if (argument.startsWith ("-") || path)
            fail ("unexpected argument: " + argument);
        else
            path = argument;
    }

    // The file name may stand anywhere among the options; a second one was already refused in the
    // loop, as was any unknown argument with a leading dash.
    if (! path)
        fail ("no input file given");

    options.file = juce::File::getCurrentWorkingDirectory().getChildFile (*path);
    return options;
}

/** The chosen channel of the whole file, or the average of all channels. */
std::vector<float> readInput (juce::AudioFormatReader& reader, int channel)
{
    const auto channels = static_cast<int> (reader.numChannels);
    if (channel >= channels || channel < -1)
        fail ("--channel: the file has " + juce::String (channels) + " channel(s)");

    // `AudioBuffer` counts samples in `int`, so a longer file is cut at that limit. The whole
    // input is held in memory.
    const auto length = static_cast<int> (std::min<juce::int64> (reader.lengthInSamples, std::numeric_limits<int>::max()));
    juce::AudioBuffer<float> buffer (channels, length);
    reader.read (&buffer, 0, length, 0, true, true);

    std::vector<float> input (static_cast<size_t> (length), 0.0f);
    for (int c = 0; c < channels; ++c)
    {
        if (channel >= 0 && c != channel)
            continue;

        // Averaging keeps the mix within full scale: two channels at 0.5 and 0.1 give 0.3. A
        // single chosen channel passes unchanged.
        const auto gain = channel < 0 ? 1.0f / static_cast<float> (channels) : 1.0f;
        const auto* samples = buffer.getReadPointer (c);
        for (size_t i = 0; i < input.size(); ++i)
            input[i] += gain * samples[i];
    }

    return input;
}
} // namespace

int main (int argc, char** argv)
{
    const auto options = parseOptions (argc, argv);

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (options.file));
    if (reader == nullptr)
    {
        std::cerr << "quorvin_analyze_wav: cannot read " << options.file.getFullPathName() << '\n';
        return 1;
    }

    const auto sampleRate = reader->sampleRate;
    const auto input = readInput (*reader, options.channel);
    const auto windowLength = static_cast<size_t> (quorvin::minimumAnalysisSamples (options.context.isBass, sampleRate));
    // Rounded up so that windows are never closer than the spacing: 35 ms at 44.1 kHz is 1543.5
    // samples, which becomes 1544.
    const auto spacing = static_cast<size_t> (std::ceil (sampleRate * quorvin::analysisSpacingMs / 1000.0));
    const auto blockSize = static_cast<size_t> (options.blockSize);
    const auto sessionId = options.file.getFileName();

    const quorvin::NoteAnalyzer analyzer;
    std::vector<float> window;
    // Empty until the first window, which therefore waits only for enough samples and not for the
    // spacing.
    std::optional<size_t> lastEnd;
    quorvin::InputLevelMeter meter;
    int id = 0;

    // `end` counts the samples delivered so far, and a last partial block is not analysed. With
    // 256-sample blocks, a 4096-sample window and a spacing of 1680, the first window ends at
    // 4096. The next could end at 5776, but the first block end past that is 5888.
    for (auto end = blockSize; end <= input.size(); end += blockSize)
    {
        // The first test also protects the unsigned subtraction `end - windowLength` below from
        // wrapping round.
        if (end < windowLength || (lastEnd && end - *lastEnd < spacing))
            continue;

        // Windows overlap when the spacing is shorter than the window: the one ending at 5888
        // reuses samples 1792 to 4095 of the one before.
        window.assign (input.begin() + static_cast<std::ptrdiff_t> (end - windowLength),
                       input.begin() + static_cast<std::ptrdiff_t> (end));

        // Only the analysis is timed, not the copying, metering or printing. The steady clock is
        // immune to changes of the system time.
        const auto started = std::chrono::steady_clock::now();
        const auto result = analyzer.analyze (window, sampleRate, options.context, options.jobs, options.toleranceCents, options.hitRatio);
        const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;

        // The level covers the samples since the previous line, as the engine's does.
        float peak = 0.0f;
        double sumOfSquares = 0.0;
        // Runs from the previous window's end, or from the start of the file for the first line,
        // so the levels count each sample up to the last window once although the windows overlap.
        for (auto k = lastEnd.value_or (0); k < end; ++k)
        {
            peak = std::max (peak, std::abs (input[k]));
            sumOfSquares += static_cast<double> (input[k]) * input[k];
        }
        meter.add (static_cast<int> (end - lastEnd.value_or (0)), peak, sumOfSquares);

        // The time comes from the position in the file, not from a clock: a window ending at
        // sample 4096 at 48 kHz gets 85.3 ms. Of the values here, only the elapsed time varies
        // between runs.
        const quorvin::AnalysisTiming timing { 1000.0 * static_cast<double> (end) / sampleRate, 0.0, elapsed.count(), sampleRate };
        // The reading must be taken after `meter.add` above, or this line would lack its own
        // samples. Ids start at 1.
        std::cout << quorvin::toJsonLine (quorvin::makeAnalysisEvent (sessionId, ++id, result, timing, meter.takeReading())) << '\n';
        lastEnd = end;
    }

    // Reports output that could not be written. A file shorter than one window prints nothing and
    // still counts as success.
    return std::cout.good() ? 0 : 1;
}
