#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

namespace quorvin
{

/** Reads every audio file FFmpeg's libraries decode: MP3 of all MPEG versions, AAC and Apple
    Lossless in MP4, Opus, µ-law and A-law, AU, AIFF-C, 64-bit float WAV and more.

    The file's content chooses the demuxer, so it claims any file name; register it after the
    formats that should keep theirs. Its readers give 32-bit float samples, report the length of
    the audio itself (the encoder's delay and padding removed where the file records them), and
    land on the exact sample of any read position. Reading decodes: call readers from a reading
    thread, never from the audio thread. */
class FFmpegAudioFormat final : public juce::AudioFormat
{
public:
    FFmpegAudioFormat();

    bool canHandleFile (const juce::File&) override;
    juce::Array<int> getPossibleSampleRates() override;
    juce::Array<int> getPossibleBitDepths() override;
    bool canDoStereo() override;
    bool canDoMono() override;
    bool isCompressed() override;

    juce::AudioFormatReader* createReaderFor (juce::InputStream* sourceStream, bool deleteStreamIfOpeningFails) override;

    /** Writing is not offered: always nullptr. */
    juce::AudioFormatWriter* createWriterFor (juce::OutputStream*, double, unsigned int, int,
                                              const juce::StringPairArray&, int) override;
};

} // namespace quorvin
