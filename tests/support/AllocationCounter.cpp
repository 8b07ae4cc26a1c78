#include "support/AllocationCounter.h"

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    #define QUORVIN_SANITIZER_OWNS_ALLOCATOR 1
#elif defined(__has_feature)
    #if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
        #define QUORVIN_SANITIZER_OWNS_ALLOCATOR 1
    #elif __has_feature(realtime_sanitizer)
        #define QUORVIN_SANITIZER_CHECKS_ALLOCATOR 1
    #endif
#endif

namespace
{
__attribute__ ((tls_model ("initial-exec"))) thread_local bool counting = false;
__attribute__ ((tls_model ("initial-exec"))) thread_local std::size_t allocations = 0;

inline void noteAllocation() noexcept
{
    if (counting)
        ++allocations;
}
} // namespace

#if QUORVIN_SANITIZER_OWNS_ALLOCATOR

// AddressSanitizer and ThreadSanitizer replace the C allocator and operator new themselves, so
// the counter listens to their allocation hook instead. It runs on the allocating thread for the
// same calls the interposer below sees: malloc, calloc, realloc, the aligned allocations and
// operator new.
extern "C" int __sanitizer_install_malloc_and_free_hooks (void (*) (const volatile void*, std::size_t),
                                                          void (*) (const volatile void*));

namespace
{
void onAllocation (const volatile void*, std::size_t) noexcept
{
    noteAllocation();
}

void onFree (const volatile void*) noexcept {}

const bool allocationHookInstalled = __sanitizer_install_malloc_and_free_hooks (onAllocation, onFree) != 0;
} // namespace

#else

// The test binary interposes the C allocator, so every heap allocation is seen: operator new,
// containers, and JUCE's own buffers, which allocate with malloc directly.
extern "C"
{
#if QUORVIN_SANITIZER_CHECKS_ALLOCATOR
// RealtimeSanitizer interposes the C allocator too, to report calls made inside nonblocking
// functions; this interposer takes its place, so every call goes on through the sanitizer's
// (which then allocates from the C library) and its checks still see all of them.
void* __interceptor_malloc (std::size_t);
void* __interceptor_calloc (std::size_t, std::size_t);
void* __interceptor_realloc (void*, std::size_t);
void* __interceptor_memalign (std::size_t, std::size_t);
void __interceptor_free (void*);
#define QUORVIN_NEXT_ALLOCATOR(function) __interceptor_##function
#else
void* __libc_malloc (std::size_t);
void* __libc_calloc (std::size_t, std::size_t);
void* __libc_realloc (void*, std::size_t);
void* __libc_memalign (std::size_t, std::size_t);
void __libc_free (void*);
#define QUORVIN_NEXT_ALLOCATOR(function) __libc_##function
#endif

void* malloc (std::size_t size)
{
    noteAllocation();
    return QUORVIN_NEXT_ALLOCATOR (malloc) (size);
}

void* calloc (std::size_t count, std::size_t size)
{
    noteAllocation();
    return QUORVIN_NEXT_ALLOCATOR (calloc) (count, size);
}

void* realloc (void* p, std::size_t size)
{
    noteAllocation();
    return QUORVIN_NEXT_ALLOCATOR (realloc) (p, size);
}

void* aligned_alloc (std::size_t alignment, std::size_t size)
{
    noteAllocation();
    return QUORVIN_NEXT_ALLOCATOR (memalign) (alignment, size);
}

void* memalign (std::size_t alignment, std::size_t size)
{
    noteAllocation();
    return QUORVIN_NEXT_ALLOCATOR (memalign) (alignment, size);
}

int posix_memalign (void** result, std::size_t alignment, std::size_t size)
{
    noteAllocation();
    auto* p = QUORVIN_NEXT_ALLOCATOR (memalign) (alignment, size);
    if (p == nullptr)
        return 12; // ENOMEM
    *result = p;
    return 0;
}

void free (void* p)
{
    QUORVIN_NEXT_ALLOCATOR (free) (p);
}
}

#endif

namespace quorvin::test
{

AllocationCounter::AllocationCounter() noexcept
    : start (allocations), wasCounting (counting)
{
    counting = true;
}

AllocationCounter::~AllocationCounter()
{
    counting = wasCounting;
}

std::size_t AllocationCounter::count() const noexcept
{
    return allocations - start;
}

std::size_t allocationsOnThisThread() noexcept
{
    return allocations;
}

} // namespace quorvin::test
