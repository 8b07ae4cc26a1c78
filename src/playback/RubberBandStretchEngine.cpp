#include "playback/RubberBandStretchEngine.h"

#include "playback/RationalResampler.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

namespace quorvin
{
namespace
{
using Stretcher = RubberBand::RubberBandStretcher;

// R3 keeps pure tones and low guitar and bass notes clean where R2 and R3's short window smear
// them, and still leaves most of the audio thread free.
constexpr Stretcher::Options stretcherOptions = Stretcher::OptionProcessRealTime
                                              | Stretcher::OptionEngineFiner
                                              | Stretcher::OptionThreadingNever;

// The library's cost grows with the speed. When a start finds the track not slowed down (a key
// change may leave it at speed 1 exactly), the library works on the input played half as fast
// again (every three samples made two, tones a fifth higher), and its output is lowered back
// (every two samples made three): it handles two thirds as many samples, and low notes keep their
// clarity, as it analyses them a fifth higher. The output then lacks what lay above about 15 kHz
// at 48 kHz.
constexpr int raisedSamples = 2;
constexpr int inputSamplesPerRaised = 3;
constexpr double speedUpFactor = static_cast<double> (inputSamplesPerRaised) / raisedSamples;

// The lowest the ring may run between the library's bursts, as a share of the library's start
// padding: its bursts scale with its analysis windows, and so does the padding. The cushion also
// absorbs the stall when the speed jumps up (the library then wants more input before it
// answers); half the padding (1024 samples at 44.1 and 48 kHz) rides out abrupt jumps between
// 0.25 and 2 times.
constexpr int cushionPerPadding = 2;

// Output samples over which the caller's speed is averaged: single calls round it by a sample.
constexpr int speedWindowSamples = 4096;

// A call whose input count strays further than this from the learnt speed changed the speed.
constexpr double speedJumpSamples = 2.0;

// Learnt speeds are held within the range the library's real-time mode handles well; a caller
// that passes no input at all thus never asks it for an infinite time ratio.
constexpr double minSpeed = 0.125;
constexpr double maxSpeed = 4.0;

// Time-ratio trim per sample by which the ring's lowest level misses the cushion, its limit,
// and the step it moves in, so that the library's ratio is touched only when the trim really
// changes. The gain settles a jump's stall within about half a second.
constexpr double trimPerSample = 5.0e-5;
constexpr double maxTrim = 0.02;
constexpr double trimStep = 1.0e-4;

// The rates the library is built for; the rate only tunes its window lengths.
constexpr double minLibraryRate = 8000.0;
constexpr double maxLibraryRate = 192000.0;

// Room in the ring beyond the cushion and one call's output, in start paddings, for the
// library's largest burst.
constexpr int burstRoomInPaddings = 4;

// The engine writes nothing to standard error, so the library's messages are dropped.
struct SilentLogger final : Stretcher::Logger
{
    void log (const char*) override {}
    void log (const char*, double) override {}
    void log (const char*, double, double) override {}
};

double speedOf (double inputCount, double outputCount) noexcept
{
    return juce::jlimit (minSpeed, maxSpeed, inputCount / outputCount);
}
} // namespace

struct RubberBandStretchEngine::Impl
{
    std::unique_ptr<Stretcher> stretcher;
    long libraryRate = 0;
    double transposeFactor = 1.0;

    juce::AudioBuffer<float> ring;
    int cushion = 0;
    int ringStart = 0;
    int ringLevel = 0;

    juce::AudioBuffer<float> inputCopy;
    std::vector<const float*> readPointers;

    // Chosen at each start: whether the library works on the input raised by a fifth.
    bool speedingUp = false;
    RationalResampler raise { raisedSamples, inputSamplesPerRaised };
    RationalResampler lower { inputSamplesPerRaised, raisedSamples };
    juce::AudioBuffer<float> raised;
    juce::AudioBuffer<float> retrieved;
    juce::AudioBuffer<float> lowered;

    bool started = false;
    int silenceOwed = 0;
    int delayToDrop = 0;

    double speed = 1.0;
    double trim = 0.0;
    double timeRatio = 1.0;

    juce::int64 windowInput = 0;
    juce::int64 windowOutput = 0;
    int windowLowestLevel = -1;

    std::atomic<int> inputLatency { 0 };
    std::atomic<int> outputLatency { 0 };

    int numChannels() const noexcept { return ring.getNumChannels(); }
    int capacity() const noexcept { return ring.getNumSamples(); }

    void clearState() noexcept
    {
        ringStart = ringLevel = 0;
        started = false;
        silenceOwed = delayToDrop = 0;
        trim = 0.0;
        restartWindow();
    }

    void restartWindow() noexcept
    {
        windowInput = windowOutput = 0;
        windowLowestLevel = -1;
    }

    void applyTimeRatio() noexcept
    {
        const auto ratio = (1.0 - trim) / speed;

        if (ratio != timeRatio)
        {
            stretcher->setTimeRatio (ratio);
            timeRatio = ratio;
        }
    }

