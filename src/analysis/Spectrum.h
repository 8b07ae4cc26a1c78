#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <vector>

namespace quorvin
{

/** Spectrum of one analysis window: Hann-windowed, zero-padded so that bins are at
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

    /** The transform's complex values behind `magnitudes`, phases referred to the window's first
        sample: fitting partials beside each other needs them. */
    std::vector<std::complex<float>> values;

    /** The samples of the window before zero-padding; 0 for an empty spectrum. */
    size_t windowLength = 0;
};

/** Computes the spectra of windows through FFTW's real transform. The transform and buffers of
    every size met are kept for the object's life, the window's weights for the last length met,
    and the spectrum is filled in place, so a window of a size seen before allocates nothing. One
    caller at a time. */
class SpectrumMaker
{
public:
    SpectrumMaker();
    ~SpectrumMaker();

    SpectrumMaker (const SpectrumMaker&) = delete;
    SpectrumMaker& operator= (const SpectrumMaker&) = delete;

    /** The spectrum of `samples` (oldest first), valid until the next call. The transform is sized
        to the larger of sampleRate / 3 and the window length, rounded up to a power of two; a
        size beyond 2^22 points, which no device rate or window reaches, gives an empty spectrum
        instead. */
    const Spectrum& compute (const std::vector<float>& samples, double sampleRate);

private:
    struct Workspace;
    std::unique_ptr<Workspace> workspace;
};

} // namespace quorvin
