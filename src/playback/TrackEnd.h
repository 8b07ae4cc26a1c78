#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

namespace quorvin
{

/** Whether the track is at its end with the transport stopped: playback ran off the end (the
    transport stops itself only once it has read past the end, so a transport that still plays
    has not ended yet), or a seek moved the paused track to its end. `trackLength` is the
    track's length in its own samples. */
bool trackHasEnded (const juce::AudioTransportSource& transport, juce::int64 trackLength);

} // namespace quorvin
