#include "devices/SessionOptions.h"
#include "support/TestHost.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace
{
constexpr int blockSize = 256;
constexpr double deviceRate = 48000.0;

/** The whole device callback for one 256-frame block at 48 kHz: playback through the stretcher
    at `speed`, and, with `tone`, a monitored input through that amp model. */
void wholeCallback (benchmark::State& state, double speed, const char* tone)
{
    quorvin::test::TestHost fixture;
    auto& host = *fixture.host;
    fixture.loadSine (30.0, 440.0, 44100.0);

    // The benchmark runs far faster than real time: read the (looping) file on the rendering
    // thread itself, so no block is ever served as silence by an empty read-ahead buffer.
    host.trackPlayer().loopWithoutReadAhead();
    host.setRate (speed);
    host.play();

    if (tone != nullptr)
    {
        auto* options = new juce::DynamicObject();
        options->setProperty ("tonePreset", tone);
        options->setProperty ("monitorLevel", 60.0);
        quorvin::applyOptions (host, juce::var (options));
        host.captureQueue().setCapturing (true);
    }

    std::vector<float> in (blockSize), left (blockSize), right (blockSize);
    for (int i = 0; i < blockSize; ++i)
        in[static_cast<size_t> (i)] = 0.3f * static_cast<float> (std::sin (i * 0.05));

    const float* inputs[] = { in.data() };
    float* outputs[] = { left.data(), right.data() };

    for (auto _ : state)
    {
        host.audioDeviceIOCallbackWithContext (inputs, 1, outputs, 2, blockSize, {});
        benchmark::DoNotOptimize (left.data());
    }

    const auto audioSeconds = static_cast<double> (state.iterations()) * blockSize / deviceRate;
    state.counters["xRealTime"] = benchmark::Counter (audioSeconds, benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE (wholeCallback, playback_1_0x, 1.0, nullptr)->Unit (benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE (wholeCallback, playback_0_75x, 0.75, nullptr)->Unit (benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE (wholeCallback, playback_0_75x_with_amp, 0.75, "guitar-crunch")->Unit (benchmark::kMicrosecond)->UseRealTime();
} // namespace
