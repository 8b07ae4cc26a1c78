/*
 * Checks a fixed-ratio stereo resampler by pushing synthetic signals through it in uneven calls
 * and measuring what comes out. The helper joins the output of successive calls; the ratio tests
 * then measure tone frequency and level, impulse delay and silence after a reset at 2/3 and 3/2,
 * and the last test looks for folded-back tones at 2/3. The resampler carries state from call to
 * call, so one instance must be fed in order until it is reset.
 */
#include "playback/RationalResampler.h"
#include "support/Signals.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <gtest/gtest.h>

#include <cmath>

namespace quorvin::test
{
namespace
{
constexpr double sampleRate = 48000.0;
constexpr int maxCall = 97;

/** Passes `input` (both channels the same) through `resampler` in calls of 1 to 97 samples. */
juce::AudioBuffer<float> resample (RationalResampler& resampler, const std::vector<float>& input)
{
    // Holds the bound for the whole input plus 97 samples of slack, because each call writes
    // straight into this buffer at `written`.
    juce::AudioBuffer<float> output (2, resampler.maxOutputCount (static_cast<int> (input.size())) + maxCall);
    int written = 0;

    for (int read = 0, call = 0; read < static_cast<int> (input.size()); ++call)
    {
        // 37 and 97 share no factor, so the sizes 1, 38, 75, 15 and so on reach every length from
        // 1 to 97 within 97 calls; min() cuts the last call to what is left.
        const auto count = std::min (1 + (call * 37) % maxCall, static_cast<int> (input.size()) - read);
        const float* in[] = { input.data() + read, input.data() + read };
        float* out[] = { output.getWritePointer (0, written), output.getWritePointer (1, written) };
        const auto made = resampler.process (in, count, out);
        EXPECT_LE (made, resampler.maxOutputCount (count));
        written += made;
        read += count;
    }

    output.setSize (2, written, true);
    return output;
}

struct Ratio
{
    int up;
    int down;
};

class RationalResamplerRatios : public testing::TestWithParam<Ratio>
{
protected:
    RationalResamplerRatios()
    {
        resampler.prepare (2, maxCall);
    }

    // Output samples per input sample: 48000 in give 32000 out at 2/3 and 72000 at 3/2.
    double factor() const { return static_cast<double> (GetParam().up) / GetParam().down; }

    RationalResampler resampler { GetParam().up, GetParam().down };
};

TEST_P (RationalResamplerRatios, MovesAToneByTheRatioAtUnchangedLevel)
{
    constexpr int length = 48000;
    const auto output = resample (resampler, makeSine (1000.0, sampleRate, length, 0.5f));

    EXPECT_NEAR (output.getNumSamples(), length * factor(), 1.0);

    // Played at the same rate, the stream runs down/up times as fast: 1 kHz moves by that factor.
    constexpr int analysed = 4096;
    for (int channel = 0; channel < 2; ++channel)
    {
        // Measuring only the end leaves out the filter's start-up. The tone is expected at 1500 Hz
        // for 2/3 and near 666.7 Hz for 3/2.
        const auto* tail = output.getReadPointer (channel, output.getNumSamples() - analysed);
        EXPECT_NEAR (dominantFrequency (tail, analysed, sampleRate), 1000.0 / factor(), 0.5);
        EXPECT_NEAR (juce::Decibels::gainToDecibels (amplitudeAt (tail, analysed, 1000.0 / factor(), sampleRate) / 0.5), 0.0, 0.05);
    }
}

TEST_P (RationalResamplerRatios, DelaysAnImpulseByItsStatedDelay)
{
    std::vector<float> input (4000, 0.0f);
    constexpr int impulseAt = 1000;
    input[impulseAt] = 1.0f;

    const auto output = resample (resampler, input);

    double weighted = 0.0, energy = 0.0;
    for (int j = 0; j < output.getNumSamples(); ++j)
    {
        // Squaring stops negative filter lobes from cancelling positive ones, so weighted / energy
        // is the centre of the response, counted in output samples.
        const auto e = static_cast<double> (output.getSample (0, j)) * output.getSample (0, j);
        weighted += j * e;
        energy += e;
    }

    EXPECT_NEAR (weighted / energy, (impulseAt + resampler.inputDelay()) * factor(), 0.5);
    EXPECT_NEAR (resampler.outputDelay(), resampler.inputDelay() * factor(), 1.0e-9);
}

TEST_P (RationalResamplerRatios, StartsFromSilenceAfterAReset)
{
    // The result is dropped: this run only leaves a tone in the resampler's history for reset() to
    // clear.
    resample (resampler, makeSine (440.0, sampleRate, 4000));
    resampler.reset();

    const auto output = resample (resampler, std::vector<float> (4000, 0.0f));

    for (int channel = 0; channel < 2; ++channel)
        EXPECT_EQ (output.getMagnitude (channel, 0, output.getNumSamples()), 0.0f) << "channel " << channel;
}

INSTANTIATE_TEST_SUITE_P (UpDown, RationalResamplerRatios, testing::Values (Ratio { 2, 3 }, Ratio { 3, 2 }));

// Three samples into two: what the output cannot carry (above 16 kHz at 48 kHz) must not fold
// back; what lies well below stays.
TEST (RationalResampler, KeepsTheBandBelowTheNewNyquistAndRejectsWhatWouldFoldBack)
{
    struct Tone
    {
        double hz;
        bool kept;
    };

    const Tone tones[] = { { 100.0, true }, { 8000.0, true }, { 13000.0, true }, { 17500.0, false }, { 22000.0, false } };

    for (const auto& tone : tones)
    {
        RationalResampler resampler (2, 3);
        resampler.prepare (2, maxCall);
        const auto output = resample (resampler, makeSine (tone.hz, sampleRate, 24000, 0.5f));

        // A tone above 16 kHz would come back at 48 kHz minus 1.5 times its frequency.
        const auto heardAt = tone.hz * 1.5 < sampleRate / 2 ? tone.hz * 1.5 : sampleRate - tone.hz * 1.5;
        // 13 kHz is looked for at 19.5 kHz, 17.5 kHz at 48 - 26.25 = 21.75 kHz, and 22 kHz at 15
        // kHz.
        const auto* tail = output.getReadPointer (0, output.getNumSamples() - 8192);
        const auto level = juce::Decibels::gainToDecibels (amplitudeAt (tail, 8192, heardAt, sampleRate) / 0.5, -200.0);

        if (tone.kept)
            EXPECT_NEAR (level, 0.0, 0.1) << tone.hz << " Hz";
        else
            EXPECT_LT (level, -70.0) << tone.hz << " Hz";
    }
}

} // namespace
} // namespace quorvin::test
