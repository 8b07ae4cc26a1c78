#pragma once

#include "devices/DeviceIdentifiers.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>

namespace quorvin
{

class DeviceCommandContext;

/** How long the engine rides out an audio layer that fails to reach a device it listed a moment
    ago: a JACK server under heavy load now and then refuses a client, and a refused device scan
    lists nothing, so the manager's next open answers "No such device". Such an open is tried
    again after a pause and a fresh scan, up to this many times in all. */
constexpr int deviceOpenAttempts = 5;
constexpr int deviceRetryPauseMs = 250;

/** Runs `open` (it returns an error text, empty on success) until it succeeds or the attempts
    are used up. After each failure it asks `retry`, given the error, whether another attempt is
    worth it (`retry` may rescan the devices first), and only then waits before that attempt.
    Returns the last error. */
juce::String retryDeviceOpen (const std::function<juce::String()>& open,
                              const std::function<bool (const juce::String& error)>& retry);

/** After an error that says the device could not be reached at all (not that a reachable
    device refused what was asked of it, which no retry changes): rescans the manager's current
    device type and tells whether it still offers what `setup` names, or lists nothing at all (the
    scan itself may have been refused). False for any other error. */
bool worthReopening (juce::AudioDeviceManager& manager, const juce::AudioDeviceManager::AudioDeviceSetup& setup,
                     const juce::String& error);

/** `manager.setAudioDeviceSetup (setup, true)`, retried through `retryDeviceOpen` while
    `worthReopening` says so. */
juce::String applyDeviceSetup (juce::AudioDeviceManager& manager, const juce::AudioDeviceManager::AudioDeviceSetup& setup);

/** Runs `lookUp` again after a pause, up to `deviceOpenAttempts` times in all, while it finds
    nothing and the type it fell back to lists no device at all: a scan that the audio server
    refused under load lists nothing, though the device is there. */
DeviceChoice lookUpWhileNothingListed (const std::function<DeviceChoice()>& lookUp);

/** Scans `type` for devices. A scan that lists nothing while the type certainly has devices (the
    engine has one of them open, or the type's last scan listed some) was refused by the audio
    server; it is scanned again after a pause, up to `deviceOpenAttempts` scans in all. A type
    that truly has nothing is scanned once. */
void scanDevices (juce::AudioDeviceManager& manager, juce::AudioIODeviceType& type);

/** `resolveDevice` through `lookUpWhileNothingListed`. */
DeviceChoice resolveListedDevice (juce::AudioDeviceManager& manager, const juce::String& identifier, bool forInput,
                                  juce::AudioIODeviceType* preferredType);

/** Reopens the `previous` set-up after a failed device change, retrying like `applyDeviceSetup`.
    When even that fails, the engine is left without a device and says so: it is marked lost, so
    status events report that nothing plays, and the next device command opens a fresh one. */
void restoreDevice (DeviceCommandContext& context, const juce::AudioDeviceManager::AudioDeviceSetup& previous);

/** A device change as every device command makes it: a device the audio layer gave up is closed
    first (it cannot be reopened; the change opens a new one), the manager switches to `type`
    when that is not its current type (null keeps the current one), and `open` applies the new
    set-up, returning an error text. When it fails, the previous type and set-up come back.
    Returns `open`'s error, empty on success. */
juce::String changeDevice (DeviceCommandContext& context, juce::AudioIODeviceType* type,
                           const std::function<juce::String()>& open);

/** The open device's output latency in seconds; 0 without a running device. */
double outputLatencySeconds (juce::AudioDeviceManager& manager);

/** Enables every input channel of the open device, and every output channel too when
    `includeOutputs`, unless they already are. A set-up the device refuses is replaced by
    `fallback`; nothing is reported either way. */
void openAllChannels (juce::AudioDeviceManager& manager, const juce::AudioDeviceManager::AudioDeviceSetup& fallback,
                      bool includeOutputs);

/** Bits 0 to count - 1. */
juce::BigInteger firstChannels (int count);

/** The names as a JSON array of strings. */
juce::var toJsonArray (const juce::StringArray& names);

/** One entry of a device list: "id", "name", then "deviceType" when `withType`, then "isDefault". */
juce::var makeDeviceEntry (const juce::String& typeName, const juce::String& deviceName, bool withType, bool isDefault);

} // namespace quorvin
