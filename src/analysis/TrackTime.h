#pragma once

#include "analysis/CaptureStamps.h"

#include <optional>

namespace quorvin
{

/** Wall-clock milliseconds at which sample `offset` of a stamped block reached the input. */
double capturedAtMs (const CaptureStamp& stamp, int offset, double sampleRate) noexcept;

/** The stream position (seconds) of what the player heard when sample `offset` of a stamped
    block reached the input: the output rendered one round trip earlier (`roundTripMs`: input
    plus output latency, or a measured loop), moved back at the playback speed. Empty when no
    track played; never before the stream's start. Without seeks and loops, the stream position
    is the track position. */
std::optional<double> heardStreamSecondsAt (const CaptureStamp& stamp, int offset, double roundTripMs, double sampleRate) noexcept;

} // namespace quorvin
