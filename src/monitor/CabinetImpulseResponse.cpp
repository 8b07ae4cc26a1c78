#include "monitor/CabinetImpulseResponse.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <iterator>

namespace quorvin
{
namespace
{
// A bell of gainDb centred at centreHz, widthOctaves wide (one standard deviation), on a
// logarithmic frequency axis.
struct Bump
{
    double centreHz, widthOctaves, gainDb;
};

// Subtracts depthDb · c / (1 + c) dB with c = (f / cornerHz)^power: the speaker's soft top end.
struct RollOff
{
    double cornerHz, power, depthDb;
};

// A Butterworth-like skirt of the given (fractional) order.
struct Skirt
{
    double cornerHz, order;
};

struct CabinetCurve
{
    const char* name;
    const Bump* bumps;
    std::size_t bumpCount;
    RollOff rollOff;
    Skirt highPass, lowPass;
};

struct Reflection
{
    double delayMs;
    float gain;
};

constexpr Bump guitarOpenBumps[] = {
    { 75, 0.22, 3.5 }, { 410, 0.42, -3.4 }, { 1600, 0.42, 1.1 }, { 2350, 0.46, 4.8 },
    { 3000, 0.30, 8.4 }, { 3800, 0.32, 9.2 }, { 4850, 0.36, 4.2 } };
constexpr Bump guitarClosedBumps[] = {
    { 105, 0.35, 2.7 }, { 420, 0.52, 1.5 }, { 760, 0.5, -2.0 }, { 1650, 0.42, 4.0 },
    { 2450, 0.34, 5.8 }, { 4500, 0.28, 7.0 } };
constexpr Bump guitarLeadBumps[] = {
    { 115, 0.42, 2.0 }, { 520, 0.55, -1.2 }, { 1250, 0.48, 3.4 }, { 2300, 0.38, 6.2 }, { 3900, 0.32, 3.3 } };
constexpr Bump bassModernBumps[] = {
    { 52, 0.35, 3.0 }, { 105, 0.52, 2.2 }, { 430, 0.52, -1.5 }, { 950, 0.55, 1.0 }, { 2200, 0.45, 3.6 } };
constexpr Bump bassVintageBumps[] = {
    { 48, 0.34, 3.4 }, { 115, 0.5, 2.8 }, { 380, 0.58, 1.1 }, { 760, 0.48, -1.8 }, { 1500, 0.48, 2.2 } };

// The last curve also answers every name that is not listed.
constexpr CabinetCurve cabinetCurves[] = {
    //  name            bumps                                            roll-off             high-pass    low-pass
    { "guitar-open",   guitarOpenBumps,   std::size (guitarOpenBumps),   { 6400, 2.2, 3.2 }, { 66, 3 },   { 10000, 4 } },
    { "guitar-closed", guitarClosedBumps, std::size (guitarClosedBumps), { 5900, 2.6, 5.5 }, { 72, 3 },   { 8500, 4 } },
    { "guitar-lead",   guitarLeadBumps,   std::size (guitarLeadBumps),   { 5100, 2.8, 7.2 }, { 76, 3 },   { 7600, 4 } },
    { "bass-modern",   bassModernBumps,   std::size (bassModernBumps),   { 4300, 2.4, 3.2 }, { 31, 2.8 }, { 7600, 3.7 } },
    { "bass-vintage",  bassVintageBumps,  std::size (bassVintageBumps),  { 2600, 2.7, 7.2 }, { 29, 2.8 }, { 4800, 4.2 } },
};

constexpr Reflection guitarReflections[] = { { 0.58, -0.026f }, { 1.15, 0.020f }, { 2.35, -0.012f }, { 4.2, 0.008f } };
constexpr Reflection bassReflections[] = { { 0.72, 0.020f }, { 1.6, -0.015f }, { 3.4, 0.009f } };

constexpr int transformSize = 4096;
constexpr int halfSize = transformSize / 2;
constexpr double magnitudeFloor = 1.0e-5; // −100 dB keeps the logarithm finite
constexpr int fadeLength = 307;
constexpr int fadeStart = cabinetResponseLength - fadeLength;
constexpr float peakLevel = 0.85f;

const CabinetCurve& curveFor (const juce::String& name)
{
    for (const auto& curve : cabinetCurves)
        if (name == curve.name)
            return curve;

    return cabinetCurves[std::size (cabinetCurves) - 1];
}

double magnitudeOf (const CabinetCurve& curve, double frequency)
{
    const auto f = std::max (frequency, 1.0);

    double db = 0.0;
    for (std::size_t i = 0; i < curve.bumpCount; ++i)
    {
        const auto& bump = curve.bumps[i];
        const auto octaves = std::log2 (f / bump.centreHz) / bump.widthOctaves;
        db += bump.gainDb * std::exp (-0.5 * octaves * octaves);
    }

    const auto c = std::pow (f / curve.rollOff.cornerHz, curve.rollOff.power);
    db -= curve.rollOff.depthDb * c / (1.0 + c);

    const auto x = std::pow (f / curve.highPass.cornerHz, curve.highPass.order);
    const auto y = std::pow (f / curve.lowPass.cornerHz, curve.lowPass.order);
    return std::pow (10.0, db / 20.0) * x / std::sqrt (1.0 + x * x) / std::sqrt (1.0 + y * y);
}

/** In-place radix-2 complex transform of 4096 points in double precision; the inverse is
    scaled by 1/4096. */
class Transform
{
public:
    Transform()
    {
        for (int i = 0; i < halfSize; ++i)
        {
            const auto angle = -2.0 * juce::MathConstants<double>::pi * i / transformSize;
            twiddleRe[static_cast<size_t> (i)] = std::cos (angle);
            twiddleIm[static_cast<size_t> (i)] = std::sin (angle);
        }
    }

