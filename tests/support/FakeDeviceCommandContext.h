#pragma once

#include "analysis/AnalysisWorker.h"
#include "analysis/CaptureQueue.h"
#include "devices/DeviceCommandContext.h"
#include "monitor/AmpProcessor.h"

namespace quorvin::test
{

/** What the device commands work on, without the engine around them: the given device manager,
    opened on its default output as the engine opens it at start-up, and a capture queue, an
    analysis worker (without its thread, so it runs no pass) and an amp of its own. No audio
    callback is registered: a device start reaches none of them, so the commands are tested
    alone. */
class FakeDeviceCommandContext final : public DeviceCommandContext
{
public:
    /** Throws std::runtime_error when the manager opens no output. */
    explicit FakeDeviceCommandContext (juce::AudioDeviceManager& manager);

    juce::AudioDeviceManager& deviceManager() override { return manager; }
    bool deviceLost() const override { return lost; }
    void markDeviceLost() override { lost = true; }
    InputSettings& inputSettings() override { return settings; }
    CaptureQueue& captureQueue() override { return capture; }
    AnalysisWorker& analysisWorker() override { return analysis; }
    AmpProcessor& amp() override { return ampProcessor; }

private:
    juce::AudioDeviceManager& manager;
    bool lost = false;
    InputSettings settings;
    CaptureQueue capture;
    AnalysisWorker analysis { capture, [] (const juce::var&) {} };
    AmpProcessor ampProcessor;
};

} // namespace quorvin::test
