#include "analysis/AnalysisWakeSchedule.h"

namespace quorvin
{

bool AnalysisWakeSchedule::shouldWake (Clock::time_point now) noexcept QUORVIN_NONBLOCKING
{
    const Clock::time_point due { Clock::duration (analysisDue.load (std::memory_order_relaxed)) };
    const auto wake = due == Clock::time_point::min() || now >= due - dueSlack
                   || lastWake == Clock::time_point::min() || now - lastWake >= drainInterval;

    if (wake)
        lastWake = now;

    return wake;
}

void AnalysisWakeSchedule::setAnalysisDue (Clock::time_point due) noexcept
{
    analysisDue.store (due.time_since_epoch().count(), std::memory_order_relaxed);
}

} // namespace quorvin
