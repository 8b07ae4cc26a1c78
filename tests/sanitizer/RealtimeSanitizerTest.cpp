#include "realtime/Nonblocking.h"

#include <gtest/gtest.h>

#include <cstdlib>

// Built only with RealtimeSanitizer: there its checks must be live, or every run of that build
// passes without proving anything.
extern "C" void __sanitizer_set_report_path (const char* path);

namespace
{
void* volatile lastBlock = nullptr;

void allocateInsideNonblockingFunction() QUORVIN_NONBLOCKING
{
    lastBlock = std::malloc (64);
}

void freeInsideNonblockingFunction() QUORVIN_NONBLOCKING
{
    std::free (lastBlock);
}
} // namespace

TEST (RealtimeSanitizer, StopsTheProcessWhenANonblockingFunctionAllocatesOrFrees)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");

    // The run's reports go to files that fail it; the expected one goes to the child's stderr.
    EXPECT_DEATH (
        {
            __sanitizer_set_report_path ("stderr");
            allocateInsideNonblockingFunction();
        },
        "RealtimeSanitizer: unsafe-library-call[^\n]*\n[^\n]*`malloc` in real-time context");

    lastBlock = std::malloc (64);
    EXPECT_DEATH (
        {
            __sanitizer_set_report_path ("stderr");
            freeInsideNonblockingFunction();
        },
        "`free` in real-time context");
    std::free (lastBlock);
}
