/*
 * Drives the monitoring amp with synthetic signals and checks its output, from preset names and
 * level gains to the sound of each model. Most tests build a PreparedAmp, pass a signal through
 * render() and measure the returned copy. Where no absolute output is known, a second amp with a
 * known history serves as the reference, and the two outputs are divided or compared sample by
 * sample. The remaining tests feed extreme input, rates and block sizes, and look for finite,
 * bounded or audible output.
 */
#include "monitor/AmpModels.h"
#include "monitor/AmpProcessor.h"
#include "support/CaseNames.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

namespace quorvin
{
namespace
{
constexpr double sampleRate = 48000.0;
const char* const modelPresets[] = { "guitar-clean", "guitar-crunch", "guitar-lead", "bass-clean", "bass-drive" };

/** Runs the amp over a signal the way the device callback does: block by block, each block a
    one-channel buffer that refers to the caller's memory. */
std::vector<float> render (AmpProcessor& amp, std::vector<float> signal, int blockSize = 256)
{
    // The signal is a copy, so processing in place leaves the caller's samples alone and one input
    // can feed several amps. The block size must be above zero or the loop would not advance.
    for (size_t start = 0; start < signal.size(); start += static_cast<size_t> (blockSize))
    {
        float* channels[] = { signal.data() + start };
        // The last block takes what is left: 3000 samples in blocks of 256 make 11 full blocks and
        // one of 184.
        juce::AudioBuffer<float> block (channels, 1, static_cast<int> (std::min (signal.size() - start, static_cast<size_t> (blockSize))));
        amp.process (block);
    }
    return signal;
}

// Passing a start index leaves the settling time of the filters out of the measurement.
float peak (const std::vector<float>& samples, size_t from = 0)
{
    float result = 0.0f;
    for (size_t i = from; i < samples.size(); ++i)
        result = std::max (result, std::abs (samples[i]));
    return result;
}

bool allFinite (const std::vector<float>& samples)
{
    return std::all_of (samples.begin(), samples.end(), [] (float x) { return std::isfinite (x); });
}

// The seed is fixed, so equal arguments give equal samples and two amps can be compared on
// separately made noise.
std::vector<float> noise (int length, float amplitude)
{
    std::mt19937 generator (7);
    std::uniform_real_distribution<float> distribution (-amplitude, amplitude);
    std::vector<float> samples (static_cast<size_t> (length));
    for (auto& s : samples)
        s = distribution (generator);
    return samples;
}

/** An amp prepared at 48 kHz for 256-sample blocks, set to a preset at full level. */
struct PreparedAmp
{
    explicit PreparedAmp (const juce::String& preset, double percent = 100.0, double rate = sampleRate, int blockSize = 256)
    {
        // The level is set before prepare so that it holds from the first sample. Set afterwards,
        // it would be reached through a ramp, which the ramp tests do on purpose.
        amp.setLevel (percent);
        amp.prepare (rate, blockSize);
        amp.setPreset (preset);
    }

    AmpProcessor amp;
};

struct PresetCase
{
    const char* name;
    juce::String preset;
    // Mode 0 is silence, the result for each name that is not a preset.
    int mode;
};

class ToneModes : public testing::TestWithParam<PresetCase> {};

TEST_P (ToneModes, NameSelectsMode)
{
    EXPECT_EQ (toneModeForPreset (GetParam().preset), GetParam().mode);
}

// Names must match exactly, including letter case and spaces. A cabinet name is not accepted in
// place of a preset.
INSTANTIATE_TEST_SUITE_P (Names, ToneModes, testing::Values (
    PresetCase { "Direct", "direct", 1 },
    PresetCase { "GuitarClean", "guitar-clean", 2 },
    PresetCase { "GuitarCrunch", "guitar-crunch", 3 },
    PresetCase { "GuitarLead", "guitar-lead", 4 },
    PresetCase { "BassClean", "bass-clean", 5 },
    PresetCase { "BassDrive", "bass-drive", 6 },
    PresetCase { "Off", "off", 0 },
    PresetCase { "Empty", "", 0 },
    PresetCase { "LetterCaseMatters", "Guitar-Clean", 0 },
    PresetCase { "TrailingSpaceMatters", "direct ", 0 },
    PresetCase { "CabinetNameIsNoPreset", "guitar-open", 0 }),
    test::CaseName());

TEST (MonitorLevel, PercentBecomesSquaredGainClamped)
{
    // The gain is 0.8 times the square of the level as a fraction: 35 % gives 0.8 * 0.1225 = 0.098
    // and 50 % gives 0.2. Levels outside 0 to 100 are clamped first, so 150 % gives 0.8 as well.
    EXPECT_EQ (monitorLevelGain (-5.0), 0.0f);
    EXPECT_EQ (monitorLevelGain (0.0), 0.0f);
    EXPECT_FLOAT_EQ (monitorLevelGain (35.0), 0.098f);
    EXPECT_FLOAT_EQ (monitorLevelGain (50.0), 0.2f);
    EXPECT_FLOAT_EQ (monitorLevelGain (100.0), 0.8f);
    EXPECT_FLOAT_EQ (monitorLevelGain (150.0), 0.8f);
}

TEST (AmpProcessor, ProcessBeforePrepareClearsEveryChannel)
{
    AmpProcessor amp;
    amp.setPreset ("direct");
    juce::AudioBuffer<float> buffer (2, 64);
    // Both channels hold a signal beforehand, so an amp that returned without touching the buffer
    // would fail.
    for (int channel = 0; channel < 2; ++channel)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (channel), 0.5f, 64);

