#pragma once

#include "realtime/Nonblocking.h"

#include <semaphore.h>

#include <chrono>

namespace quorvin
{

/** Wakes a worker thread from the audio thread without taking a lock.

    `notify` is a POSIX semaphore post: an atomic increment, and a kernel wake only when the
    worker is waiting. A condition variable's notify may take the condition's internal lock, so
    the audio thread uses this instead. Notifications do not pile up: however many arrive while
    the worker is busy, its next wait returns once. Any thread may notify; one thread waits.
*/
class WakeSignal
{
public:
    WakeSignal();
    ~WakeSignal();

    WakeSignal (const WakeSignal&) = delete;
    WakeSignal& operator= (const WakeSignal&) = delete;

    void notify() noexcept QUORVIN_NONBLOCKING;

    /** Waits until notified or until `timeout` has passed; true when notified. */
    bool waitFor (std::chrono::milliseconds timeout) noexcept;

private:
    sem_t semaphore;
};

} // namespace quorvin
