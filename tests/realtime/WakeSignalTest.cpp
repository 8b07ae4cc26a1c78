/*
 * Checks that notify ends a wait, that repeated notifications merge into one wake-up and that
 * notifying does not allocate.
 */
#include "realtime/WakeSignal.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <future>

using namespace std::chrono_literals;

namespace quorvin
{

TEST (WakeSignal, ANotificationFromAnotherThreadWakesTheWaiter)
{
    WakeSignal signal;
    auto woken = std::async (std::launch::async, [&] { return signal.waitFor (30s); });

    // This may run before the other thread waits, so the signal has to keep the notification.
    signal.notify();

    // Shorter than the waiter's 30 s, so a lost notification fails here.
    ASSERT_EQ (woken.wait_for (20s), std::future_status::ready);
    EXPECT_TRUE (woken.get());
}

TEST (WakeSignal, NotificationsWhileTheWaiterIsBusyWakeItOnce)
{
    WakeSignal signal;
    EXPECT_FALSE (signal.waitFor (20ms));

    for (int i = 0; i < 5; ++i)
        signal.notify();

    EXPECT_TRUE (signal.waitFor (20ms));
    EXPECT_FALSE (signal.waitFor (20ms));
}

TEST (WakeSignal, NotifyingDoesNotAllocate)
{
    WakeSignal signal;
    test::AllocationCounter counter;

    signal.notify();
    signal.notify();

    EXPECT_EQ (counter.count(), 0u);
}

} // namespace quorvin
