#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

namespace quorvin
{

/** Registers the readers of backing tracks: JUCE's WAV, AIFF, FLAC and Ogg Vorbis readers for
    the files that carry their extensions, then FFmpeg for everything else (MP3 included), which
    recognises a file by its content whatever its name. */
void registerTrackFormats (juce::AudioFormatManager& formats);

} // namespace quorvin
