/*
 * Opens, switches and restores audio devices for the device commands, riding out moments when the
 * audio server refuses a client or a scan. A command passes its open step to changeDevice, which
 * remembers the working type and set-up, runs the step and puts both back if it returns an error.
 * The steps apply their set-up through retryDeviceOpen, with worthReopening deciding after each
 * failure whether another attempt makes sense. The look-up and scan helpers use the same attempt
 * limit and pause.
 */
#include "devices/DeviceSetup.h"

#include "devices/DeviceCommandContext.h"

#include <chrono>
#include <thread>

namespace quorvin
{

juce::BigInteger firstChannels (int count)
{
    juce::BigInteger bits;
    // A count of 3 sets bits 0, 1 and 2; zero or a negative count gives an empty mask.
    if (count > 0)
        bits.setRange (0, count, true);
    return bits;
}

juce::var toJsonArray (const juce::StringArray& names)
{
    juce::Array<juce::var> list;
    for (const auto& name : names)
        list.add (name);
    return list;
}

juce::var makeDeviceEntry (const juce::String& typeName, const juce::String& deviceName, bool withType, bool isDefault)
{
    // The object is reference-counted: the var returned below takes hold of it, and it is freed
    // with the last var that refers to it.
    auto* entry = new juce::DynamicObject();
    entry->setProperty ("id", makeDeviceId (typeName, deviceName));
    entry->setProperty ("name", deviceName);
    if (withType)
        entry->setProperty ("deviceType", typeName);
    entry->setProperty ("isDefault", isDefault);
    return juce::var (entry);
}

namespace
{
void pauseBeforeRetrying()
{
    std::this_thread::sleep_for (std::chrono::milliseconds (deviceRetryPauseMs));
}

bool listsNothing (juce::AudioIODeviceType& type)
{
    // Reads the result of the last scan without scanning, so callers decide when the list is
    // refreshed.
    return type.getDeviceNames (true).isEmpty() && type.getDeviceNames (false).isEmpty();
}

// JUCE's answers when a device could not be reached: the type's last scan does not list it, the
// type could not create it, or the JACK server refused the device's client.
constexpr const char* unreachableErrorStarts[] = { "No such device: ", "Can't open the audio device!",
                                                   "No JACK client running" };

bool isUnreachableDeviceError (const juce::String& error)
{
    // Only the start is compared, because the text can go on with details such as the device's
    // name.
    for (const auto* start : unreachableErrorStarts)
        if (error.startsWith (start))
            return true;

    return false;
}
} // namespace

juce::String retryDeviceOpen (const std::function<juce::String()>& open,
                              const std::function<bool (const juce::String& error)>& retry)
{
    // With five attempts the loop body runs at most four times, so the pauses add up to at most 4
    // x 250 ms = 1 s, on top of the time spent in `open` and `retry`.
    auto error = open();

    // A refusal from a reached device is answered at once: only a real retry waits.
    for (int attempt = 1; attempt < deviceOpenAttempts && error.isNotEmpty() && retry (error); ++attempt)
    {
        pauseBeforeRetrying();
        error = open();
    }

    return error;
}

bool worthReopening (juce::AudioDeviceManager& manager, const juce::AudioDeviceManager::AudioDeviceSetup& setup,
                     const juce::String& error)
{
    auto* type = manager.getCurrentDeviceTypeObject();

    if (type == nullptr || ! isUnreachableDeviceError (error))
        return false;

    // A scan that lists nothing may have been refused itself; the open after it could only fail.
    type->scanForDevices();

    if (listsNothing (*type))
        type->scanForDevices();

    // Still nothing after two scans: answering true lets the caller pause and try again instead of
    // giving up on a device that may be there.
    if (listsNothing (*type))
        return true;

    const auto inputs = type->getDeviceNames (true);
    const auto outputs = type->getDeviceNames (false);
    // An empty name means that direction is not asked for, so it cannot rule out a retry. A named
    // device missing from a list that does have entries ends the retries.
    return (setup.inputDeviceName.isEmpty() || inputs.contains (setup.inputDeviceName))
        && (setup.outputDeviceName.isEmpty() || outputs.contains (setup.outputDeviceName));
}

juce::String applyDeviceSetup (juce::AudioDeviceManager& manager, const juce::AudioDeviceManager::AudioDeviceSetup& setup)
{
    // The scan inside `worthReopening` runs between attempts, so the next call to the manager
    // works from a fresh device list.
    return retryDeviceOpen ([&] { return manager.setAudioDeviceSetup (setup, true); },
                            [&] (const juce::String& error) { return worthReopening (manager, setup, error); });
}

DeviceChoice lookUpWhileNothingListed (const std::function<DeviceChoice()>& lookUp)
{
    // If the type lists other devices but not the wanted one, the loop ends at once: the scan
    // worked and waiting would not help. A null type ends it too, as there is nothing to list.
    auto found = lookUp();

    for (int attempt = 1; attempt < deviceOpenAttempts && ! found.isUsable() && found.type != nullptr
                          && listsNothing (*found.type); ++attempt)
    {
        pauseBeforeRetrying();
        found = lookUp();
    }

    return found;
}

void scanDevices (juce::AudioDeviceManager& manager, juce::AudioIODeviceType& type)
{
    // Must be worked out before the scan below, which replaces the list it reads.
    const auto hasDevices = ! listsNothing (type)
                         || (&type == manager.getCurrentDeviceTypeObject() && manager.getCurrentAudioDevice() != nullptr);
    type.scanForDevices();

    for (int scan = 1; scan < deviceOpenAttempts && hasDevices && listsNothing (type); ++scan)
    {
        pauseBeforeRetrying();
        type.scanForDevices();
    }
}

DeviceChoice resolveListedDevice (juce::AudioDeviceManager& manager, const juce::String& identifier, bool forInput,
                                  juce::AudioIODeviceType* preferredType)
{
    return lookUpWhileNothingListed ([&] { return resolveDevice (manager, identifier, forInput, preferredType); });
}

void restoreDevice (DeviceCommandContext& context, const juce::AudioDeviceManager::AudioDeviceSetup& previous)
{
    // The error text is dropped; whether a device is open afterwards decides if it counts as lost.
    applyDeviceSetup (context.deviceManager(), previous);

    if (context.deviceManager().getCurrentAudioDevice() == nullptr)
        context.markDeviceLost();
}

juce::String changeDevice (DeviceCommandContext& context, juce::AudioIODeviceType* type,
                           const std::function<juce::String()>& open)
{
    auto& manager = context.deviceManager();

    // Closing comes first because JUCE skips a set-up equal to the current one while a device is
    // still open.
    if (context.deviceLost())
        manager.closeAudioDevice();

    // Both are read before the switch, which replaces them with the new type's own; they are what
    // a failure returns to.
    auto* previousType = manager.getCurrentDeviceTypeObject();
    const auto previousSetup = manager.getAudioDeviceSetup();
    const auto switchType = type != nullptr && type != previousType;

    if (switchType)
        manager.setCurrentAudioDeviceType (type->getTypeName(), true);

    // Runs after the switch, so a set-up that `open` reads from the manager already belongs to the
    // new type.
    const auto error = open();

    if (error.isNotEmpty())
    {
        // The type goes back before the set-up, since the device names in the set-up only mean
        // something within their own type.
        if (switchType && previousType != nullptr)
            manager.setCurrentAudioDeviceType (previousType->getTypeName(), true);

        restoreDevice (context, previousSetup);
    }

    return error;
}

// For example, 480 samples at 48000 Hz give 0.01 s. The rate is checked first to avoid dividing by
// zero.
double outputLatencySeconds (juce::AudioDeviceManager& manager)
{
    if (auto* device = manager.getCurrentAudioDevice())
        if (const auto rate = device->getCurrentSampleRate(); rate > 0.0)
            return device->getOutputLatencyInSamples() / rate;

    return 0.0;
}

void openAllChannels (juce::AudioDeviceManager& manager, const juce::AudioDeviceManager::AudioDeviceSetup& fallback,
                      bool includeOutputs)
{
    auto* device = manager.getCurrentAudioDevice();

    if (device == nullptr)
        return;

    const auto inputs = device->getInputChannelNames().size();
    const auto outputs = includeOutputs ? device->getOutputChannelNames().size() : 0;
    auto setup = manager.getAudioDeviceSetup();

    // Avoids reopening a device that is already fully enabled. A device with 8 inputs opened with
    // 2 goes on, since 2 is below 8; without `includeOutputs` the output count is 0 and always
    // passes.
    if (setup.inputChannels.countNumberOfSetBits() >= inputs && setup.outputChannels.countNumberOfSetBits() >= outputs)
        return;

    setup.useDefaultInputChannels = false;
    setup.inputChannels = firstChannels (inputs);

    if (includeOutputs)
    {
        setup.useDefaultOutputChannels = false;
        setup.outputChannels = firstChannels (outputs);
    }

    // The wider set-up gets a single attempt, because a refusal only means going back to
    // `fallback`; that one is retried, as the engine needs it to keep a device.
    if (manager.setAudioDeviceSetup (setup, true).isNotEmpty())
        applyDeviceSetup (manager, fallback);
}

} // namespace quorvin