    // Raising the input is chosen only here, after a reset: switching while playing would click.
    // The ratio must be set before the library is asked for its padding and delay, which count
    // the library's own samples; raised, each of them stands for 1.5 input or output samples.
    void start (int inputCount, int outputCount) noexcept
    {
        if (inputCount > 0 && outputCount > 0)
            speed = speedOf (inputCount, outputCount);

        speedingUp = speed >= 1.0;
        applyTimeRatio();

        const auto pad = static_cast<int> (stretcher->getPreferredStartPad());
        delayToDrop = static_cast<int> (stretcher->getStartDelay());
        const auto factor = speedingUp ? speedUpFactor : 1.0;
        const auto inputFilterDelay = speedingUp ? raise.inputDelay() : 0.0;
        const auto outputFilterDelay = speedingUp ? lower.outputDelay() : 0.0;
        inputLatency = static_cast<int> (std::lround (pad * factor + inputFilterDelay));
        outputLatency = static_cast<int> (std::lround (delayToDrop * factor + outputFilterDelay)) + cushion;
        silenceOwed = static_cast<int> (std::lround (pad * factor / speed) + std::lround (delayToDrop * factor)) + cushion;

        stretch (nullptr, pad);
        started = true;
    }

    void followSpeed (int inputCount, int outputCount) noexcept
    {
        if (outputCount > 0 && std::abs (inputCount - speed * outputCount) > speedJumpSamples)
        {
            speed = speedOf (inputCount, outputCount);
            restartWindow();
            applyTimeRatio();
        }
    }

    // Sums the counts and the cushion over a window, then refines the speed and the trim.
    void track (int inputCount, int outputCount) noexcept
    {
        windowInput += inputCount;
        windowOutput += outputCount;

        if (silenceOwed == 0)
            windowLowestLevel = windowLowestLevel < 0 ? ringLevel : std::min (windowLowestLevel, ringLevel);

        if (windowOutput < speedWindowSamples)
            return;

        const auto measured = speedOf (static_cast<double> (windowInput), static_cast<double> (windowOutput));
        if (std::abs (measured - speed) > speedJumpSamples / static_cast<double> (windowOutput))
            speed = measured;

        if (windowLowestLevel >= 0)
        {
            const auto error = windowLowestLevel - cushion;
            trim = std::round (juce::jlimit (-maxTrim, maxTrim, trimPerSample * error) / trimStep) * trimStep;
        }

        restartWindow();
        applyTimeRatio();
    }

    // Non-finite samples would turn the library's output into NaN until the next reset (and make
    // it print warnings), so they enter as silence.
    void feed (const float* const* input, int count) noexcept
    {
        for (int done = 0; done < count;)
        {
            const auto n = std::min (count - done, inputCopy.getNumSamples());

            for (int channel = 0; channel < numChannels(); ++channel)
            {
                const auto* source = input[channel] + done;
                auto* copy = inputCopy.getWritePointer (channel);
                for (int i = 0; i < n; ++i)
                    copy[i] = std::isfinite (source[i]) ? source[i] : 0.0f;
            }

            if (speedingUp)
                stretch (raised.getArrayOfReadPointers(),
                         raise.process (inputCopy.getArrayOfReadPointers(), n, raised.getArrayOfWritePointers()));
            else
                stretch (inputCopy.getArrayOfReadPointers(), n);

            done += n;
        }
    }

    // Hands samples to the library in pieces it accepts; a null input hands it silence.
    void stretch (const float* const* samples, int count) noexcept
    {
        for (int done = 0; done < count;)
        {
            const auto n = std::min (count - done, inputCopy.getNumSamples());

            for (int channel = 0; channel < numChannels(); ++channel)
            {
                if (samples == nullptr)
                    juce::FloatVectorOperations::clear (inputCopy.getWritePointer (channel), n);

                readPointers[static_cast<size_t> (channel)] = samples == nullptr ? inputCopy.getReadPointer (channel)
                                                                                 : samples[channel] + done;
            }

            stretcher->process (readPointers.data(), static_cast<size_t> (n), false);
            drain();
            done += n;
        }
    }

    // Moves everything the library has ready into the ring, so its own buffers never fill.
    void drain() noexcept
    {
        for (auto available = stretcher->available(); available > 0; available = stretcher->available())
        {
            const auto count = std::min (available, retrieved.getNumSamples());
            const auto got = static_cast<int> (stretcher->retrieve (retrieved.getArrayOfWritePointers(), static_cast<size_t> (count)));
            const auto dropped = std::min (delayToDrop, got);
            delayToDrop -= dropped;

            for (int channel = 0; channel < numChannels(); ++channel)
                readPointers[static_cast<size_t> (channel)] = retrieved.getReadPointer (channel, dropped);

            if (speedingUp)
                push (lowered.getArrayOfReadPointers(),
                      lower.process (readPointers.data(), got - dropped, lowered.getArrayOfWritePointers()));
            else
                push (readPointers.data(), got - dropped);
        }
    }

