#pragma once

#include "analysis/CaptureStamps.h"
#include "analysis/InputLevel.h"
#include "analysis/OnsetDetector.h"

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace quorvin
{

/** A note attack placed in time: on the wall clock of the input, and in the backing track.
    The timeline places it in the player's stream; the analysis worker maps that to the track. */
struct TimedOnset
{
    double capturedAtMs = 0.0;
    std::optional<double> heardStreamSeconds;
    std::optional<double> trackTime;
    float strength = 0.0f;
};

/** The analysis worker's view of the captured stream in time: it keeps the stamps of the
    captured blocks, runs the onset detector over every sample, places each attack by its block's
    stamp, and meters the raw input level.

    Stamps must arrive no later than their samples. `prepare` allocates; the rest reuses what it
    holds once the session runs. One thread.
*/
class InputTimeline
{
public:
    /** Sizes the detector for the device's rate and forgets everything. */
    void prepare (double sampleRate);

    /** Forgets the stream (a device restart or session change). */
    void reset() noexcept;

    /** Adds the stamps of newly captured blocks, oldest first. */
    void addStamps (const std::vector<CaptureStamp>& stamps);

    /** Runs the detector over newly captured samples and appends the attacks found to `out`;
        `roundTripMs` is the delay from an output frame's rendering to its echo's capture. */
    void addSamples (const float* samples, int count, double roundTripMs, std::vector<TimedOnset>& out);

    /** The raw input level since the previous reading. */
    InputLevel takeLevel() noexcept { return meter.takeReading(); }

    double preparedRate() const noexcept { return sampleRate; }

private:
    TimedOnset place (const Onset& onset, double roundTripMs) const noexcept;

    double sampleRate = 0.0;
    OnsetDetector detector;
    InputLevelMeter meter;
    std::deque<CaptureStamp> stamps;
    std::int64_t firstStampStart = 0;   // stream index of the oldest kept stamp's first sample
    std::int64_t processed = 0;
    std::array<Onset, 16> found {};
};

} // namespace quorvin
