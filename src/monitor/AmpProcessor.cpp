#include "monitor/AmpProcessor.h"

#include "monitor/AmpModelChain.h"

#include <array>
#include <atomic>

namespace quorvin
{
namespace
{
constexpr std::array<const char*, 6> presetNames { "direct", "guitar-clean", "guitar-crunch", "guitar-lead", "bass-clean", "bass-drive" };

constexpr int silentMode = 0;
constexpr int directMode = 1;
constexpr float directGain = 0.72f;
constexpr float dcBlockerHz = 25.0f;
constexpr int levelRampMilliseconds = 12;

/** Keeps every sample in the range the amp is built for. A NaN or infinity from a broken
    source would otherwise stick in the filter, oversampler and convolution state and leave
    the model producing NaN until its next reset. */
void limitInput (float* samples, int numSamples) noexcept
{
    for (int i = 0; i < numSamples; ++i)
        samples[i] = std::isnan (samples[i]) ? 0.0f : juce::jlimit (-1.0f, 1.0f, samples[i]);
}
} // namespace

int toneModeForPreset (const juce::String& name) noexcept
{
    for (size_t i = 0; i < presetNames.size(); ++i)
        if (name == presetNames[i])
            return static_cast<int> (i) + directMode;

    return silentMode;
}

float monitorLevelGain (double percent) noexcept
{
    const auto v = percent < 0.0 ? 0.0 : std::min (percent, 100.0) / 100.0;
    return static_cast<float> (0.8 * v * v);
}

struct AmpProcessor::Impl
{
    Impl()
    {
        for (size_t i = 0; i < ampModels.size(); ++i)
            models[i] = std::make_unique<AmpModelChain> (ampModels[i], convolutionQueue);
    }

    AmpModelChain* modelFor (int mode) const noexcept
    {
        for (const auto& model : models)
            if (model->id() == mode)
                return model.get();

        return nullptr;
    }

    // One background loader shared by the five convolutions instead of a thread each; declared
    // first so that it outlives them.
    juce::dsp::ConvolutionMessageQueue convolutionQueue;
    std::array<std::unique_ptr<AmpModelChain>, ampModels.size()> models;
    juce::dsp::IIR::Filter<float> dcBlocker;
    juce::SmoothedValue<float> smoothedLevel;

    // Written by the command side, read once per block by the audio thread.
    std::atomic<int> requestedMode { silentMode };
    std::atomic<float> level { monitorLevelGain (35.0) };

    // Audio thread (and prepare/reset while it is stopped).
    int activeMode = silentMode;
    int maximumBlockSize = 0; // 0 until prepared

    static_assert (std::atomic<int>::is_always_lock_free && std::atomic<float>::is_always_lock_free);
};

AmpProcessor::AmpProcessor()
    : impl (std::make_unique<Impl>())
{
}

AmpProcessor::~AmpProcessor() = default;

void AmpProcessor::prepare (double sampleRate, int blockSize)
{
    auto& state = *impl;
    const auto rate = sampleRate >= 1.0 ? sampleRate : 1.0;
    const auto maximumBlockSize = std::max (blockSize, 1);

    state.dcBlocker.coefficients = juce::dsp::IIR::Coefficients<float>::makeHighPass (rate, designFrequency (dcBlockerHz, rate));
    state.dcBlocker.reset();

    for (auto& model : state.models)
        model->prepare (rate, maximumBlockSize);

    state.smoothedLevel.reset (static_cast<int> (std::floor (rate * levelRampMilliseconds / 1000.0)));
    state.smoothedLevel.setCurrentAndTargetValue (state.level.load (std::memory_order_relaxed));

    state.maximumBlockSize = maximumBlockSize;
    reset();
}

void AmpProcessor::reset() noexcept
{
    auto& state = *impl;
    state.dcBlocker.reset();
    for (auto& model : state.models)
        model->reset();
    state.activeMode = silentMode;
}

void AmpProcessor::setPreset (const juce::String& name) noexcept
{
    impl->requestedMode.store (toneModeForPreset (name), std::memory_order_relaxed);
}

void AmpProcessor::setLevel (double percent) noexcept
{
    impl->level.store (monitorLevelGain (percent), std::memory_order_relaxed);
}

void AmpProcessor::process (juce::AudioBuffer<float>& buffer) noexcept QUORVIN_NONBLOCKING
{
    auto& state = *impl;

    if (state.maximumBlockSize == 0 || buffer.getNumChannels() == 0)
    {
        buffer.clear();
        return;
    }

    if (const auto requested = state.requestedMode.load (std::memory_order_relaxed); requested != state.activeMode)
    {
        // A newly selected chain starts from silence, never from the state it was left in.
        state.activeMode = requested;
        state.dcBlocker.reset();
        if (auto* model = state.modelFor (requested))
            model->reset();
    }

    state.smoothedLevel.setTargetValue (state.level.load (std::memory_order_relaxed));

    // Silent mode holds the level ramp where it is.
    if (state.activeMode == silentMode)
    {
        buffer.clear();
        return;
    }

    const juce::ScopedNoDenormals noDenormals;
    auto* model = state.modelFor (state.activeMode); // null in direct mode
    auto* samples = buffer.getWritePointer (0);
    const auto numSamples = buffer.getNumSamples();

    for (int start = 0; start < numSamples; start += state.maximumBlockSize)
    {
        auto* slice = samples + start;
        const auto length = std::min (state.maximumBlockSize, numSamples - start);

        limitInput (slice, length);

        if (model != nullptr)
        {
            model->process (slice, length);
        }
        else
        {
            for (int i = 0; i < length; ++i)
                slice[i] = softLimit (state.dcBlocker.processSample (slice[i])) * directGain;
        }

        state.smoothedLevel.applyGain (slice, length);
    }
}

} // namespace quorvin