    // A ring about to overflow drops its oldest samples: only a caller that stops asking for
    // output while it keeps feeding input can make it.
    void push (const float* const* samples, int count) noexcept
    {
        if (ringLevel + count > capacity())
            consume (ringLevel + count - capacity());

        const auto end = (ringStart + ringLevel) % capacity();
        const auto first = std::min (count, capacity() - end);

        for (int channel = 0; channel < numChannels(); ++channel)
        {
            juce::FloatVectorOperations::copy (ring.getWritePointer (channel, end), samples[channel], first);
            juce::FloatVectorOperations::copy (ring.getWritePointer (channel), samples[channel] + first, count - first);
        }

        ringLevel += count;
    }

    void consume (int count) noexcept
    {
        ringStart = (ringStart + count) % capacity();
        ringLevel -= count;
    }

    // Silence for the latency after a reset, then the ring; an empty ring is padded with silence.
    void emit (float* const* output, int count) noexcept
    {
        const auto silence = std::min (silenceOwed, count);
        const auto played = std::min (count - silence, ringLevel);
        const auto first = std::min (played, capacity() - ringStart);

        for (int channel = 0; channel < numChannels(); ++channel)
        {
            auto* out = output[channel];
            juce::FloatVectorOperations::clear (out, silence);
            juce::FloatVectorOperations::copy (out + silence, ring.getReadPointer (channel, ringStart), first);
            juce::FloatVectorOperations::copy (out + silence + first, ring.getReadPointer (channel), played - first);
            juce::FloatVectorOperations::clear (out + silence + played, count - silence - played);
        }

        silenceOwed -= silence;
        consume (played);
    }
};

RubberBandStretchEngine::RubberBandStretchEngine()
    : impl (std::make_unique<Impl>())
{
}

RubberBandStretchEngine::~RubberBandStretchEngine() = default;

void RubberBandStretchEngine::configure (int numChannels, double sampleRate, int maxInputCount, int maxOutputCount)
{
    numChannels = std::max (numChannels, 1);
    maxInputCount = std::max (maxInputCount, 1);
    maxOutputCount = std::max (maxOutputCount, 1);

    // The library takes its rate at construction, so a new rate or channel count needs a new
    // stretcher. Every device start configures again, mostly the same: the stretcher is then
    // reset instead, which spares the heap a new stretcher's worth of churn per start.
    const auto libraryRate = std::lround (juce::jlimit (minLibraryRate, maxLibraryRate, sampleRate));
    const auto sameShape = impl->stretcher != nullptr && impl->libraryRate == libraryRate
                        && impl->stretcher->getChannelCount() == static_cast<size_t> (numChannels);

    if (sameShape)
    {
        impl->stretcher->setTimeRatio (1.0);
        impl->stretcher->setPitchScale (impl->transposeFactor);
        impl->stretcher->reset();
    }
    else
    {
        impl->stretcher = std::make_unique<Stretcher> (static_cast<size_t> (libraryRate), static_cast<size_t> (numChannels),
                                                       std::make_shared<SilentLogger>(), stretcherOptions, 1.0,
                                                       impl->transposeFactor);
        impl->libraryRate = libraryRate;
    }

    impl->stretcher->setMaxProcessSize (static_cast<size_t> (maxInputCount));

    const auto padding = static_cast<int> (impl->stretcher->getPreferredStartPad());
    impl->cushion = padding / cushionPerPadding;
    impl->ring.setSize (numChannels, impl->cushion + maxOutputCount + burstRoomInPaddings * padding);
    impl->inputCopy.setSize (numChannels, maxInputCount);
    impl->readPointers.assign (static_cast<size_t> (numChannels), nullptr);

    // The library's output is taken in pieces of up to one padding.
    impl->raise.prepare (numChannels, maxInputCount);
    impl->raised.setSize (numChannels, impl->raise.maxOutputCount (maxInputCount));
    impl->retrieved.setSize (numChannels, padding);
    impl->lower.prepare (numChannels, padding);
    impl->lowered.setSize (numChannels, impl->lower.maxOutputCount (padding));

    impl->speed = impl->timeRatio = 1.0;
    impl->clearState();
}

void RubberBandStretchEngine::setTransposeFactor (double factor)
{
    impl->transposeFactor = factor;

    if (impl->stretcher != nullptr)
        impl->stretcher->setPitchScale (factor);
}

void RubberBandStretchEngine::reset() noexcept
{
    if (impl->stretcher != nullptr)
        impl->stretcher->reset();

    impl->raise.reset();
    impl->lower.reset();
    impl->clearState();
}

void RubberBandStretchEngine::process (const float* const* input, int inputCount, float* const* output, int outputCount) noexcept QUORVIN_NONBLOCKING
{
    // Not configured yet: there is nothing to process with.
    if (impl->stretcher == nullptr)
        return;

    const juce::ScopedNoDenormals noDenormals;

    if (! impl->started)
        impl->start (inputCount, outputCount);
    else
        impl->followSpeed (inputCount, outputCount);

    impl->feed (input, inputCount);
    impl->emit (output, outputCount);
    impl->track (inputCount, outputCount);
}

int RubberBandStretchEngine::inputLatency() const noexcept
{
    return impl->inputLatency;
}

int RubberBandStretchEngine::outputLatency() const noexcept
{
    return impl->outputLatency;
}

} // namespace quorvin
