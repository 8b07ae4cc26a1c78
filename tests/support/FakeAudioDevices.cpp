/*
 * Fakes the audio layer beneath a `juce::AudioDeviceManager`, without an audio thread: a type
 * lists named layouts, `createDevice` turns them into devices, and the manager hands those types
 * to JUCE. A started device enters itself as the type's `running` one, and `renderBlock` pushes a
 * single block through that device's callback. The type's `runningLock` covers both the entry and
 * the block, so a stop on another thread waits until the block is done. Devices keep a reference
 * to their type, which must therefore outlive them.
 */
#include "support/FakeAudioDevices.h"

#include <atomic>
#include <thread>

namespace quorvin::test
{

// Holds copies of its layouts, so later `addInput` or `addOutput` calls leave an existing device
// as it was. Input channel names come from `inputs`; rate and block size come from `outputs`
// alone, so an input-only device has the layout defaults, 48000 Hz and 256 samples.
class FakeDevice final : public juce::AudioIODevice
{
public:
    FakeDevice (FakeDeviceType& ownerType, const juce::String& outputName, const juce::String& inputName,
                const FakeDeviceLayout& inputLayout, const FakeDeviceLayout& outputLayout)
        : juce::AudioIODevice (outputName.isNotEmpty() ? outputName : inputName, ownerType.getTypeName()),
          owner (ownerType), inputDeviceName (inputName), outputDeviceName (outputName),
          inputs (inputLayout), outputs (outputLayout)
    {
    }

    // Closing here takes the device out of `owner.running`, which would otherwise point to a
    // deleted object.
    ~FakeDevice() override { close(); }

    juce::StringArray getOutputChannelNames() override { return outputs.outputChannels; }
    juce::StringArray getInputChannelNames() override { return inputs.inputChannels; }
    juce::Array<double> getAvailableSampleRates() override { return { outputs.sampleRate }; }
    juce::Array<int> getAvailableBufferSizes() override { return { outputs.bufferSize }; }
    int getDefaultBufferSize() override { return outputs.bufferSize; }

    // Ignores the requested rate and block size, since the layout fixes both. `opens` counts
    // refused attempts too, and a refused open leaves the active channels unchanged.
    juce::String open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels, double, int) override
    {
        ++owner.opens;

        if (lost)
            return "The audio server is gone.";

        // The hook sees the counts as requested, before they are cut down to the channels the
        // device has.
        const auto error = owner.openResult ? owner.openResult (inputChannels.countNumberOfSetBits(),
                                                                outputChannels.countNumberOfSetBits())
                                            : juce::String();
        if (error.isNotEmpty())
            return error;

        activeInputs = inputChannels;
        // Drops requested channels beyond those in the layout: a request for channels 0 to 7 on a
        // two-channel device leaves 0 and 1 active.
        activeInputs.setRange (inputs.inputChannels.size(), 256, false);
        activeOutputs = outputChannels;
        activeOutputs.setRange (outputs.outputChannels.size(), 256, false);
        opened = true;
        return {};
    }

    void close() override
    {
        stop();
        opened = false;
    }

    bool isOpen() override { return opened; }

    void start (juce::AudioIODeviceCallback* newCallback) override
    {
        // Does nothing on a closed device, for a null callback or while a callback is already set.
        // The callback is prepared before it is published under the lock, so `renderBlock` cannot
        // send a block to an unprepared one.
        if (opened && newCallback != nullptr && callback == nullptr)
        {
            newCallback->audioDeviceAboutToStart (this);

            const std::lock_guard<std::mutex> lock (owner.runningLock);
            callback = newCallback;
            owner.running = this;
        }
    }

    void stop() override
    {
        // The callback is taken out under the lock but told outside it, so its
        // `audioDeviceStopped` may use the type without deadlocking on the non-recursive mutex. A
        // repeated stop finds null and notifies nobody twice.
        juce::AudioIODeviceCallback* old = nullptr;

        {
            const std::lock_guard<std::mutex> lock (owner.runningLock);
            old = std::exchange (callback, nullptr);
            if (owner.running == this)
                owner.running = nullptr;
        }

        if (old != nullptr)
            old->audioDeviceStopped();
    }

    /** One block through the callback; the caller holds the type's running lock. */
    void render (const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output)
    {
        // Buffer channels map to active channels in order, not by number: with only device
        // channels 2 and 3 active, the buffer's channels 0 and 1 are used. Buffers of 512 samples
        // on a 256-sample device run 256 frames.
        const auto inputCount = juce::jmin (input.getNumChannels(), activeInputs.countNumberOfSetBits());
        const auto outputCount = juce::jmin (output.getNumChannels(), activeOutputs.countNumberOfSetBits());
        const auto frames = juce::jmin (input.getNumSamples(), output.getNumSamples(), outputs.bufferSize);
        callback->audioDeviceIOCallbackWithContext (input.getArrayOfReadPointers(), inputCount,
                                                    output.getArrayOfWritePointers(), outputCount, frames, {});
    }

