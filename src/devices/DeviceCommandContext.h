#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>

namespace quorvin
{

class AmpProcessor;
class AnalysisWorker;
class CaptureQueue;

/** The input's routing and level, read by the audio thread, and the monitor tone, kept on the
    main thread for the next session. */
struct InputSettings
{
    /** -1 mixes every input channel. */
    std::atomic<int> inputChannel { 0 };

    /** 0 is the first output pair, 2 the second, and so on. */
    std::atomic<int> outputChannel { 0 };
    std::atomic<float> inputGain { 1.0f };

    juce::String tonePreset { "off" };
    double monitorLevel = 35.0;
};

/** What the device commands work on: the device manager, the input's capture and session, its
    settings and the amp. The commands run on the main thread. */
class DeviceCommandContext
{
public:
    virtual ~DeviceCommandContext() = default;

    virtual juce::AudioDeviceManager& deviceManager() = 0;

    /** True once the audio layer gave the current device up; a lost device cannot be reopened. */
    virtual bool deviceLost() const = 0;

    /** No device is open after a failed change: status events say nothing plays. */
    virtual void markDeviceLost() = 0;

    virtual InputSettings& inputSettings() = 0;
    virtual CaptureQueue& captureQueue() = 0;
    virtual AnalysisWorker& analysisWorker() = 0;
    virtual AmpProcessor& amp() = 0;
};

} // namespace quorvin
