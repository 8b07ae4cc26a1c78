#include "analysis/RoundTripEstimate.h"

#include <gtest/gtest.h>
#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>
#include <vector>

namespace quorvin
{
namespace
{
constexpr double rate = 48000.0;
constexpr int window = 48000; // delays looked for, on top of the probe's length

/** A recording of `frames` frames holding `signal` delayed by `delay` frames (fractional delays
    through a windowed sinc), scaled by `gain`, with white noise and a 50 Hz hum added. */
std::vector<float> echoOf (const std::vector<float>& signal, int frames, double delay, double gain,
                           double noise = 0.0, double hum = 0.0)
{
    std::vector<float> recording (static_cast<size_t> (frames), 0.0f);
    constexpr int halfTaps = 32;
    const auto whole = static_cast<int> (std::floor (delay));
    const auto fraction = delay - whole;

    for (int tap = -halfTaps; tap <= halfTaps; ++tap)
    {
        const auto x = tap - fraction;
        const auto sinc = std::abs (x) < 1.0e-12 ? 1.0 : std::sin (M_PI * x) / (M_PI * x);
        const auto blackman = 0.42 + 0.5 * std::cos (M_PI * x / (halfTaps + 1)) + 0.08 * std::cos (2.0 * M_PI * x / (halfTaps + 1));
        const auto weight = static_cast<float> (gain * sinc * blackman);
        for (size_t k = 0; k < signal.size(); ++k)
        {
            const auto at = static_cast<long> (k) + whole + tap;
            if (at >= 0 && at < frames)
                recording[static_cast<size_t> (at)] += weight * signal[k];
        }
    }

    juce::Random random (7);
    for (int i = 0; i < frames; ++i)
        recording[static_cast<size_t> (i)] += static_cast<float> (noise * (2.0 * random.nextDouble() - 1.0)
                                                                  + hum * std::sin (2.0 * M_PI * 50.0 * i / rate));
    return recording;
}

/** A recording of the probe: its echo after `delay` frames at `gain`, plus noise and 50 Hz hum. */
struct EchoCase
{
    const char* what;
    double delay, gain, noise, hum;
};

TEST (RoundTripEstimation, TheProbeIsAFewHundredMillisecondsAtMinusTwelveDecibels)
{
    for (const auto sampleRate : { 44100.0, 48000.0, 96000.0 })
    {
        const auto signal = makeProbeSignal (sampleRate);
        const auto range = juce::FloatVectorOperations::findMinAndMax (signal.data(), static_cast<int> (signal.size()));
        EXPECT_LE (std::max (-range.getStart(), range.getEnd()), std::pow (10.0f, -12.0f / 20.0f)) << sampleRate;
        EXPECT_GT (std::max (-range.getStart(), range.getEnd()), 0.2f) << sampleRate;
        EXPECT_GE (signal.size() / sampleRate, 0.2) << sampleRate;
        EXPECT_LE (signal.size() / sampleRate, 0.5) << sampleRate;
        EXPECT_LT (std::abs (signal.front()), 1.0e-4f); // faded in and out: no click
        EXPECT_LT (std::abs (signal.back()), 1.0e-4f);
    }
}

TEST (RoundTripEstimation, FindsKnownDelaysToAFractionOfAFrame)
{
    const EchoCase rows[] = {
        { "no delay", 0.0, 1.0, 0.0, 0.0 },
        { "one block", 256.0, 1.0, 0.0, 0.0 },
        { "half a frame", 480.5, 1.0, 0.0, 0.0 },
        { "a quarter frame", 1234.25, 1.0, 0.0, 0.0 },
        { "near the window's end", window - 3.7, 1.0, 0.0, 0.0 },
        { "quiet echo", 3000.3, 0.02, 0.0, 0.0 },
        { "inverted", 777.0, -0.5, 0.0, 0.0 },
        { "noise louder than the echo", 5120.6, 0.5, 0.3, 0.0 },
        { "hum", 2048.0, 0.3, 0.0, 0.5 },
    };

    const auto signal = makeProbeSignal (rate);
    const auto frames = static_cast<int> (signal.size()) + window;
    for (const auto& row : rows)
    {
        const auto estimate = estimateRoundTrip (signal, echoOf (signal, frames, row.delay, row.gain, row.noise, row.hum));
        EXPECT_NEAR (estimate.delayFrames, row.delay, 0.1) << row.what;
        EXPECT_GT (estimate.confidence, minimumRoundTripConfidence) << row.what;
    }
}

TEST (RoundTripEstimation, NoClearEchoHasALowConfidence)
{
    const EchoCase rows[] = {
        { "silence", 0.0, 0.0, 0.0, 0.0 },
        { "noise only", 0.0, 0.0, 0.2, 0.0 },
        { "hum only", 0.0, 0.0, 0.0, 0.5 },
        { "echo buried in noise", 1000.0, 0.002, 0.5, 0.0 },
        { "echo half past the window", window + 8192.0, 1.0, 0.01, 0.0 },
        { "echo after the recording", window + 20000.0, 1.0, 0.01, 0.0 },
    };

    const auto signal = makeProbeSignal (rate);
    const auto frames = static_cast<int> (signal.size()) + window;
    for (const auto& row : rows)
        EXPECT_LT (estimateRoundTrip (signal, echoOf (signal, frames, row.delay, row.gain, row.noise, row.hum)).confidence, minimumRoundTripConfidence)
            << row.what;

    EXPECT_EQ (estimateRoundTrip (signal, std::vector<float> (signal.size() / 2, 0.1f)).confidence, 0.0);
}

} // namespace
} // namespace quorvin
