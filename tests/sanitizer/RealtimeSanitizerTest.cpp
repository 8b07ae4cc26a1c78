#include "realtime/Nonblocking.h"
#include "realtime/SanitizerExemption.h"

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

void allocateUnderAnExemption() QUORVIN_NONBLOCKING
{
    const quorvin::RealtimeSanitizerExemption exempt;
    std::free (std::malloc (64));
}

void allocateAfterAnExemption() QUORVIN_NONBLOCKING
{
    allocateUnderAnExemption();
    lastBlock = std::malloc (64);
}
} // namespace

TEST (RealtimeSanitizer, StopsTheProcessWhenANonblockingFunctionAllocatesOrFrees)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");

    // The run's reports go to files that fail it; the expected one goes to the child's stderr.
    // Its stack must name the offending function and line, or a report from the engine would
    // not say where to look.
    EXPECT_DEATH (
        {
            __sanitizer_set_report_path ("stderr");
            allocateInsideNonblockingFunction();
        },
        "RealtimeSanitizer: unsafe-library-call[^\n]*\n[^\n]*`malloc` in real-time context"
        ".*allocateInsideNonblockingFunction\\(\\) [^\n]*RealtimeSanitizerTest\\.cpp:[0-9]+");

    lastBlock = std::malloc (64);
    EXPECT_DEATH (
        {
            __sanitizer_set_report_path ("stderr");
            freeInsideNonblockingFunction();
        },
        "`free` in real-time context");
    std::free (lastBlock);
}

TEST (RealtimeSanitizer, AnExemptionLiftsTheChecksOnlyWhileItLives)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");

    // A report here would stop this process and fail the run.
    allocateUnderAnExemption();

    EXPECT_DEATH (
        {
            __sanitizer_set_report_path ("stderr");
            allocateAfterAnExemption();
        },
        "`malloc` in real-time context");
}
