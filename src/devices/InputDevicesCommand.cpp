#include "devices/DeviceCommands.h"
#include "devices/DeviceIdentifiers.h"
#include "host/AudioHost.h"
#include "host/EventWriter.h"

namespace quorvin
{

void handleInputDevices (AudioHost& host, const juce::String& requestId)
{
    auto event = makeEvent ("requestId", requestId, "input-devices");
    auto* current = host.deviceManager.getCurrentDeviceTypeObject();
    juce::Array<juce::var> devices;

    for (auto* type : host.deviceManager.getAvailableDeviceTypes())
    {
        if (type == nullptr)
            continue;

        type->scanForDevices();
        const auto typeName = type->getTypeName();
        const auto names = type->getDeviceNames (true);
        const auto defaultIndex = type->getDefaultDeviceIndex (true);

        for (int i = 0; i < names.size(); ++i)
        {
            auto* entry = new juce::DynamicObject();
            entry->setProperty ("id", makeDeviceId (typeName, names[i]));
            entry->setProperty ("name", names[i]);
            entry->setProperty ("deviceType", typeName);
            entry->setProperty ("isDefault", type == current && i == defaultIndex);
            devices.add (juce::var (entry));
        }
    }

    if (current != nullptr)
        event->setProperty ("deviceType", current->getTypeName());

    event->setProperty ("devices", devices);
    writeEvent (juce::var (event.get()));
}

} // namespace quorvin
