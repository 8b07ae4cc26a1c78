#pragma once

#include <gtest/gtest.h>

#include <string>

namespace quorvin::test
{

/** Names each case of a parameterised test after the `name` member of its parameter, so a
    failing case reads as what it checks. */
struct CaseName
{
    template <typename Case>
    std::string operator() (const testing::TestParamInfo<Case>& info) const
    {
        return info.param.name;
    }
};

} // namespace quorvin::test
