#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace quorvin::test
{

/** What one fake device offers. */
struct FakeDeviceLayout
{
    juce::StringArray inputChannels;
    juce::StringArray outputChannels;
    double sampleRate = 48000.0;
    int bufferSize = 256;
};

class FakeDevice;

/** A device type of fake devices for unit tests: device names, defaults and channel names are
    set by the test, and opening can be made to fail. Devices never run a thread: they call
    `audioDeviceAboutToStart` when started, and a block runs only when the test asks for one
    with `renderBlock`. */
class FakeDeviceType final : public juce::AudioIODeviceType
{
public:
    FakeDeviceType (const juce::String& name, bool separateInputsAndOutputs);

    FakeDeviceType& addInput (const juce::String& name, FakeDeviceLayout layout = {});
    FakeDeviceType& addOutput (const juce::String& name, FakeDeviceLayout layout = {});
    FakeDeviceType& setDefaults (int defaultInput, int defaultOutput);

    /** Decides the error text of every open (empty: success); given the requested input and
        output channel counts. */
    std::function<juce::String (int inputChannels, int outputChannels)> openResult;

    /** Decides, scan by scan, whether a scan comes back empty, as a JACK scan does when the
        server refuses the scanning client; until the next good scan the type lists and creates
        nothing. */
    std::function<bool()> scanFails;

    int scans = 0;
    int devicesCreated = 0;
    int opens = 0;

    void scanForDevices() override;
    juce::StringArray getDeviceNames (bool wantInputNames) const override;
    int getDefaultDeviceIndex (bool forInput) const override;
    int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override;
    juce::AudioIODevice* createDevice (const juce::String& outputDeviceName, const juce::String& inputDeviceName) override;

    /** Runs one block of the running device of this type through its callback, as the device's
        audio thread would: as many channels of `input` and `output` as the device has active
        (at most as many as the buffers have), and the device's block size (at most the buffers'
        length). Returns false when no device of this type runs. A device cannot stop, or be
        deleted, while a block runs, so any thread may call it. */
    bool renderBlock (const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output);

private:
    friend class FakeDevice;

    std::mutex runningLock;
    FakeDevice* running = nullptr;

    bool separate;
    bool listed = true;
    juce::StringArray inputNames, outputNames;
    std::map<juce::String, FakeDeviceLayout> layouts;
    int defaultInputIndex = 0, defaultOutputIndex = 0;
};

/** Does to a fake device what an audio layer does when the device disappears under a running
    engine (a JACK server that went away): stops it from a thread of its own, and the device never
    opens again. */
void loseDevice (juce::AudioIODevice& device);

/** A device manager whose types are the given fakes, in order. */
class FakeDeviceManager final : public juce::AudioDeviceManager
{
public:
    explicit FakeDeviceManager (std::vector<std::unique_ptr<FakeDeviceType>> types);

    void createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& list) override;

    FakeDeviceType& fakeType (int index) { return *fakes[static_cast<size_t> (index)]; }

private:
    std::vector<FakeDeviceType*> fakes;
    std::vector<std::unique_ptr<FakeDeviceType>> pending;
};

} // namespace quorvin::test
