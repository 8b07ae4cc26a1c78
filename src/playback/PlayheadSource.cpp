/*
 * Forwards each call to the wrapped source and, after construction, a block or a seek, stores that
 * source's read position divided by its rate in the shared atomic.
 */
#include "playback/PlayheadSource.h"

namespace quorvin
{

// A rate that is zero, negative or NaN becomes 1.0, so the division in `publish` stays finite.
PlayheadSource::PlayheadSource (juce::PositionableAudioSource& wrapped, double rate, std::atomic<double>& published) noexcept
    : source (wrapped), sourceRate (rate > 0.0 ? rate : 1.0), seconds (published)
{
    publish();
}

void PlayheadSource::prepareToPlay (int samplesPerBlockExpected, double sampleRate)
{
    source.prepareToPlay (samplesPerBlockExpected, sampleRate);
}

void PlayheadSource::releaseResources()
{
    source.releaseResources();
}

void PlayheadSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    source.getNextAudioBlock (info);
    // Must follow the read, or the value would lag by one block.
    publish();
}

void PlayheadSource::setNextReadPosition (juce::int64 newPosition)
{
    source.setNextReadPosition (newPosition);
    publish();
}

juce::int64 PlayheadSource::getNextReadPosition() const
{
    return source.getNextReadPosition();
}

juce::int64 PlayheadSource::getTotalLength() const
{
    return source.getTotalLength();
}

bool PlayheadSource::isLooping() const
{
    return source.isLooping();
}

void PlayheadSource::setLooping (bool shouldLoop)
{
    source.setLooping (shouldLoop);
}

// Position 88200 at rate 44100 gives 2.0. Relaxed order suffices for the number alone; it makes no
// other data visible to the reader.
void PlayheadSource::publish() noexcept
{
    seconds.store (static_cast<double> (source.getNextReadPosition()) / sourceRate, std::memory_order_relaxed);
}

} // namespace quorvin
