#pragma once

#include <cstddef>

namespace quorvin::test
{

/** Counts heap allocations made by the current thread while it is alive.

    The test binary sees every heap allocation, malloc included: it interposes the C allocator,
    or, under AddressSanitizer and ThreadSanitizer, listens to the sanitizer's allocation hook.
    A counter only sees allocations of the thread that created it, so another thread's work
    never leaks into a real-time measurement. Code run on another thread (a device callback) can
    be measured with `countAllocationsOn`.
*/
class AllocationCounter
{
public:
    AllocationCounter() noexcept;
    ~AllocationCounter();

    AllocationCounter (const AllocationCounter&) = delete;
    AllocationCounter& operator= (const AllocationCounter&) = delete;

    std::size_t count() const noexcept;

private:
    std::size_t start;
    bool wasCounting;
};

/** Number of allocations made so far by the calling thread (counted only while some counter
    on that thread is alive). */
std::size_t allocationsOnThisThread() noexcept;

} // namespace quorvin::test
