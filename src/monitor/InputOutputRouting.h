#pragma once

#include "realtime/Nonblocking.h"

namespace quorvin
{

/** One sample of the instrument input, taken from the device's input channels.

    `channel` −1 averages every non-null channel; any other value reads that channel, or channel 0
    when it is out of range. Null channel pointers are absent channels and read as silence. The
    result is `gain` times that value, limited to [−1, 1]; a sample that is not a number reads as
    silence. Real-time safe: no allocation, no locks.
*/
float readInputSample (const float* const* inputs, int inputChannelCount, int sampleIndex, int channel, float gain) noexcept QUORVIN_NONBLOCKING;

/** One input sample read once for both of its uses: `raw` is what `readInputSample` gives at
    unity gain (the level before the input gain, for metering), `withGain` what it gives with
    `gain`. */
struct InputSample
{
    float raw = 0.0f;
    float withGain = 0.0f;
};

InputSample readInputSampleWithRaw (const float* const* inputs, int inputChannelCount, int sampleIndex, int channel, float gain) noexcept QUORVIN_NONBLOCKING;

/** Writes playback, and the monitor signal when there is one, onto a pair of device outputs.

    The pair starts at `outputChannel` (channel 0 when out of range); with only one channel of the
    pair present, left and right are folded into it. Without a monitor the playback is copied as
    it is; with one, every written sample is limited to ±0.985. The source arrays are read from
    index 0, the outputs written from `startSample` on; nothing else is touched. Null arrays are
    absent. Real-time safe: no allocation, no locks.
*/
void routeToOutputPair (const float* playbackLeft, const float* playbackRight, const float* monitor,
                        float* const* outputs, int outputChannelCount, int outputChannel,
                        int startSample, int numSamples) noexcept QUORVIN_NONBLOCKING;

} // namespace quorvin
