#pragma once

#include <vector>

namespace quorvin
{

/** Where a played probe signal came back in a recording of the input. */
struct RoundTripEstimate
{
    /** Frames from the recording's first frame to the echo's first frame, to a fraction of one. */
    double delayFrames = 0.0;

    /** 0..1: how far the correlation peak stands above everything else it could have been. */
    double confidence = 0.0;
};

/** Below this confidence, another delay matched nearly as well as the best one: no clear echo. */
constexpr double minimumRoundTripConfidence = 0.5;

/** The probe a round-trip measurement plays: a few hundred ms of noise, flat from 200 Hz to a
    quarter of the rate, faded in and out, peaking at 0.25 (-12 dBFS). The same every time. */
std::vector<float> makeProbeSignal (double sampleRate);

/** Finds `signal` in `recording` by cross-correlation over every delay that keeps the whole
    echo inside the recording; the peak is refined by a parabola through its neighbours. The
    echo may come back at any gain and either polarity. A recording without it, or one shorter
    than the signal, has a confidence near 0. Allocates; not for the audio thread. */
RoundTripEstimate estimateRoundTrip (const std::vector<float>& signal, const std::vector<float>& recording);

} // namespace quorvin
