#pragma once

#include <juce_core/juce_core.h>

namespace quorvin
{

class AudioHost;

/** "input-devices": lists every input device of every device type. */
void handleInputDevices (AudioHost& host, const juce::String& requestId);

/** "input-routing": what a session on an input device would get, without changing the set-up. */
void handleInputRouting (AudioHost& host, const juce::String& requestId, const juce::var& options);

/** "output-device": moves playback and monitoring to another output of the input's driver. */
void handleOutputDevice (AudioHost& host, const juce::String& requestId, const juce::var& options);

} // namespace quorvin
