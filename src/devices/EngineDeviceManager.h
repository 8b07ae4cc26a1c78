#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

namespace quorvin
{

/** The engine's device manager: JACK is offered before ALSA.

    The manager opens the first device type that has devices. A Linux musician who runs a JACK
    server expects the engine to join it rather than grab the sound card underneath it, so JACK
    comes first; without a server it lists nothing and ALSA is used.
*/
class EngineDeviceManager : public juce::AudioDeviceManager
{
public:
    void createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types) override;
};

/** Keeps the JACK and ALSA client libraries from printing their own messages on standard error.
    Call it before the first device scan. */
void silenceAudioLibraryMessages();

} // namespace quorvin
