#include "support/CommandFuzzing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace quorvin
{
namespace
{
namespace fs = std::filesystem;

std::vector<fs::path> inputsIn (const char* folder)
{
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator (fs::path (QUORVIN_FUZZ_INPUTS) / folder))
        if (entry.is_regular_file())
            files.push_back (entry.path());
    std::sort (files.begin(), files.end());
    return files;
}

class CommandFuzzReplay : public testing::TestWithParam<const char*>
{
};

// The fuzzer's seeds and grown corpus, and every input that once crashed it or made it write a
// malformed event, run through the same entry as in the fuzzer: none may crash or throw, and
// every event line must be well formed.
TEST_P (CommandFuzzReplay, EveryInputRunsWithWellFormedEvents)
{
    const auto files = inputsIn (GetParam());
    ASSERT_FALSE (files.empty()) << "no inputs in fuzz/" << GetParam();

    test::CommandFuzzTarget target;

    for (const auto& file : files)
    {
        std::ifstream stream (file, std::ios::binary);
        const std::vector<char> bytes ((std::istreambuf_iterator<char> (stream)), std::istreambuf_iterator<char>());

        const auto malformed = target.run (reinterpret_cast<const std::uint8_t*> (bytes.data()), bytes.size());
        EXPECT_TRUE (malformed.isEmpty()) << file << ":\n" << malformed.joinIntoString ("\n");
    }
}

INSTANTIATE_TEST_SUITE_P (FuzzInputs, CommandFuzzReplay, testing::Values ("corpus", "regressions"));

} // namespace
} // namespace quorvin
