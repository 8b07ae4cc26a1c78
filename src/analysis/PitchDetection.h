#pragma once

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

/** Detects the fundamental of `samples` (mono, oldest first). Lags up to half the window are
    examined, so a window reaches down to 2 * sampleRate / length Hz; pitches below 30 Hz and
    windows quieter than an RMS of 0.003 give no pitch. */
PitchEstimate detectPitch (const std::vector<float>& samples, double sampleRate);

} // namespace quorvin
