#include "analysis/TrackTime.h"

#include <algorithm>

namespace quorvin
{

double capturedAtMs (const CaptureStamp& stamp, int offset, double sampleRate) noexcept
{
    return stamp.capturedAtMs - 1000.0 * (stamp.frames - 1 - offset) / sampleRate;
}

std::optional<double> heardStreamSecondsAt (const CaptureStamp& stamp, int offset, double roundTripMs, double sampleRate) noexcept
{
    if (! stamp.trackPlaying || sampleRate <= 0.0)
        return std::nullopt;

    // Output frame k of a block is rendered together with captured frame k; the player heard
    // the frame rendered one round trip before the attack's.
    const auto deviceSeconds = offset / sampleRate - roundTripMs / 1000.0;
    return std::max (0.0, stamp.streamSeconds + deviceSeconds * stamp.trackRate);
}

} // namespace quorvin
