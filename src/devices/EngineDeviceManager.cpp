/*
 * Fixes the order in which drivers are offered to the JUCE device manager and gives the JACK and
 * ALSA libraries handlers that discard their messages.
 */
#include "devices/EngineDeviceManager.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>

namespace quorvin
{
namespace
{
void ignoreJackMessage (const char*) {}

void ignoreAlsaMessage (const char*, int, const char*, int, const char*, ...) {}
} // namespace

void EngineDeviceManager::createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types)
{
    // JUCE returns null for a driver it was built without. The owned array deletes the types added
    // to it.
    if (auto* jack = juce::AudioIODeviceType::createAudioIODeviceType_JACK())
        types.add (jack);

    if (auto* alsa = juce::AudioIODeviceType::createAudioIODeviceType_ALSA())
        types.add (alsa);
}

void silenceAudioLibraryMessages()
{
    jack_set_error_function (ignoreJackMessage);
    jack_set_info_function (ignoreJackMessage);
    snd_lib_error_set_handler (ignoreAlsaMessage);
}

} // namespace quorvin
