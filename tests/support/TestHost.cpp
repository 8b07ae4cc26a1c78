#include "support/TestHost.h"

#include "host/PlaybackCommands.h"

#include <cmath>

namespace quorvin::test
{
namespace
{
std::vector<std::unique_ptr<FakeDeviceType>> oneDevice (const FakeDeviceSpec& spec)
{
    std::vector<std::unique_ptr<FakeDeviceType>> types;
    types.push_back (std::make_unique<FakeDeviceType> ("Fake", false));
    types.back()->addInput ("Interface", spec).addOutput ("Interface", spec);
    return types;
}
} // namespace

TestHost::TestHost (FakeDeviceSpec device)
    : manager (oneDevice (device))
{
    host = std::make_unique<AudioHost> (manager);
}

void TestHost::loadSine (double seconds, double frequency, double fileRate)
{
    const auto length = static_cast<int> (seconds * fileRate);
    juce::AudioBuffer<float> samples (2, length);
    for (int i = 0; i < length; ++i)
    {
        const auto value = 0.5f * static_cast<float> (std::sin (2.0 * M_PI * frequency * i / fileRate));
        samples.setSample (0, i, value);
        samples.setSample (1, i, value);
    }

    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (
            new juce::FileOutputStream (trackFile.getFile()), fileRate, 2, 16, {}, 0));
        writer->writeFromAudioSampleBuffer (samples, 0, length);
    }

    handleLoad (*host, "test", juce::URL (trackFile.getFile()).toString (false));
}

void TestHost::stopThreads()
{
    host->stopping = true;
    host->analysisWake.notify();
    host->analysisThread.join();
    host->statusThread.join();
}

} // namespace quorvin::test
