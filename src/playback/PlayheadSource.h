#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>

namespace quorvin
{

/** Passes a positionable source through unchanged and publishes its read position, in seconds
    of the source, to an atomic any thread may read: the audio thread learns where the track is
    without taking the transport's lock.

    Placed between the transport and the track's read-ahead buffer, the published value is the
    position of the next sample the transport will play (in the loop's stream, which runs on
    through seeks and loop rounds), updated after every block it pulls and at every seek.
*/
class PlayheadSource final : public juce::PositionableAudioSource
{
public:
    /** Wraps `source` (not owned), whose samples run at `sourceRate`; publishes to `seconds`. */
    PlayheadSource (juce::PositionableAudioSource& source, double sourceRate, std::atomic<double>& seconds) noexcept;

    void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override;
    void releaseResources() override;
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;
    void setNextReadPosition (juce::int64 newPosition) override;
    juce::int64 getNextReadPosition() const override;
    juce::int64 getTotalLength() const override;
    bool isLooping() const override;
    void setLooping (bool shouldLoop) override;

private:
    void publish() noexcept;

    juce::PositionableAudioSource& source;
    double sourceRate;
    std::atomic<double>& seconds;
};

} // namespace quorvin
