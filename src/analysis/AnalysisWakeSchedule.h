#pragma once

#include "realtime/Nonblocking.h"

#include <atomic>
#include <chrono>

namespace quorvin
{

/** When a captured block should wake the analysis thread.

    Waking it after every block costs the audio thread a kernel call and the worker a thread
    switch several hundred times a second, while the window is analysed at most every 35 ms.
    A block wakes the worker when the next analysis is due (or nearly: the worker reads the clock
    a little later than the audio thread), or when the last wake lies `drainInterval` back, so
    that the onset detector still hears every sample soon after its capture. Until the worker
    says when its next analysis is due, every block wakes it.

    Threads: `shouldWake` is called by one thread at a time (the audio thread); `setAnalysisDue`
    by the worker, at any time.
*/
class AnalysisWakeSchedule
{
public:
    using Clock = std::chrono::steady_clock;

    /** How long after a wake the next one comes at the latest: an onset is placed only once the
        40 ms after it are captured, and this adds at most that much to its report. */
    static constexpr std::chrono::milliseconds drainInterval { 10 };

    /** How long before the due time a block already wakes the worker. */
    static constexpr std::chrono::milliseconds dueSlack { 2 };

    /** Whether a block captured at `now` wakes the worker; a true answer counts as a wake. */
    bool shouldWake (Clock::time_point now) noexcept QUORVIN_NONBLOCKING;

    /** The next analysis is due at `due`; `Clock::time_point::min()` makes every block wake. */
    void setAnalysisDue (Clock::time_point due) noexcept;

private:
    std::atomic<Clock::rep> analysisDue { Clock::time_point::min().time_since_epoch().count() };
    Clock::time_point lastWake = Clock::time_point::min();

    static_assert (std::atomic<Clock::rep>::is_always_lock_free);
};

} // namespace quorvin
