#include "playback/TrackFormats.h"

#include "playback/FFmpegAudioFormat.h"

namespace quorvin
{

void registerTrackFormats (juce::AudioFormatManager& formats)
{
    formats.registerFormat (new juce::WavAudioFormat(), true);
    formats.registerFormat (new juce::AiffAudioFormat(), false);
    formats.registerFormat (new juce::FlacAudioFormat(), false);
    formats.registerFormat (new juce::OggVorbisAudioFormat(), false);
    formats.registerFormat (new FFmpegAudioFormat(), false);
}

} // namespace quorvin
