#include "analysis/InputTimeline.h"

#include "analysis/TrackTime.h"

namespace quorvin
{
namespace
{
// Attacks are found well within this much of the newest sample; older stamps are let go.
constexpr double stampKeepSeconds = 1.0;
} // namespace

void InputTimeline::prepare (double rate)
{
    sampleRate = rate;
    detector.prepare (rate);
    reset();
}

void InputTimeline::reset() noexcept
{
    detector.reset();
    meter.reset();
    stamps.clear();
    firstStampStart = 0;
    processed = 0;
}

void InputTimeline::addStamps (const std::vector<CaptureStamp>& newStamps)
{
    for (const auto& stamp : newStamps)
    {
        if (stamp.frames <= 0)
            continue;
        stamps.push_back (stamp);
        meter.add (stamp.frames, stamp.rawPeak, stamp.rawSumOfSquares);
    }

    const auto keep = static_cast<std::int64_t> (stampKeepSeconds * sampleRate);
    while (stamps.size() > 1 && firstStampStart + stamps.front().frames < processed - keep)
    {
        firstStampStart += stamps.front().frames;
        stamps.pop_front();
    }
}

void InputTimeline::addSamples (const float* samples, int count, double roundTripMs, std::vector<TimedOnset>& out)
{
    if (sampleRate <= 0.0)
        return;

    // In pieces, so no more attacks can come from one call than the detector may report.
    constexpr int piece = 1024;
    for (int start = 0; start < count; start += piece)
    {
        const auto length = std::min (piece, count - start);
        const auto n = detector.process (samples + start, length, found.data(), static_cast<int> (found.size()));
        processed += length;
        for (int k = 0; k < n; ++k)
            out.push_back (place (found[static_cast<size_t> (k)], roundTripMs));
    }
}

TimedOnset InputTimeline::place (const Onset& onset, double roundTripMs) const noexcept
{
    TimedOnset timed;
    timed.strength = onset.strength;
    if (stamps.empty())
        return timed;

    // The block that holds the attack; an attack outside every kept block is placed by the
    // nearest one, as the stamps' clocks run straight on.
    auto start = firstStampStart;
    auto stamp = stamps.begin();
    while (std::next (stamp) != stamps.end() && onset.sample >= start + stamp->frames)
    {
        start += stamp->frames;
        ++stamp;
    }

    const auto offset = static_cast<int> (onset.sample - start);
    timed.capturedAtMs = capturedAtMs (*stamp, offset, sampleRate);
    timed.heardStreamSeconds = heardStreamSecondsAt (*stamp, offset, roundTripMs, sampleRate);
    return timed;
}

} // namespace quorvin