    void forward (std::vector<double>& re, std::vector<double>& im) const { run (re, im, 1.0); }

    void inverse (std::vector<double>& re, std::vector<double>& im) const
    {
        run (re, im, -1.0);
        for (int i = 0; i < transformSize; ++i)
        {
            re[static_cast<size_t> (i)] /= transformSize;
            im[static_cast<size_t> (i)] /= transformSize;
        }
    }

private:
    void run (std::vector<double>& re, std::vector<double>& im, double direction) const
    {
        for (size_t i = 1, j = 0; i < transformSize; ++i)
        {
            auto bit = static_cast<size_t> (halfSize);
            for (; (j & bit) != 0; bit >>= 1)
                j ^= bit;
            j ^= bit;

            if (i < j)
            {
                std::swap (re[i], re[j]);
                std::swap (im[i], im[j]);
            }
        }

        for (size_t length = 2; length <= transformSize; length <<= 1)
        {
            const auto half = length / 2;
            const auto stride = transformSize / length;

            for (size_t start = 0; start < transformSize; start += length)
            {
                for (size_t k = 0; k < half; ++k)
                {
                    const auto wRe = twiddleRe[k * stride];
                    const auto wIm = direction * twiddleIm[k * stride];
                    const auto a = start + k, b = a + half;
                    const auto tRe = re[b] * wRe - im[b] * wIm;
                    const auto tIm = re[b] * wIm + im[b] * wRe;
                    re[b] = re[a] - tRe;
                    im[b] = im[a] - tIm;
                    re[a] += tRe;
                    im[a] += tIm;
                }
            }
        }
    }

    std::array<double, halfSize> twiddleRe {}, twiddleIm {};
};

std::vector<double> minimumPhaseOf (const CabinetCurve& curve, double sampleRate)
{
    const Transform transform;
    std::vector<double> re (transformSize), im (transformSize);

    // The log magnitude as an even, real spectrum.
    for (int k = 0; k <= halfSize; ++k)
    {
        const auto logMagnitude = std::log (std::max (magnitudeOf (curve, k * sampleRate / transformSize), magnitudeFloor));
        re[static_cast<size_t> (k)] = logMagnitude;
        if (k > 0 && k < halfSize)
            re[static_cast<size_t> (transformSize - k)] = logMagnitude;
    }

    // Real cepstrum; folding its anti-causal half onto the causal half gives the cepstrum of
    // the minimum-phase response with the same magnitude.
    transform.inverse (re, im);
    for (int n = 1; n < halfSize; ++n)
        re[static_cast<size_t> (n)] *= 2.0;
    for (int n = halfSize + 1; n < transformSize; ++n)
        re[static_cast<size_t> (n)] = im[static_cast<size_t> (n)] = 0.0;

    transform.forward (re, im);
    for (int k = 0; k < transformSize; ++k)
    {
        const auto spectrum = std::exp (std::complex<double> (re[static_cast<size_t> (k)], im[static_cast<size_t> (k)]));
        re[static_cast<size_t> (k)] = spectrum.real();
        im[static_cast<size_t> (k)] = spectrum.imag();
    }

    transform.inverse (re, im);
    return re;
}

void addReflections (float* response, const Reflection* reflections, std::size_t count, double sampleRate)
{
    // Each reflection is a delayed copy of the direct sound, never of earlier reflections.
    const std::vector<float> direct (response, response + cabinetResponseLength);

    for (std::size_t r = 0; r < count; ++r)
    {
        const auto delay = std::nearbyint (reflections[r].delayMs * sampleRate / 1000.0);
        if (! (delay <= cabinetResponseLength - 1))
            continue;

        const auto d = static_cast<int> (delay);
        for (int n = d; n < cabinetResponseLength; ++n)
            response[n] += direct[static_cast<size_t> (n - d)] * reflections[r].gain;
    }
}

void fadeOutTail (float* response)
{
    for (int n = fadeStart; n < cabinetResponseLength; ++n)
    {
        const auto factor = 0.5 * (1.0 + std::cos (juce::MathConstants<double>::pi * (n - fadeStart) / fadeLength));
        response[n] *= static_cast<float> (factor);
    }
}

void normalisePeak (float* response)
{
    float peak = 0.0f;
    for (int n = 0; n < cabinetResponseLength; ++n)
        peak = std::max (peak, std::abs (response[n]));

    if (peak > 0.0f)
        juce::FloatVectorOperations::multiply (response, peakLevel / peak, cabinetResponseLength);
}
} // namespace

double cabinetMagnitude (const juce::String& cabinet, double frequency)
{
    return magnitudeOf (curveFor (cabinet), frequency);
}

std::vector<double> minimumPhaseCabinetResponse (const juce::String& cabinet, double sampleRate)
{
    return minimumPhaseOf (curveFor (cabinet), sampleRate);
}

juce::AudioBuffer<float> makeCabinetImpulseResponse (const juce::String& cabinet, double sampleRate)
{
    const auto sequence = minimumPhaseOf (curveFor (cabinet), sampleRate);

    juce::AudioBuffer<float> result (1, cabinetResponseLength);
    auto* response = result.getWritePointer (0);
    for (int n = 0; n < cabinetResponseLength; ++n)
    {
        const auto value = static_cast<float> (sequence[static_cast<size_t> (n)]);
        response[n] = std::isfinite (value) ? value : 0.0f;
    }

    if (cabinet.startsWith ("guitar"))
        addReflections (response, guitarReflections, std::size (guitarReflections), sampleRate);
    else
        addReflections (response, bassReflections, std::size (bassReflections), sampleRate);

    fadeOutTail (response);
    normalisePeak (response);
    return result;
}

} // namespace quorvin
