#include "playback/TrackEnd.h"

namespace quorvin
{

bool trackHasEnded (const juce::AudioTransportSource& transport, juce::int64 trackLength)
{
    if (transport.isPlaying())
        return false;

    if (transport.hasStreamFinished())
        return true;

    if (trackLength <= 0)
        return false;

    // The transport counts device samples and the track its own: a seek to the end goes from
    // seconds to device samples to track samples, and the position reads back through one more
    // conversion, each rounding down. It lands short of the length by at most one track sample
    // (in device samples, rounded up) plus one device sample.
    const auto total = transport.getTotalLength();
    const auto deviceSamplesPerTrackSample = (total + trackLength - 1) / trackLength;
    return transport.getNextReadPosition() + deviceSamplesPerTrackSample + 1 >= total;
}

} // namespace quorvin
