#pragma once

#include "monitor/AmpModels.h"
#include "monitor/AmpShaping.h"
#include "realtime/Nonblocking.h"

#include <juce_dsp/juce_dsp.h>

#include <array>

namespace quorvin
{

/** The signal chain of one amp model: input EQ, a drive stage that mixes the clean signal with
    a 4× oversampled waveshaper, the cabinet convolution, output EQ, limiter and trim.

    Part of AmpProcessor's private state: prepare() allocates and runs with the device stopped;
    process() and reset() are real-time safe.
*/
class AmpModelChain
{
public:
    /** The convolution posts its housekeeping to `queue`, which must outlive the chain. */
    AmpModelChain (const AmpModel& model, juce::dsp::ConvolutionMessageQueue& queue);

    /** Designs the filters, loads the cabinet response, and sizes every buffer for blocks of up
        to `maximumBlockSize` samples (at least 1). The cabinet is synthesised only for a rate
        it was not synthesised for last time, and its convolution rebuilt only for a new rate or
        block size: a device restart with the same set-up reuses both. */
    void prepare (double sampleRate, int maximumBlockSize);

    /** Clears all filter, oversampler and convolution state. */
    void reset() noexcept;

    /** Processes a mono block of at most the prepared size in place. */
    void process (float* samples, int numSamples) noexcept QUORVIN_NONBLOCKING;

    int id() const noexcept { return model.id; }

private:
    void loadCabinet (double sampleRate, int blockSize);
    void loadResponse (juce::AudioBuffer<float>&& response, double sampleRate);

    enum FilterSlot
    {
        inputHighPass,
        lowShelf,
        midPeak,
        highShelf,
        outputHighPass,
        presencePeak,
        outputLowPass,
        filterCount
    };

    const AmpModel& model;
    const Waveshaper shaper;
    std::array<juce::dsp::IIR::Filter<float>, filterCount> filters;
    juce::AudioBuffer<float> dryBuffer;
    juce::dsp::Oversampling<float> oversampler;
    juce::dsp::Convolution cabinetConvolution;

    // What the cabinet was last synthesised and loaded for; a rate of 0 means never.
    juce::AudioBuffer<float> cabinetResponse;
    double cabinetResponseRate = 0.0;
    double convolutionRate = 0.0;
    int convolutionBlockSize = 0;
};

/** A filter design frequency kept safely below Nyquist: at low device rates some of the
    models' corners (the 9800 Hz low-pass, say) would otherwise make the filters unstable. */
float designFrequency (float frequency, double sampleRate) noexcept;

} // namespace quorvin
