#include "support/CommandFuzzing.h"

#include <cstdlib>
#include <iostream>

// One engine serves every input; it is torn down when the fuzzer exits.
extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    static quorvin::test::CommandFuzzTarget target;

    if (const auto malformed = target.run (data, size); ! malformed.isEmpty())
    {
        std::cerr << "Malformed event lines:\n" << malformed.joinIntoString ("\n") << std::endl;
        std::abort();
    }

    return 0;
}
