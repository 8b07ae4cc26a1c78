#include "analysis/StandardTuning.h"

#include <gtest/gtest.h>

namespace quorvin
{
namespace
{
struct OpenStringCase
{
    bool isBass;
    int stringCount;
    int stringIndex;
    std::optional<int> midi;
};

class StandardOpenString : public testing::TestWithParam<OpenStringCase> {};

TEST_P (StandardOpenString, FollowsTheInstrumentsTable)
{
    const auto& c = GetParam();
    EXPECT_EQ (standardOpenString (c.isBass, c.stringCount, c.stringIndex), c.midi);
}

INSTANTIATE_TEST_SUITE_P (Cases, StandardOpenString, testing::Values (
    OpenStringCase { false, 6, 0, 40 },                // low E
    OpenStringCase { false, 6, 5, 64 },                // high E
    OpenStringCase { false, 6, 6, std::nullopt },
    OpenStringCase { false, 6, -1, std::nullopt },
    OpenStringCase { false, 3, 2, 50 },
    OpenStringCase { false, 3, 3, std::nullopt },
    OpenStringCase { false, 7, 0, 35 },                // low B
    OpenStringCase { false, 8, 0, 30 },                // low F#
    OpenStringCase { false, 12, 7, 64 },
    OpenStringCase { false, 0, 0, std::nullopt },
    OpenStringCase { true, 4, 0, 28 },                 // E1
    OpenStringCase { true, 4, 3, 43 },
    OpenStringCase { true, 2, 2, std::nullopt },
    OpenStringCase { true, 5, 0, 23 },                 // low B
    OpenStringCase { true, 6, 5, 48 },                 // high C
    OpenStringCase { true, 7, 5, 48 },
    OpenStringCase { true, 7, 6, std::nullopt },       // only six strings are known
    OpenStringCase { true, 8, 7, std::nullopt },
    OpenStringCase { true, -3, 0, std::nullopt }));
} // namespace
} // namespace quorvin
