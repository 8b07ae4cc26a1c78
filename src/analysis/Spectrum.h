#pragma once

#include <memory>
#include <vector>

namespace quorvin
{

/** Magnitude spectrum of one analysis window: Hann-windowed, zero-padded so that bins are at
    most 3 Hz apart, in the transform's unnormalised scale (consumers use ratios only). */
struct Spectrum
{
    /** N/2 + 1 magnitudes, bin k at k * binWidthHz, from 0 Hz up to half the sample rate. */
    std::vector<float> magnitudes;

    /** Sample rate / N. */
    double binWidthHz = 0.0;

    /** Sum of the squared magnitudes. */
    double totalEnergy = 0.0;

    /** The largest magnitude; 0 for a silent window. */
    double maxMagnitude = 0.0;
};

/** Transforms `samples` (oldest first) into a fresh spectrum. The transform is sized to the larger
    of sampleRate / 3 and the window length, rounded up to a power of two; a size beyond 2^22
    points, which no device rate or window reaches, gives an empty spectrum instead. */
std::unique_ptr<Spectrum> computeSpectrum (const std::vector<float>& samples, double sampleRate);

} // namespace quorvin
