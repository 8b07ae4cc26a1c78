#include "playback/StretchAudioSource.h"

#include "playback/RubberBandStretchEngine.h"
#include "playback/VariableRateResampler.h"

#include <atomic>
#include <cmath>

namespace quorvin
{
namespace
{
constexpr double minRatio = 0.25;
constexpr double maxRatio = 2.0;
constexpr double maxPitchSemitones = 12.0;

// Speeds and pitch factors this close to 1 bypass the engine.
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
    VariableRateResampler raiser;
    VariableRateResampler lowerer;
    juce::AudioBuffer<float> inputBuffer;
    juce::AudioBuffer<float> raisedBuffer;
    juce::AudioBuffer<float> stretchedBuffer;
    juce::AudioBuffer<float> outputBuffer;
    double inputFraction = 0.0;
    std::atomic<double> ratio { 1.0 };
    std::atomic<double> pitchFactor { 1.0 };
    std::atomic<double> sampleRate { 0.0 };
    std::atomic<bool> stretching { false };
    std::atomic<bool> flushRequested { false };

    void resetEngine (bool stretch) noexcept
    {
        engine->reset();
        raiser.reset();
        lowerer.reset();
        inputFraction = 0.0;
        stretching.store (stretch, std::memory_order_relaxed);
    }

    // The key changes without the engine's own pitch scale. The engine plays at rate / factor,
    // and two resamplers around it bring the speed back to `rate` and move every tone by
    // `factor`: a raise happens before the engine, a lowering after it. The engine then always
    // works on the higher of the two versions (low notes keep their clarity) and writes at most
    // one sample per output sample (its cost follows what it writes). At factor 1 both resamplers
    // only delay, so the factor glides through 1 without a switch.
    void stretchBlock (const juce::AudioSourceChannelInfo& info, double r, double factor) noexcept
    {
        // Never prepared, or released: nothing to stretch with.
        if (outputBuffer.getNumChannels() < numEngineChannels)
        {
            info.clearActiveBufferRegion();
            return;
        }

        const auto capacity = raisedBuffer.getNumSamples();
        const auto chunkMax = std::max (outputBuffer.getNumSamples(), 1);
        const auto raise = std::max (factor, 1.0);
        auto& destination = *info.buffer;
        raiser.setSpeed (raise);
        lowerer.setSpeed (std::min (factor, 1.0));

        for (int done = 0; done < info.numSamples;)
        {
            const auto n = std::min (info.numSamples - done, chunkMax);
            const auto want = n * r / raise + inputFraction;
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

            const auto sourceCount = raiser.inputNeeded (k);
            if (sourceCount > 0)
                source.getNextAudioBlock (juce::AudioSourceChannelInfo (&inputBuffer, 0, sourceCount));

            raiser.process (inputBuffer.getArrayOfReadPointers(), raisedBuffer.getArrayOfWritePointers(), k);
            const auto stretchedCount = lowerer.inputNeeded (n);
            engine->process (raisedBuffer.getArrayOfReadPointers(), k, stretchedBuffer.getArrayOfWritePointers(), stretchedCount);
            lowerer.process (stretchedBuffer.getArrayOfReadPointers(), outputBuffer.getArrayOfWritePointers(), n);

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

    // Sizes that already match keep their storage and contents. The engine takes up to
    // `capacity` raised samples and writes up to `stretchedCapacity`.
    const auto stretchedCapacity = VariableRateResampler::maxInputCount (blockSize);
    impl->inputBuffer.setSize (numEngineChannels, VariableRateResampler::maxInputCount (capacity), false, true, true);
    impl->raisedBuffer.setSize (numEngineChannels, capacity, false, true, true);
    impl->stretchedBuffer.setSize (numEngineChannels, stretchedCapacity, false, true, true);
    impl->outputBuffer.setSize (numEngineChannels, blockSize, false, true, true);
    impl->raiser.prepare (numEngineChannels, capacity);
    impl->lowerer.prepare (numEngineChannels, blockSize);

    impl->engine->configure (numEngineChannels, sampleRate, capacity, stretchedCapacity);
    impl->engine->setTransposeFactor (1.0);
    impl->resetEngine (false);
}

void StretchAudioSource::releaseResources()
{
    impl->source.releaseResources();

    for (auto* buffer : { &impl->inputBuffer, &impl->raisedBuffer, &impl->stretchedBuffer, &impl->outputBuffer })
        if (buffer->getNumChannels() > 0 || buffer->getNumSamples() > 0)
            *buffer = juce::AudioBuffer<float>();

    impl->stretching = false;
}

void StretchAudioSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info) QUORVIN_NONBLOCKING
{
    const auto r = impl->ratio.load (std::memory_order_relaxed);
    const auto factor = impl->pitchFactor.load (std::memory_order_relaxed);
    const auto wantStretch = std::abs (r - 1.0) > bypassTolerance || std::abs (factor - 1.0) > bypassTolerance;

    // Every switch between bypass and stretching, and every flush, starts the engine clean.
    if (impl->flushRequested.exchange (false) || wantStretch != impl->stretching.load (std::memory_order_relaxed))
        impl->resetEngine (wantStretch);

    if (info.buffer == nullptr || info.numSamples <= 0)
        return;

    if (wantStretch)
        impl->stretchBlock (info, r, factor);
    else
        impl->source.getNextAudioBlock (info);
}

void StretchAudioSource::setRatio (double newRatio) noexcept
{
    impl->ratio.store (juce::jlimit (minRatio, maxRatio, newRatio), std::memory_order_relaxed);
}

void StretchAudioSource::setPitch (double semitones) noexcept
{
    const auto clamped = juce::jlimit (-maxPitchSemitones, maxPitchSemitones, semitones);
    impl->pitchFactor.store (std::exp2 (clamped / 12.0), std::memory_order_relaxed);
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

    // In source samples: the raise's delay; the engine's input side, whose samples each stand for
    // `raise` source samples; and the engine's output side with the lowering's delay, whose
    // samples each stand for rate / lowering source samples.
    const auto factor = impl->pitchFactor.load (std::memory_order_relaxed);
    const auto raise = std::max (factor, 1.0);
    const auto lowering = std::min (factor, 1.0);
    const auto delay = VariableRateResampler::inputDelay();
    const auto inputSide = delay + impl->engine->inputLatency() * raise;
    const auto outputSide = (impl->engine->outputLatency() + delay) * impl->ratio.load (std::memory_order_relaxed) / lowering;
    return (inputSide + outputSide) / rate;
}

} // namespace quorvin
