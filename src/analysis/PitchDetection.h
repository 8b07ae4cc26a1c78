#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace quorvin
{

/** The played pitch of one window, found by the YIN method. */
struct PitchEstimate
{
    /** Fundamental in Hz; 0 when none was found. */
    double frequency = 0.0;

    /** 0..1; 0 when no pitch was found. */
    double confidence = 0.0;

    /** Root mean square of the window; 0 when it was too short, held a sample that is not a
        finite number, or the sample rate was not positive. */
    double rms = 0.0;

    /** Half the window is shorter than one period of 30 Hz. */
    bool underBuffered = false;
};

/** Detects the fundamental of windows (mono, oldest first). Lags up to half the window are
    examined, so a window reaches down to 2 * sampleRate / length Hz; pitches below 30 Hz and
    windows quieter than an RMS of 0.003 give no pitch.

    YIN's difference function is read off the window's autocorrelation, taken through a
    double-precision transform. The transforms and buffers of every window length met are kept
    for the detector's life, so a window of a length seen before allocates nothing. One caller at
    a time.
*/
class PitchDetector
{
public:
    PitchDetector();
    ~PitchDetector();

    PitchDetector (const PitchDetector&) = delete;
    PitchDetector& operator= (const PitchDetector&) = delete;

    PitchEstimate detect (const std::vector<float>& samples, double sampleRate);

private:
    struct Workspace;
    std::unique_ptr<Workspace> workspace;
};

/** The steps of detection around the difference function, shared with anything that computes that
    function another way (to check one form against another). */
namespace yin
{
    /** Fills `rms` and `underBuffered`; false when the window gives no pitch whatever its shape
        (too short, not finite, too quiet, a sample rate that is not positive). */
    bool measureLevel (const std::vector<float>& samples, double sampleRate, PitchEstimate& estimate) noexcept;

    /** Fills `frequency` and `confidence` from the cumulative-mean-normalised difference d′ over
        lags 0 .. half - 1 (d′[0] = 1): the first dip below the threshold, else the deepest lag,
        refined through a parabola. */
    void readPitch (const float* normalised, std::size_t half, double sampleRate, PitchEstimate& estimate) noexcept;
} // namespace yin

} // namespace quorvin
