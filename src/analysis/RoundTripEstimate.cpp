#include "analysis/RoundTripEstimate.h"

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <cmath>
#include <complex>

namespace quorvin
{
namespace
{
constexpr double probeSeconds = 0.25;
constexpr double probePeak = 0.25;
constexpr double lowestFrequency = 200.0;
constexpr double fadeSeconds = 0.005;

// Delays this close to the peak belong to its own lobe (the band edges ring for a few frames);
// farther ones compete with it.
constexpr int lobeFrames = 32;

using Complex = std::complex<float>;

int orderFor (size_t length)
{
    int order = 1;
    while ((size_t { 1 } << order) < length)
        ++order;
    return order;
}

std::vector<Complex> spectrumOf (const std::vector<float>& samples, juce::dsp::FFT& fft)
{
    std::vector<Complex> in (static_cast<size_t> (fft.getSize())), out (in.size());
    std::copy (samples.begin(), samples.begin() + static_cast<std::ptrdiff_t> (std::min (samples.size(), in.size())), in.begin());
    fft.perform (in.data(), out.data(), false);
    return out;
}
} // namespace

std::vector<float> makeProbeSignal (double sampleRate)
{
    juce::dsp::FFT fft (orderFor (static_cast<size_t> (probeSeconds * sampleRate)));
    const auto size = fft.getSize();

    // Unit magnitude and a random phase in the band, mirrored so the inverse is real.
    juce::Random random (19);
    std::vector<Complex> spectrum (static_cast<size_t> (size)), samples (spectrum.size());
    for (int bin = 1; bin < size / 2; ++bin)
    {
        const auto frequency = bin * sampleRate / size;
        if (frequency < lowestFrequency || frequency > sampleRate / 4.0)
            continue;
        const auto phase = juce::MathConstants<float>::twoPi * random.nextFloat();
        spectrum[static_cast<size_t> (bin)] = std::polar (1.0f, phase);
        spectrum[static_cast<size_t> (size - bin)] = std::polar (1.0f, -phase);
    }
    fft.perform (spectrum.data(), samples.data(), true);

    std::vector<float> signal (static_cast<size_t> (size));
    const auto fade = static_cast<int> (fadeSeconds * sampleRate);
    for (int i = 0; i < size; ++i)
    {
        const auto edge = std::min (i, size - 1 - i);
        const auto ramp = edge < fade ? 0.5 - 0.5 * std::cos (juce::MathConstants<double>::pi * edge / fade) : 1.0;
        signal[static_cast<size_t> (i)] = static_cast<float> (samples[static_cast<size_t> (i)].real() * ramp);
    }

    const auto range = juce::FloatVectorOperations::findMinAndMax (signal.data(), size);
    const auto peak = std::max (-range.getStart(), range.getEnd());
    juce::FloatVectorOperations::multiply (signal.data(), static_cast<float> (probePeak / peak), size);
    return signal;
}

RoundTripEstimate estimateRoundTrip (const std::vector<float>& signal, const std::vector<float>& recording)
{
    if (signal.empty() || recording.size() < signal.size())
        return {};

    // Correlation by the spectrum: with the transform as long as the recording, the delays that
    // keep the echo inside it never wrap around.
    juce::dsp::FFT fft (orderFor (recording.size()));
    const auto probe = spectrumOf (signal, fft);
    auto product = spectrumOf (recording, fft);
    for (size_t bin = 0; bin < product.size(); ++bin)
        product[bin] *= std::conj (probe[bin]);

    std::vector<Complex> correlation (product.size());
    fft.perform (product.data(), correlation.data(), true);

    const auto delays = static_cast<int> (recording.size() - signal.size()) + 1;
    const auto at = [&correlation] (int delay) { return correlation[static_cast<size_t> (delay)].real(); };

    int best = 0;
    for (int delay = 1; delay < delays; ++delay)
        if (std::abs (at (delay)) > std::abs (at (best)))
            best = delay;

    const auto peak = std::abs (at (best));
    if (peak <= 0.0f)
        return {};

    // Either polarity: the parabola goes through the peak's lobe turned upwards. At the ends of
    // the range, the missing neighbour mirrors the other.
    const auto sign = at (best) < 0.0f ? -1.0 : 1.0;
    const auto neighbour = [&] (int delay, int other) { return sign * at (delay >= 0 && delay < delays ? delay : other); };
    const auto before = neighbour (best - 1, best + 1);
    const auto after = neighbour (best + 1, best - 1);
    const auto curvature = before - 2.0 * peak + after;
    const auto shift = curvature < 0.0 ? juce::jlimit (-0.5, 0.5, 0.5 * (before - after) / curvature) : 0.0;

    float rival = 0.0f;
    for (int delay = 0; delay < delays; ++delay)
        if (std::abs (delay - best) > lobeFrames)
            rival = std::max (rival, std::abs (at (delay)));

    return { best + shift, juce::jlimit (0.0, 1.0, 1.0 - static_cast<double> (rival / peak)) };
}

} // namespace quorvin
