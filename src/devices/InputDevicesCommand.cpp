/*
 * Rescans each available driver and answers with one flat list of their inputs, plus the name of
 * the current driver. It opens no device and changes no set-up.
 */
#include "devices/DeviceCommands.h"
#include "devices/DeviceCommandContext.h"
#include "devices/DeviceSetup.h"
#include "protocol/EventWriter.h"

namespace quorvin
{

void handleInputDevices (DeviceCommandContext& context, const juce::String& requestId)
{
    auto& manager = context.deviceManager();
    auto event = makeEvent ("requestId", requestId, "input-devices");
    auto* current = manager.getCurrentDeviceTypeObject();
    juce::Array<juce::var> devices;

    for (auto* type : manager.getAvailableDeviceTypes())
    {
        if (type == nullptr)
            continue;

        scanDevices (manager, *type);
        const auto typeName = type->getTypeName();
        const auto names = type->getDeviceNames (true);
        const auto defaultIndex = type->getDefaultDeviceIndex (true);

        // An entry is marked default only on the current type, so at most one in the whole list
        // is, although each driver has a default of its own.
        for (int i = 0; i < names.size(); ++i)
            devices.add (makeDeviceEntry (typeName, names[i], true, type == current && i == defaultIndex));
    }

    // Without a current type the property is left out rather than sent empty.
    if (current != nullptr)
        event->setProperty ("deviceType", current->getTypeName());

    event->setProperty ("devices", devices);
    writeEvent (juce::var (event.get()));
}

} // namespace quorvin