    bool isPlaying() override { return callback != nullptr; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return outputs.bufferSize; }
    double getCurrentSampleRate() override { return outputs.sampleRate; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return activeOutputs; }
    juce::BigInteger getActiveInputChannels() const override { return activeInputs; }
    int getOutputLatencyInSamples() override { return 128; }
    int getInputLatencyInSamples() override { return 64; }

    FakeDeviceType& owner;
    juce::String inputDeviceName, outputDeviceName;
    std::atomic<bool> lost { false };

private:
    FakeDeviceLayout inputs, outputs;
    juce::BigInteger activeInputs, activeOutputs;
    juce::AudioIODeviceCallback* callback = nullptr;
    bool opened = false;
};

void loseDevice (juce::AudioIODevice& device)
{
    auto& fake = dynamic_cast<FakeDevice&> (device);
    // Set before closing, so that an attempt to reopen from the stop notification already fails.
    // The join means the device has stopped on return; the caller must hold no lock that
    // `audioDeviceStopped` needs.
    fake.lost = true;
    std::thread ([&fake] { fake.close(); }).join();
}

FakeDeviceType::FakeDeviceType (const juce::String& name, bool separateInputsAndOutputs)
    : juce::AudioIODeviceType (name), separate (separateInputsAndOutputs)
{
}

FakeDeviceType& FakeDeviceType::addInput (const juce::String& name, FakeDeviceLayout layout)
{
    inputNames.add (name);
    // Inputs and outputs of one name share an entry, so only the input side is written here and
    // channels set by `addOutput` survive. Rate and block size are those of the later call.
    auto& stored = layouts[name];
    stored.inputChannels = layout.inputChannels;
    stored.sampleRate = layout.sampleRate;
    stored.bufferSize = layout.bufferSize;
    return *this;
}

FakeDeviceType& FakeDeviceType::addOutput (const juce::String& name, FakeDeviceLayout layout)
{
    outputNames.add (name);
    auto& stored = layouts[name];
    stored.outputChannels = layout.outputChannels;
    stored.sampleRate = layout.sampleRate;
    stored.bufferSize = layout.bufferSize;
    return *this;
}

FakeDeviceType& FakeDeviceType::setDefaults (int defaultInput, int defaultOutput)
{
    defaultInputIndex = defaultInput;
    defaultOutputIndex = defaultOutput;
    return *this;
}

void FakeDeviceType::scanForDevices()
{
    ++scans;
    // The names stay stored through a failed scan, so the next good one brings them back.
    listed = ! (scanFails && scanFails());
}

juce::StringArray FakeDeviceType::getDeviceNames (bool wantInputNames) const
{
    if (! listed)
        return {};

    return wantInputNames ? inputNames : outputNames;
}

int FakeDeviceType::getDefaultDeviceIndex (bool forInput) const
{
    return forInput ? defaultInputIndex : defaultOutputIndex;
}

int FakeDeviceType::getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const
{
    if (auto* fake = dynamic_cast<FakeDevice*> (device))
        return asInput ? inputNames.indexOf (fake->inputDeviceName) : outputNames.indexOf (fake->outputDeviceName);
    return -1;
}

bool FakeDeviceType::hasSeparateInputsAndOutputs() const { return separate; }

juce::AudioIODevice* FakeDeviceType::createDevice (const juce::String& outputDeviceName, const juce::String& inputDeviceName)
{
    // One known side is enough: the other gets an empty name and layout. After a failed scan
    // neither is known and the result is null.
    const auto knownInput = listed && inputNames.contains (inputDeviceName);
    const auto knownOutput = listed && outputNames.contains (outputDeviceName);

    if (! knownInput && ! knownOutput)
        return nullptr;

    ++devicesCreated;
    const auto inputLayout = knownInput ? layouts[inputDeviceName] : FakeDeviceLayout {};
    const auto outputLayout = knownOutput ? layouts[outputDeviceName] : FakeDeviceLayout {};
    return new FakeDevice (*this, knownOutput ? outputDeviceName : juce::String(),
                           knownInput ? inputDeviceName : juce::String(), inputLayout, outputLayout);
}

bool FakeDeviceType::renderBlock (const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output)
{
    // Held for the whole callback, so the callback must not start or stop a device of this type
    // itself.
    const std::lock_guard<std::mutex> lock (runningLock);

    if (running == nullptr)
        return false;

    running->render (input, output);
    return true;
}

FakeDeviceManager::FakeDeviceManager (std::vector<std::unique_ptr<FakeDeviceType>> types)
    : pending (std::move (types))
{
    // The raw pointers stay valid when ownership moves to JUCE's list, so `fakeType` works before
    // and after that.
    for (auto& type : pending)
        fakes.push_back (type.get());
}

void FakeDeviceManager::createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& list)
{
    // Ownership passes to the list; a second call finds `pending` empty and adds nothing.
    for (auto& type : pending)
        list.add (type.release());
    pending.clear();
}

} // namespace quorvin::test
