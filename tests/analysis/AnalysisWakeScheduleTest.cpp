#include "analysis/AnalysisWakeSchedule.h"
#include "support/AllocationCounter.h"
#include "support/CaseNames.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvin
{
namespace
{
using Clock = AnalysisWakeSchedule::Clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

/** Blocks captured at the given times (ms), each with the expected answer, after the worker set
    the next analysis due at `dueMs` (below 0: never set). */
struct WakeCase
{
    const char* name;
    double dueMs;
    std::vector<std::pair<double, bool>> blocks;
};

class AnalysisWakeScheduleCases : public testing::TestWithParam<WakeCase> {};

TEST_P (AnalysisWakeScheduleCases, WakesWhenAnAnalysisOrADrainIsDue)
{
    const auto start = Clock::now();
    const auto at = [start] (double ms) { return start + std::chrono::duration_cast<Clock::duration> (Milliseconds (ms)); };

    AnalysisWakeSchedule schedule;
    if (GetParam().dueMs >= 0.0)
        schedule.setAnalysisDue (at (GetParam().dueMs));

    const test::AllocationCounter allocations;
    for (const auto& [ms, expected] : GetParam().blocks)
        EXPECT_EQ (schedule.shouldWake (at (ms)), expected) << "block at " << ms << " ms";
    EXPECT_EQ (allocations.count(), 0u);
}

// Blocks of 256 samples at 48 kHz come every 5.33 ms.
INSTANTIATE_TEST_SUITE_P (
    Blocks, AnalysisWakeScheduleCases,
    testing::Values (
        WakeCase { "NothingDueWakesOnEveryBlock", -1.0, { { 0.0, true }, { 5.33, true }, { 10.67, true }, { 16.0, true } } },
        WakeCase { "BetweenAnalysesDrainsEveryTenMilliseconds",
                   40.0,
                   { { 0.0, true }, { 5.33, false }, { 10.67, true }, { 16.0, false }, { 21.33, true }, { 26.67, false },
                     { 32.0, true }, { 37.33, false } } },
        WakeCase { "AnAnalysisDueWakesAtOnceAndUntilItRuns",
                   35.0,
                   { { 30.0, true }, { 32.0, false }, { 33.0, true }, { 34.0, true }, { 36.0, true } } }),
    test::CaseName());

TEST (AnalysisWakeSchedule, ForgettingTheDueTimeWakesTheNextBlock)
{
    const auto start = Clock::now();
    AnalysisWakeSchedule schedule;
    schedule.setAnalysisDue (start + std::chrono::milliseconds (35));

    EXPECT_TRUE (schedule.shouldWake (start));
    EXPECT_FALSE (schedule.shouldWake (start + std::chrono::milliseconds (5)));

    // A new session or device: the worker wants every block until it analyses again.
    schedule.setAnalysisDue (Clock::time_point::min());
    EXPECT_TRUE (schedule.shouldWake (start + std::chrono::milliseconds (6)));
    EXPECT_TRUE (schedule.shouldWake (start + std::chrono::milliseconds (7)));
}

} // namespace
} // namespace quorvin
