#include "playback/StretchAudioSource.h"

#include "playback/RubberBandStretchEngine.h"

#include <atomic>
#include <cmath>

namespace quorvin
{
namespace
{
constexpr double minRatio = 0.25;
constexpr double maxRatio = 2.0;

// Speeds this close to 1 bypass the engine.
constexpr double bypassTolerance = 1.0e-6;

constexpr int numEngineChannels = 2;

// Input room for one chunk at the highest speed, with a margin for the carried fraction.
int inputCapacityFor (int blockSize)
{
    return 2 * blockSize + 4;
}
} // namespace

struct StretchAudioSource::Impl
{
    Impl (juce::AudioSource& wrapped, std::unique_ptr<StretchEngine> stretchEngine)
        : source (wrapped), engine (std::move (stretchEngine))
    {
    }

    juce::AudioSource& source;
    std::unique_ptr<StretchEngine> engine;
    juce::AudioBuffer<float> inputBuffer;
    juce::AudioBuffer<float> outputBuffer;
    double inputFraction = 0.0;
    std::atomic<double> ratio { 1.0 };
    std::atomic<double> sampleRate { 0.0 };
    std::atomic<bool> stretching { false };
    std::atomic<bool> flushRequested { false };

    void resetEngine (bool stretch) noexcept
    {
        engine->reset();
        inputFraction = 0.0;
        stretching.store (stretch, std::memory_order_relaxed);
    }

    void stretchBlock (const juce::AudioSourceChannelInfo& info, double r) noexcept
    {
        // Never prepared, or released: nothing to stretch with.
        if (outputBuffer.getNumChannels() < numEngineChannels)
        {
            info.clearActiveBufferRegion();
            return;
        }

        const auto capacity = inputBuffer.getNumSamples();
        const auto chunkMax = std::max (outputBuffer.getNumSamples(), 1);
        auto& destination = *info.buffer;

        for (int done = 0; done < info.numSamples;)
        {
            const auto n = std::min (info.numSamples - done, chunkMax);
            const auto want = n * r + inputFraction;
            auto k = static_cast<int> (std::floor (want));

            if (k > capacity)
            {
                k = capacity;
                inputFraction = 0.0;
            }
            else
            {
                inputFraction = want - k;
            }

            if (k > 0)
                source.getNextAudioBlock (juce::AudioSourceChannelInfo (&inputBuffer, 0, k));

            engine->process (inputBuffer.getArrayOfReadPointers(), k, outputBuffer.getArrayOfWritePointers(), n);

            // One-channel destinations get the left output; every channel after the first the right.
            for (int channel = 0; channel < destination.getNumChannels(); ++channel)
                destination.copyFrom (channel, info.startSample + done, outputBuffer, std::min (channel, 1), 0, n);

            done += n;
        }
    }
};

StretchAudioSource::StretchAudioSource (juce::AudioSource& source)
    : StretchAudioSource (source, std::make_unique<RubberBandStretchEngine>())
{
}

StretchAudioSource::StretchAudioSource (juce::AudioSource& source, std::unique_ptr<StretchEngine> engine)
    : impl (std::make_unique<Impl> (source, std::move (engine)))
{
}

StretchAudioSource::~StretchAudioSource() = default;

void StretchAudioSource::prepareToPlay (int samplesPerBlockExpected, double sampleRate)
{
    const auto blockSize = std::max (samplesPerBlockExpected, 1);
    const auto capacity = inputCapacityFor (blockSize);

    impl->source.prepareToPlay (capacity, sampleRate);
    impl->sampleRate = sampleRate;

    // Sizes that already match keep their storage and contents.
    impl->inputBuffer.setSize (numEngineChannels, capacity, false, true, true);
    impl->outputBuffer.setSize (numEngineChannels, blockSize, false, true, true);

    impl->engine->configure (numEngineChannels, sampleRate, capacity, blockSize);
    impl->engine->setTransposeFactor (1.0);
    impl->resetEngine (false);
}

void StretchAudioSource::releaseResources()
{
    impl->source.releaseResources();

    for (auto* buffer : { &impl->inputBuffer, &impl->outputBuffer })
        if (buffer->getNumChannels() > 0 || buffer->getNumSamples() > 0)
            *buffer = juce::AudioBuffer<float>();

    impl->stretching = false;
}

void StretchAudioSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info) QUORVIN_NONBLOCKING
{
    const auto r = impl->ratio.load (std::memory_order_relaxed);
    const auto wantStretch = std::abs (r - 1.0) > bypassTolerance;

    // Every switch between bypass and stretching, and every flush, starts the engine clean.
    if (impl->flushRequested.exchange (false) || wantStretch != impl->stretching.load (std::memory_order_relaxed))
        impl->resetEngine (wantStretch);

    if (info.buffer == nullptr || info.numSamples <= 0)
        return;

    if (wantStretch)
        impl->stretchBlock (info, r);
    else
        impl->source.getNextAudioBlock (info);
}

void StretchAudioSource::setRatio (double newRatio) noexcept
{
    impl->ratio.store (juce::jlimit (minRatio, maxRatio, newRatio), std::memory_order_relaxed);
}

void StretchAudioSource::flush() noexcept
{
    impl->flushRequested = true;
}

double StretchAudioSource::latencySeconds() const noexcept
{
    const auto rate = impl->sampleRate.load();

    if (! impl->stretching || rate <= 0.0)
        return 0.0;

    const auto r = impl->ratio.load (std::memory_order_relaxed);
    return (impl->engine->outputLatency() * r + impl->engine->inputLatency()) / rate;
}

} // namespace quorvin
