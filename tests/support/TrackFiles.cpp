/*
 * Keeps track files in a temporary folder, writes and encodes them there, and opens them with the
 * formats `registerTrackFormats` sets up.
 */
#include "support/TrackFiles.h"

#include "playback/TrackFormats.h"

namespace quorvin::test
{
namespace
{
// Encoding a five-minute track takes well under this on a busy machine.
constexpr int encoderTimeoutMs = 600000;
} // namespace

TrackFolder::TrackFolder()
{
    // The `TemporaryFile` only supplies an unused path; the folder is made here and removed with
    // its contents in the destructor, before `folder` itself goes.
    directory.createDirectory();
}

TrackFolder::~TrackFolder()
{
    directory.deleteRecursively();
}

juce::File TrackFolder::file (const juce::String& name) const
{
    return directory.getChildFile (name);
}

bool TrackFolder::encode (const juce::File& source, const juce::String& name, const juce::StringArray& encoder) const
{
    const auto made = file (name);
    if (made.existsAsFile())
        return true;

    juce::StringArray command (encoder);
    // Both placeholders must be present as whole arguments, not as parts of longer ones.
    command.set (command.indexOf ("IN"), source.getFullPathName());
    command.set (command.indexOf ("OUT"), made.getFullPathName());

    juce::ChildProcess process;
    if (! process.start (command))
        return false;

    // Drains the output first, since an encoder blocked on a full pipe would never exit.
    process.readAllProcessOutput();
    return process.waitForProcessToFinish (encoderTimeoutMs) && process.getExitCode() == 0;
}

void writeWav (const juce::File& file, const juce::AudioBuffer<float>& samples, double sampleRate)
{
    // `FileOutputStream` appends to an existing file, so the old one must go.
    file.deleteFile();
    juce::WavAudioFormat wav;
    // The writer owns the stream, and its destruction on return completes the WAV header.
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (new juce::FileOutputStream (file), sampleRate, static_cast<unsigned int> (samples.getNumChannels()), 16, {}, 0));
    writer->writeFromAudioSampleBuffer (samples, 0, samples.getNumSamples());
}

std::unique_ptr<juce::AudioFormatReader> openTrack (const juce::File& file)
{
    juce::AudioFormatManager formats;
    registerTrackFormats (formats);
    return std::unique_ptr<juce::AudioFormatReader> (formats.createReaderFor (file));
}

} // namespace quorvin::test
