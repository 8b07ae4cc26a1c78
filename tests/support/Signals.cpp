/*
 * Makes test tones and measures level and pitch by direct summation rather than an FFT, so any
 * frequency can be probed, not just bin centres. The two spectral functions apply a Hann window
 * first, which keeps leakage from other components low.
 */
#include "support/Signals.h"

#include "support/TrackFiles.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace quorvin::test
{

std::vector<float> makeSine (double frequency, double sampleRate, int length, float amplitude, double phase)
{
    std::vector<float> samples (static_cast<size_t> (std::max (length, 0)));
    // Each phase is computed from the index, so rounding errors do not build up over long signals.
    const auto step = 2.0 * M_PI * frequency / sampleRate;
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = amplitude * static_cast<float> (std::sin (phase + step * static_cast<double> (i)));
    return samples;
}

double rms (const float* samples, int length)
{
    if (length <= 0)
        return 0.0;

    double sum = 0.0;
    for (int i = 0; i < length; ++i)
        sum += static_cast<double> (samples[i]) * samples[i];
    return std::sqrt (sum / length);
}

double amplitudeAt (const float* samples, int length, double frequency, double sampleRate)
{
    std::complex<double> sum;
    double windowSum = 0.0;
    const auto step = -2.0 * M_PI * frequency / sampleRate;

    for (int i = 0; i < length; ++i)
    {
        // The `std::max` avoids a division by zero for one sample, whose weight is 0; the result
        // is then 0.
        const auto window = 0.5 - 0.5 * std::cos (2.0 * M_PI * i / std::max (length - 1, 1));
        sum += window * samples[i] * std::polar (1.0, step * i);
        windowSum += window;
    }

    // A real sine puts half its amplitude at the positive frequency, hence the factor 2; dividing
    // by the window's sum undoes its attenuation.
    return windowSum > 0.0 ? 2.0 * std::abs (sum) / windowSum : 0.0;
}

double dominantFrequency (const float* samples, int length, double sampleRate)
{
    // A plain DFT evaluated on a fine grid around the coarse peak: slow but exact enough for tests.
    if (length <= 1)
        return 0.0;

    std::vector<double> windowed (static_cast<size_t> (length));
    for (int i = 0; i < length; ++i)
        windowed[static_cast<size_t> (i)] = samples[i] * (0.5 - 0.5 * std::cos (2.0 * M_PI * i / (length - 1)));

    const auto magnitudeAt = [&] (double frequency)
    {
        std::complex<double> sum;
        const auto step = -2.0 * M_PI * frequency / sampleRate;
        for (int i = 0; i < length; ++i)
            sum += windowed[static_cast<size_t> (i)] * std::polar (1.0, step * i);
        return std::abs (sum);
    };

    const auto binWidth = sampleRate / length;
    double best = 0.0, bestMagnitude = -1.0;
    // Starts one bin up, so DC is never the coarse peak. Silence yields the first bin: 10 Hz for
    // 4800 samples at 48 kHz.
    for (double f = binWidth; f < sampleRate / 2; f += binWidth)
        if (auto m = magnitudeAt (f); m > bestMagnitude)
            bestMagnitude = m, best = f;

    // Each round probes around the best so far in eighths of `width`, then quarters it. From 10 Hz
    // bins that takes five rounds, the last in steps of about 0.005 Hz.
    for (double width = binWidth; width > 0.01; width /= 4.0)
        for (double f = best - width; f <= best + width; f += width / 8.0)
            if (auto m = magnitudeAt (f); m > bestMagnitude)
                bestMagnitude = m, best = f;

    return best;
}

void writeStereoWav (const juce::File& file, const std::vector<float>& samples, double sampleRate)
{
    const auto length = static_cast<int> (samples.size());
    juce::AudioBuffer<float> buffer (2, length);
    buffer.copyFrom (0, 0, samples.data(), length);
    buffer.copyFrom (1, 0, samples.data(), length);
    writeWav (file, buffer, sampleRate);
}

} // namespace quorvin::test