    amp.process (buffer);

    EXPECT_EQ (buffer.getMagnitude (0, 64), 0.0f);
}

TEST (AmpProcessor, UnknownPresetsSilenceTheNextBlockAndStaySilent)
{
    for (const auto* preset : { "off", "", "Guitar-Clean", "DIRECT" })
    {
        PreparedAmp prepared ("direct");
        const auto loud = test::makeSine (220.0, sampleRate, 4096, 0.9f);
        // Shows that the amp was audible and leaves signal in its filters, so the silence below
        // must come from the preset change.
        ASSERT_GT (peak (render (prepared.amp, loud)), 0.1f);

        prepared.amp.setPreset (preset);
        // The peak covers the whole output from its first sample, so a fade-out would fail.
        EXPECT_EQ (peak (render (prepared.amp, loud)), 0.0f) << '"' << preset << '"';
    }
}

TEST (AmpProcessor, ZeroLevelIsSilent)
{
    PreparedAmp prepared ("guitar-lead", 0.0);
    EXPECT_EQ (peak (render (prepared.amp, test::makeSine (220.0, sampleRate, 4800, 0.9f))), 0.0f);
}

TEST (AmpProcessor, DirectRemovesDc)
{
    PreparedAmp prepared ("direct");
    const auto output = render (prepared.amp, std::vector<float> (48000, 0.5f));
    // Measures the last 10 ms of one second, after the step at the start has died away.
    EXPECT_LT (peak (output, 47520), 1.0e-4f);
}

TEST (AmpProcessor, DirectPassesOneKilohertzAtPoint72TimesLevel)
{
    for (const auto percent : { 35.0, 50.0, 100.0 })
    {
        PreparedAmp prepared ("direct", percent);
        const auto output = render (prepared.amp, test::makeSine (1000.0, sampleRate, 24000, 0.5f));
        // At 100 % the expected peak is 0.5 * 0.72 * 0.8 = 0.288. The tolerance scales with the
        // gain, so low levels are held to the same relative accuracy.
        EXPECT_NEAR (peak (output, 19200), 0.5f * 0.72f * monitorLevelGain (percent), 0.002f * monitorLevelGain (percent)) << percent << " %";
    }
}

struct RampCase
{
    const char* name;
    double rate;
    // Twelve milliseconds in whole samples: 576 at 48 kHz, and 529 at 44.1 kHz, where the exact
    // product is 529.2.
    int rampSamples;
};

class LevelRamp : public testing::TestWithParam<RampCase> {};

// The level is the last gain of the chain, so dividing by an amp that always ran at the final
// level leaves exactly the ramp.
TEST_P (LevelRamp, ReachesTheNewLevelInEqualStepsOver12ms)
{
    const auto& c = GetParam();
    PreparedAmp ramped ("direct", 35.0, c.rate);
    // Changed after prepare, the level has to climb from a gain of 0.098 to 0.8.
    ramped.amp.setLevel (100.0);
    PreparedAmp steady ("direct", 100.0, c.rate);

    const auto input = test::makeSine (1000.0, c.rate, 2048, 0.5f, 0.3);
    const auto a = render (ramped.amp, input);
    const auto b = render (steady.amp, input);

    const auto step = (0.8 - 0.098) / c.rampSamples;
    for (int i = 0; i < 2048; ++i)
    {
        // Near the zero crossings of the sine, the division would magnify rounding errors beyond
        // the tolerance.
        if (std::abs (b[static_cast<size_t> (i)]) < 0.02f)
            continue;

        // The first sample already stands one step up the ramp. At 48 kHz a step is 0.702 / 576,
        // about 0.00122, and sample 575 is the first at the full 0.8.
        const auto expected = i + 1 < c.rampSamples ? 0.098 + (i + 1) * step : 0.8;
        // The steady output contains the gain 0.8, so multiplying the ratio by 0.8 gives the gain
        // of the ramped amp itself.
        ASSERT_NEAR (0.8 * a[static_cast<size_t> (i)] / b[static_cast<size_t> (i)], expected, 1.0e-5) << "sample " << i;
    }
}

INSTANTIATE_TEST_SUITE_P (Rates, LevelRamp, testing::Values (
    RampCase { "At48kHz", 48000.0, 576 },
    RampCase { "At44k1Hz", 44100.0, 529 }),
    test::CaseName());

TEST (AmpProcessor, SilentModeHoldsTheLevelRampWhereItIs)
{
    PreparedAmp ramped ("direct", 35.0);
    ramped.amp.setLevel (100.0);
    PreparedAmp steady ("direct", 100.0);

    const auto input = test::makeSine (1000.0, sampleRate, 1000, 0.5f, 0.3);
    std::vector<float> a, b;
    // Both amps go through the same blocks and preset changes, so that their filters agree and the
    // ratio still shows nothing but the level.
    for (auto* amp : { &ramped.amp, &steady.amp })
    {
        render (*amp, std::vector<float> (input.begin(), input.begin() + 100), 100);
        amp->setPreset ("off");
        // The 1000 silent samples are more than the 476 left in the ramp. If it advanced during
        // silence, it would be finished when the sound returns.
        render (*amp, input);
        amp->setPreset ("direct");
        (amp == &ramped.amp ? a : b) = render (*amp, input);
    }

    const auto step = (0.8 - 0.098) / 576;
    for (int i = 0; i < 1000; ++i)
    {
        if (std::abs (b[static_cast<size_t> (i)]) < 0.02f)
            continue;

        // The ramp goes on after the 100 steps taken before the silence, so the first sample here
        // has a gain of 0.098 + 101 * step, about 0.221.
        const auto expected = 100 + i + 1 < 576 ? 0.098 + (100 + i + 1) * step : 0.8;
        ASSERT_NEAR (0.8 * a[static_cast<size_t> (i)] / b[static_cast<size_t> (i)], expected, 1.0e-5) << "sample " << i;
    }
}

// Each way of restarting must leave a model exactly as a freshly prepared one: no filter,
// oversampler or convolution state may survive.
enum class Restart
{
    switchAwayAndBack,
    reset,
    prepareAgain
};

struct RestartCase
{
    const char* name;
    Restart restart;
};

class ModelRestart : public testing::TestWithParam<RestartCase> {};

TEST_P (ModelRestart, StartsFromSilenceLikeAFreshAmp)
{
    const auto probe = test::makeSine (330.0, sampleRate, 4800, 0.4f);

    PreparedAmp used ("guitar-clean");
    // Loud noise fills the filters, the oversampler and the convolution, so anything that survives
    // the restart shows up in the comparison.
    render (used.amp, noise (9600, 0.8f));

    switch (GetParam().restart)
    {
        case Restart::switchAwayAndBack:
            used.amp.setPreset ("bass-drive");
            // Rendering a block here makes the amp really run the other model before it is
            // switched back.
            render (used.amp, noise (256, 0.8f));
            used.amp.setPreset ("guitar-clean");
            break;
        case Restart::reset:
            used.amp.reset();
            break;
        case Restart::prepareAgain:
            used.amp.prepare (sampleRate, 256);
            break;
    }

    PreparedAmp fresh ("guitar-clean");
    const auto expected = render (fresh.amp, probe);
    const auto actual = render (used.amp, probe);

    // Two silent outputs would also match, so the reference must be audible first.
    ASSERT_GT (peak (expected), 0.05f);
    for (size_t i = 0; i < probe.size(); ++i)
        ASSERT_NEAR (actual[i], expected[i], 1.0e-6f) << "sample " << i;
}

INSTANTIATE_TEST_SUITE_P (Ways, ModelRestart, testing::Values (
    RestartCase { "SwitchAwayAndBack", Restart::switchAwayAndBack },
    RestartCase { "Reset", Restart::reset },
    RestartCase { "PrepareAgain", Restart::prepareAgain }),
    test::CaseName());

// A device restart prepares the amp again, often at the rate and block size it already had.
// Whatever came before, every model must then sound exactly, bit for bit, like a fresh amp
// prepared once at the final rate and block size: cabinets kept from an earlier prepare must
// be the ones for that rate, and nothing may carry over.
struct DeviceRestartCase
{
    const char* name;
    std::vector<std::pair<double, int>> earlierPrepares; // rate in Hz, block size in samples
    double rate;
    int blockSize;
};

class DeviceRestart : public testing::TestWithParam<DeviceRestartCase> {};

// The constructor of PreparedAmp has already prepared the amp at 48 kHz and 256 samples, so the
// listed prepares come on top of that one.
TEST_P (DeviceRestart, EveryModelSoundsExactlyLikeAFreshAmp)
{
    const auto& c = GetParam();
    const auto probe = test::makeSine (147.0, c.rate, 4096, 0.6f);

    for (const auto* preset : modelPresets)
    {
        PreparedAmp restarted (preset);
        for (const auto& [rate, blockSize] : c.earlierPrepares)
        {
            restarted.amp.prepare (rate, blockSize);
            // Each earlier setup also processes noise, so that it leaves state behind. A block
            // size of 0 is raised to 1 because render() could not advance with it.
            render (restarted.amp, noise (512, 0.8f), std::max (blockSize, 1));
        }
        restarted.amp.prepare (c.rate, c.blockSize);

        PreparedAmp fresh (preset, 100.0, c.rate, c.blockSize);
        // Both amps get the same block boundaries, since moving them changes the rounding of the
        // convolution and would break exact equality.
        const auto expected = render (fresh.amp, probe, c.blockSize);
        ASSERT_GT (peak (expected), 0.05f) << preset;
        EXPECT_EQ (render (restarted.amp, probe, c.blockSize), expected) << preset;
    }
}

INSTANTIATE_TEST_SUITE_P (Cases, DeviceRestart, testing::Values (
    DeviceRestartCase { "SameRateAndBlockSize", { { 48000.0, 256 } }, 48000.0, 256 },
    DeviceRestartCase { "NewRate", { { 48000.0, 256 } }, 44100.0, 256 },
    DeviceRestartCase { "BackToAnEarlierRate", { { 48000.0, 256 }, { 96000.0, 256 } }, 48000.0, 256 },
    DeviceRestartCase { "NewBlockSizeAtTheSameRate", { { 48000.0, 256 } }, 48000.0, 128 },
    DeviceRestartCase { "AfterADegenerateRate", { { 0.0, 0 } }, 48000.0, 256 }),
    test::CaseName());

TEST (AmpProcessor, EveryModelSoundsAndStaysWithinItsTrimmedLimit)
{
    for (size_t m = 0; m < ampModels.size(); ++m)
    {
        for (const auto amplitude : { 0.05f, 1.0f })
        {
            // The name and the model are paired by index, so modelPresets must follow the order of
            // ampModels and have an entry for each model.
            PreparedAmp prepared (modelPresets[m]);
            const auto output = render (prepared.amp, test::makeSine (110.0, sampleRate, 24000, amplitude));
            EXPECT_TRUE (allFinite (output));
            // The bound is the 0.985 limit times the model's output gain and the full level gain
            // of 0.8, with a small allowance for float rounding.
            EXPECT_LE (peak (output), 0.985f * ampModels[m].outputGain * 0.8f + 1.0e-6f) << modelPresets[m];
            // The second half is measured, so the sound at the start cannot hide a model that
            // falls silent. The amplitude of 0.05 checks that quiet playing is heard too.
            EXPECT_GT (test::rms (output.data() + 12000, 12000), 0.002) << modelPresets[m] << " at amplitude " << amplitude;
        }
    }
}

TEST (AmpProcessor, NonFiniteInputNeverReachesTheOutput)
{
    constexpr float faults[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(), 1.0e30f, -1.0e38f };

    // Written out instead of using modelPresets, because direct has to withstand the same input.
    for (const auto* preset : { "direct", "guitar-clean", "guitar-crunch", "guitar-lead", "bass-clean", "bass-drive" })
    {
        PreparedAmp prepared (preset);
        auto input = test::makeSine (220.0, sampleRate, 24000, 0.5f);
        // Faults sit 97 samples apart, and the index modulo 5 runs through 0, 2, 4, 1, 3, so each
        // of the five values is used. The large finite ones matter because squaring them overflows
        // a float.
        for (size_t i = 0; i < 2000; i += 97)
            input[i] = faults[i % std::size (faults)];

        const auto output = render (prepared.amp, input);
        EXPECT_TRUE (allFinite (output)) << preset;
        // The faults end before sample 2000, so by the second half the amp must have recovered. A
        // filter that kept a NaN would never sound properly again, and output muted for good would
        // fail here.
        EXPECT_GT (test::rms (output.data() + 12000, 12000), 0.002) << preset;
    }
}

TEST (AmpProcessor, LowSampleRatesStayStable)
{
    for (const auto rate : { 8000.0, 11025.0, 16000.0, 22050.0 })
    {
        for (const auto* preset : modelPresets)
        {
            PreparedAmp prepared (preset, 100.0, rate);
            // The length equals the rate, so each run lasts one second. Noise excites the whole
            // band, which gives an unstable filter the chance to grow.
            const auto output = render (prepared.amp, noise (static_cast<int> (rate), 0.7f));
            EXPECT_TRUE (allFinite (output)) << preset << " at " << rate << " Hz";
            EXPECT_GT (test::rms (output.data(), static_cast<int> (output.size())), 0.002) << preset << " at " << rate << " Hz";
        }
    }
}

TEST (AmpProcessor, DegenerateRateAndBlockSizeStillProduceFiniteSound)
{
    // Rate and block size are both 0 here, so finite output is all that is asked; no sound level
    // is checked.
    PreparedAmp prepared ("guitar-crunch", 100.0, 0.0, 0);
    const auto output = render (prepared.amp, noise (64, 0.7f), 1);
    EXPECT_TRUE (allFinite (output));
}

struct SliceCase
{
    const char* name;
    // The prepared size is what the amp is told to expect, the render size is what it is then
    // given.
    int preparedBlock, renderBlock;
    int referencePreparedBlock, referenceRenderBlock;
};

class BlockSlicing : public testing::TestWithParam<SliceCase> {};

TEST_P (BlockSlicing, MatchesProcessingInPreparedBlocks)
{
    const auto& c = GetParam();
    // Both amps process this same noise, so a sample that is lost, repeated or shifted at a slice
    // boundary shows as a large difference.
    const auto input = noise (3000, 0.6f);
    PreparedAmp sliced ("guitar-lead", 100.0, sampleRate, c.preparedBlock);
    PreparedAmp reference ("guitar-lead", 100.0, sampleRate, c.referencePreparedBlock);

    // The partitioned convolution rounds differently when block boundaries move, and the drive
    // stage amplifies that a little; a misplaced slice would be off by the signal itself.
    const auto actual = render (sliced.amp, input, c.renderBlock);
    const auto expected = render (reference.amp, input, c.referenceRenderBlock);
    ASSERT_GT (peak (expected), 0.05f);
    for (size_t i = 0; i < input.size(); ++i)
        ASSERT_NEAR (actual[i], expected[i], 1.0e-4f) << "sample " << i;
}

// Buffers of 1000 samples are not a multiple of the prepared 64 and leave a remainder of 40, so
// uneven slices are covered. An amp prepared for 0 samples must match one prepared for 1, even
// with 16-sample buffers.
INSTANTIATE_TEST_SUITE_P (Cases, BlockSlicing, testing::Values (
    SliceCase { "LongerBufferThanPrepared", 64, 1000, 64, 64 },
    SliceCase { "BlockSizeZeroCountsAsOne", 0, 16, 1, 1 }),
    test::CaseName());
} // namespace
} // namespace quorvin
