#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

namespace quorvin::test
{

/** A temporary folder of track files: sources written from samples and copies of them made with
    the system's encoders. It goes with the object. */
class TrackFolder
{
public:
    TrackFolder();
    ~TrackFolder();

    TrackFolder (const TrackFolder&) = delete;
    TrackFolder& operator= (const TrackFolder&) = delete;

    juce::File file (const juce::String& name) const;

    /** Makes `name` from `source` with `encoder`, whose "IN" and "OUT" arguments stand for the two
        files, unless it is there already; true when the encoder ran and succeeded. */
    bool encode (const juce::File& source, const juce::String& name, const juce::StringArray& encoder) const;

private:
    juce::TemporaryFile folder;
    juce::File directory = folder.getFile();
};

/** Writes `samples` to `file` as a 16-bit WAV file at `sampleRate`, replacing what was there. */
void writeWav (const juce::File& file, const juce::AudioBuffer<float>& samples, double sampleRate);

/** Opens `file` with the readers "load" chooses from, or returns null. */
std::unique_ptr<juce::AudioFormatReader> openTrack (const juce::File& file);

} // namespace quorvin::test
