#pragma once

#include "host/AudioHost.h"
#include "support/EventCapture.h"
#include "support/FakeAudioDevices.h"

#include <juce_events/juce_events.h>

#include <memory>

namespace quorvin::test
{

/** An engine on one fake stereo-in, stereo-out device (48 kHz, 256-sample blocks) whose
    callback the test drives itself; events go to `events` instead of standard output. Its
    status and analysis threads do not run: the test ticks and runs analysis passes itself. */
struct TestHost
{
    explicit TestHost (FakeDeviceLayout device = { { "in 1", "in 2" }, { "out 1", "out 2", "out 3", "out 4" } });

    /** Writes a stereo WAV file of `seconds` of a `frequency` Hz sine and loads it. */
    void loadSine (double seconds, double frequency = 440.0, double fileRate = 48000.0);

    juce::ScopedJuceInitialiser_GUI juce;
    EventCapture events;
    FakeDeviceManager manager;
    std::unique_ptr<AudioHost> host;
    juce::TemporaryFile trackFile { ".wav" };
};

} // namespace quorvin::test
