#pragma once

#include <juce_core/juce_core.h>

namespace quorvin
{

class AudioHost;

/** "input-devices": lists every input device of every device type. */
void handleInputDevices (AudioHost& host, const juce::String& requestId);

} // namespace quorvin
