#include "monitor/AmpModels.h"
#include "monitor/AmpShaping.h"
#include "support/CaseNames.h"

#include <gtest/gtest.h>

namespace quorvin
{
namespace
{
struct LimitPoint
{
    const char* name;
    float input;
    float expected;
    float tolerance;
};

class SoftLimit : public testing::TestWithParam<LimitPoint> {};

TEST_P (SoftLimit, FollowsTheKnee)
{
    EXPECT_NEAR (softLimit (GetParam().input), GetParam().expected, GetParam().tolerance);
}

INSTANTIATE_TEST_SUITE_P (Points, SoftLimit, testing::Values (
    LimitPoint { "IdentityBelowKnee", 0.5f, 0.5f, 0.0f },
    LimitPoint { "IdentityAtKnee", 0.72f, 0.72f, 0.0f },
    LimitPoint { "NegativeIdentity", -0.3f, -0.3f, 0.0f },
    LimitPoint { "KneeAt0p8", 0.8f, 0.8134f, 1.0e-4f },
    LimitPoint { "KneeAt0p86", 0.86f, 0.8875f, 1.0e-4f },
    LimitPoint { "KneeAt0p95", 0.95f, 0.9700f, 1.0e-4f },
    LimitPoint { "NegativeKnee", -0.95f, -0.9700f, 1.0e-4f },
    LimitPoint { "FullScale", 1.0f, 0.985f, 1.0e-6f },
    LimitPoint { "BeyondFullScale", 2.0f, 0.985f, 1.0e-6f },
    LimitPoint { "FarBelowFullScale", -3.0f, -0.985f, 1.0e-6f }),
    test::CaseName());

TEST (SoftLimit, NeverFallsAndKneeLiesAboveIdentity)
{
    float previous = softLimit (-1.5f);
    for (int step = -15000; step <= 15000; ++step)
    {
        const auto x = static_cast<float> (step) * 1.0e-4f;
        const auto y = softLimit (x);
        ASSERT_GE (y, previous) << x;
        ASSERT_LE (std::abs (y), 0.985f) << x;
        if (x > 0.72f && x < 0.98f)
        {
            ASSERT_GE (y, x) << x;
        }
        previous = y;
    }
    EXPECT_GT (softLimit (0.85f), 0.85f);
}

// W(1) per model, in table order; with positive bias the negative side has the larger swing.
constexpr float expectedPositiveSwing[] = { 0.901f, 0.593f, 0.364f, 0.937f, 0.660f };

TEST (Waveshaper, EveryModelIsCentredAndReachesMinusOne)
{
    for (size_t i = 0; i < ampModels.size(); ++i)
    {
        const Waveshaper shape (ampModels[i].drive, ampModels[i].bias);
        EXPECT_EQ (shape (0.0f), 0.0f) << "model " << i;
        EXPECT_EQ (shape (-1.0f), -1.0f) << "model " << i;
        EXPECT_NEAR (shape (1.0f), expectedPositiveSwing[i], 1.0e-3f) << "model " << i;
        EXPECT_EQ (shape (5.0f), shape (1.0f)) << "input limited to ±1, model " << i;
    }
}
} // namespace
} // namespace quorvin
