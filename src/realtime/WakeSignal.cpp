#include "realtime/WakeSignal.h"

#include <cerrno>
#include <ctime>

namespace quorvin
{

WakeSignal::WakeSignal()
{
    sem_init (&semaphore, 0, 0);
}

WakeSignal::~WakeSignal()
{
    sem_destroy (&semaphore);
}

void WakeSignal::notify() noexcept QUORVIN_NONBLOCKING
{
    int pending = 0;
    sem_getvalue (&semaphore, &pending);

    if (pending <= 0)
        sem_post (&semaphore);
}

bool WakeSignal::waitFor (std::chrono::milliseconds timeout) noexcept
{
    // sem_timedwait counts against the wall clock; a clock step only stretches or shortens
    // one idle wait.
    timespec deadline {};
    clock_gettime (CLOCK_REALTIME, &deadline);
    const auto nanoseconds = deadline.tv_nsec + std::chrono::nanoseconds (timeout).count();
    deadline.tv_sec += static_cast<time_t> (nanoseconds / 1'000'000'000);
    deadline.tv_nsec = static_cast<long> (nanoseconds % 1'000'000'000);

    int result;
    while ((result = sem_timedwait (&semaphore, &deadline)) != 0 && errno == EINTR) {}

    if (result != 0)
        return false;

    // Notifications that raced with this wake belong to it.
    while (sem_trywait (&semaphore) == 0) {}
    return true;
}

} // namespace quorvin
