#include "monitor/AmpModelChain.h"

#include "monitor/CabinetImpulseResponse.h"

namespace quorvin
{
namespace
{
using Coefficients = juce::dsp::IIR::Coefficients<float>;

constexpr size_t oversamplingStages = 2; // two 2× stages: the waveshaper runs at 4× the device rate
constexpr float shelfQ = 0.707f;
constexpr double highestDesignFraction = 0.45; // of the sample rate: 90 % of Nyquist

float gainOf (float decibels) noexcept
{
    return juce::Decibels::decibelsToGain (decibels);
}

juce::AudioBuffer<float> unitImpulse()
{
    juce::AudioBuffer<float> impulse (1, 1);
    impulse.setSample (0, 0, 1.0f);
    return impulse;
}
} // namespace

float designFrequency (float frequency, double sampleRate) noexcept
{
    return std::min (frequency, static_cast<float> (sampleRate * highestDesignFraction));
}

AmpModelChain::AmpModelChain (const AmpModel& settings, juce::dsp::ConvolutionMessageQueue& queue)
    : model (settings),
      shaper (settings.drive, settings.bias),
      oversampler (1, oversamplingStages, juce::dsp::Oversampling<float>::filterHalfBandPolyphaseIIR, true, true),
      cabinetConvolution (queue)
{
}

void AmpModelChain::prepare (double sampleRate, int maximumBlockSize)
{
    const auto blockSize = std::max (maximumBlockSize, 1);
    const auto at = [sampleRate] (float frequency) { return designFrequency (frequency, sampleRate); };

    filters[inputHighPass].coefficients = Coefficients::makeHighPass (sampleRate, at (model.inputHighPassHz));
    filters[lowShelf].coefficients = Coefficients::makeLowShelf (sampleRate, at (model.lowShelfHz), shelfQ, gainOf (model.lowShelfGainDb));
    filters[midPeak].coefficients = Coefficients::makePeakFilter (sampleRate, at (model.midHz), model.midQ, gainOf (model.midGainDb));
    filters[highShelf].coefficients = Coefficients::makeHighShelf (sampleRate, at (model.highShelfHz), shelfQ, gainOf (model.highShelfGainDb));
    filters[outputHighPass].coefficients = Coefficients::makeHighPass (sampleRate, at (model.postHighPassHz));
    filters[presencePeak].coefficients = Coefficients::makePeakFilter (sampleRate, at (model.presenceHz), model.presenceQ, gainOf (model.presenceGainDb));
    filters[outputLowPass].coefficients = Coefficients::makeLowPass (sampleRate, at (model.postLowPassHz));

    // Resetting here also sizes each filter's state for its new order, off the audio thread.
    for (auto& filter : filters)
        filter.reset();

    dryBuffer.setSize (1, blockSize, false, false, true);
    oversampler.initProcessing (static_cast<size_t> (blockSize));

    if (sampleRate != convolutionRate || blockSize != convolutionBlockSize)
        loadCabinet (sampleRate, blockSize);

    reset();
}

void AmpModelChain::loadCabinet (double sampleRate, int blockSize)
{
    // Forgotten until the new cabinet is in place, so that a failure halfway is retried.
    convolutionRate = 0.0;

    if (sampleRate != cabinetResponseRate)
    {
        cabinetResponse = makeCabinetImpulseResponse (model.cabinet, sampleRate);
        cabinetResponseRate = sampleRate;
    }

    // The convolution resamples a response whose rate differs from the rate it was last
    // prepared for, and its loader thread may take up a load before prepare() runs. Going
    // through a one-sample placeholder at the new rate keeps that resampling trivial (a
    // response synthesised at 1 Hz would otherwise be stretched to millions of samples for the
    // next device); the cabinet is then loaded at the prepared rate and is in effect from the
    // first block.
    const juce::dsp::ProcessSpec processSetup { sampleRate, static_cast<juce::uint32> (blockSize), 1 };
    loadResponse (unitImpulse(), sampleRate);
    cabinetConvolution.prepare (processSetup);
    loadResponse (juce::AudioBuffer<float> (cabinetResponse), sampleRate);
    cabinetConvolution.prepare (processSetup);

    convolutionRate = sampleRate;
    convolutionBlockSize = blockSize;
}

void AmpModelChain::loadResponse (juce::AudioBuffer<float>&& response, double sampleRate)
{
    cabinetConvolution.loadImpulseResponse (std::move (response), sampleRate, juce::dsp::Convolution::Stereo::no,
                                            juce::dsp::Convolution::Trim::no, juce::dsp::Convolution::Normalise::no);
}

void AmpModelChain::reset() noexcept
{
    for (auto& filter : filters)
        filter.reset();

    oversampler.reset();
    cabinetConvolution.reset();
}

void AmpModelChain::process (float* samples, int numSamples) noexcept QUORVIN_NONBLOCKING
{
    auto* dry = dryBuffer.getWritePointer (0);

    for (int i = 0; i < numSamples; ++i)
    {
        auto y = filters[inputHighPass].processSample (samples[i]);
        y = filters[lowShelf].processSample (y);
        y = filters[midPeak].processSample (y);
        y = filters[highShelf].processSample (y);
        dry[i] = y;
        samples[i] = y * model.preGain;
    }

    float* channels[] = { samples };
    juce::dsp::AudioBlock<float> block (channels, 1, static_cast<size_t> (numSamples));

    auto oversampled = oversampler.processSamplesUp (block);
    auto* up = oversampled.getChannelPointer (0);
    for (size_t i = 0; i < oversampled.getNumSamples(); ++i)
        up[i] = shaper (up[i]);
    oversampler.processSamplesDown (block);

    // The clean path is deliberately not delayed to match the oversampler (6 samples): the
    // models are voiced with that offset.
    for (int i = 0; i < numSamples; ++i)
        samples[i] = dry[i] * model.cleanMix + samples[i] * model.driveMix;

    cabinetConvolution.process (juce::dsp::ProcessContextReplacing<float> (block));

    for (int i = 0; i < numSamples; ++i)
    {
        auto y = filters[outputHighPass].processSample (samples[i]);
        y = filters[presencePeak].processSample (y);
        y = filters[outputLowPass].processSample (y);
        samples[i] = softLimit (y) * model.outputGain;
    }
}

} // namespace quorvin
