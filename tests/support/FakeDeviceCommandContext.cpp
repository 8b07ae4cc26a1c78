/*
 * Brings up the given manager with no inputs and two outputs, and throws if that leaves an error
 * or no current device.
 */
#include "support/FakeDeviceCommandContext.h"

#include <stdexcept>

namespace quorvin::test
{

FakeDeviceCommandContext::FakeDeviceCommandContext (juce::AudioDeviceManager& deviceManager)
    : manager (deviceManager)
{
    const auto error = manager.initialise (0, 2, nullptr, true);

    if (error.isNotEmpty() || manager.getCurrentAudioDevice() == nullptr)
        throw std::runtime_error ("The fake devices opened no output: " + error.toStdString());
}

} // namespace quorvin::test
