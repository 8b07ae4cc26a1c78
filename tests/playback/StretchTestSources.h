/*
 * Supplies the two ends between which the stretch tests place a StretchAudioSource: a source that
 * computes its samples, and a real engine wrapped in counters. Rendering asks the stretcher for
 * block after block; it pulls from the generator and passes chunks to the engine, and both note
 * the sizes they were given. The lists get their memory ahead of time, so recording does not
 * allocate while audio is processed.
 */
#pragma once

#include "playback/RubberBandStretchEngine.h"
#include "playback/StretchAudioSource.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>
#include <functional>
#include <utility>
#include <vector>

namespace quorvin::test
{

/** Generates a signal from its own sample counter and remembers how it was pulled. */
class GeneratorSource final : public juce::AudioSource
{
public:
    using Signal = std::function<float (int channel, juce::int64 position)>;

    explicit GeneratorSource (Signal signalToPlay)
        : signal (std::move (signalToPlay))
    {
        pulls.reserve (8192);
    }

    void prepareToPlay (int samplesPerBlockExpected, double) override
    {
        preparedBlockSize = samplesPerBlockExpected;
    }

    void releaseResources() override {}

    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
    {
        // Fills every channel of the buffer, but only within the requested range, so the samples
        // around it stay as they were.
        for (int channel = 0; channel < info.buffer->getNumChannels(); ++channel)
        {
            auto* samples = info.buffer->getWritePointer (channel, info.startSample);
            for (int i = 0; i < info.numSamples; ++i)
                samples[i] = signal (channel, position + i);
        }

        // Advanced after the channel loop, so all channels of a block are computed from the same
        // positions.
        position += info.numSamples;

        // Recording stops rather than grow the list, so pulling never allocates.
        if (pulls.size() < pulls.capacity())
            pulls.push_back (info.numSamples);
    }

    // The next sample to generate, which is also the number pulled so far.
    juce::int64 position = 0;
    int preparedBlockSize = 0;
    std::vector<int> pulls;

private:
    Signal signal;
};

inline GeneratorSource::Signal sine (double frequency, double sampleRate, float amplitude = 0.5f)
{
    // Captures by value, so the signal outlives this call. The channel is ignored, which makes all
    // channels identical.
    return [=] (int, juce::int64 position)
    {
        return amplitude * static_cast<float> (std::sin (2.0 * M_PI * frequency * static_cast<double> (position) / sampleRate));
    };
}

/** Renders `numBlocks` device blocks of `blockSize` samples into one buffer. */
inline juce::AudioBuffer<float> render (StretchAudioSource& stretch, int blockSize, int numBlocks, int numChannels = 2)
{
    // The buffer starts with undefined contents; the stretcher has to write every sample of it.
    juce::AudioBuffer<float> output (numChannels, blockSize * numBlocks);
    for (int block = 0; block < numBlocks; ++block)
        stretch.getNextAudioBlock (juce::AudioSourceChannelInfo (&output, block * blockSize, blockSize));
    return output;
}

/** The real engine, counting its resets and recording the counts of each call. */
class CountingEngine final : public StretchEngine
{
public:
    void configure (int numChannels, double sampleRate, int maxInputCount, int maxOutputCount) override
    {
        engine.configure (numChannels, sampleRate, maxInputCount, maxOutputCount);
        // Reserved here, outside process, which stops recording when the capacity is used up.
        // Configuring again keeps the entries already there.
        calls.reserve (8192);
    }

    void setTransposeFactor (double factor) override { engine.setTransposeFactor (factor); }

    void reset() noexcept override
    {
        // Counts every reset whatever its cause, so callers interested in one block compare the
        // count before and after it.
        ++resets;
        engine.reset();
    }

    void process (const float* const* input, int inputCount, float* const* output, int outputCount) noexcept override
    {
        // Noted before the engine runs, and also when the input count is zero.
        if (calls.size() < calls.capacity())
            calls.emplace_back (inputCount, outputCount);
        engine.process (input, inputCount, output, outputCount);
    }

    int inputLatency() const noexcept override { return engine.inputLatency(); }
    int outputLatency() const noexcept override { return engine.outputLatency(); }

    int resets = 0;
    std::vector<std::pair<int, int>> calls;

private:
    RubberBandStretchEngine engine;
};

} // namespace quorvin::test
