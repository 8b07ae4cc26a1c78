#pragma once

#include <juce_core/juce_core.h>

namespace quorvin
{

class DeviceCommandContext;

/** "input-devices": lists every input device of every device type. */
void handleInputDevices (DeviceCommandContext& context, const juce::String& requestId);

/** "input-routing": what a session on an input device would get, without changing the set-up. */
void handleInputRouting (DeviceCommandContext& context, const juce::String& requestId, const juce::var& options);

/** "output-device": moves playback and monitoring to another output of the input's driver. */
void handleOutputDevice (DeviceCommandContext& context, const juce::String& requestId, const juce::var& options);

/** "input-start": opens the chosen input (with an output of its driver), installs the session
    and starts capture, monitoring and analysis. */
void handleInputStart (DeviceCommandContext& context, const juce::String& requestId, const juce::String& sessionId,
                       const juce::var& options);

/** "input-stop": ends the session and closes the input side, leaving the output playing. */
void handleInputStop (DeviceCommandContext& context, const juce::String& requestId, const juce::String& sessionId);

} // namespace quorvin
