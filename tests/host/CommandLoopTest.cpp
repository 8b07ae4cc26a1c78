/*
 * Checks the loop that reads lines from a stream on a reader thread and runs a handler for each on
 * the calling thread. String streams stand in for the input, and the handlers record what they
 * get, ask to stop or throw. The last test forks, because it limits the memory of a whole process.
 */
#include "host/CommandLoop.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace quorvin
{
namespace
{
class CommandLoop : public testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI juce;
};

TEST_F (CommandLoop, RunsEveryLineOnTheCallingThreadInOrder)
{
    std::istringstream input ("first\n\nthird\r\nlast without newline");
    std::vector<std::string> lines;
    const auto caller = std::this_thread::get_id();
    bool allOnCaller = true;

    runCommandLoop (input, [&] (const std::string& line)
    {
        allOnCaller = allOnCaller && std::this_thread::get_id() == caller;
        lines.push_back (line);
        return true;
    });

    // Lines are split at the newline only: an empty line is still delivered, a carriage return
    // stays, and the last line needs no newline.
    EXPECT_EQ (lines, (std::vector<std::string> { "first", "", "third\r", "last without newline" }));
    EXPECT_TRUE (allOnCaller);
}

TEST_F (CommandLoop, StopsReadingWhenTheHandlerSaysSo)
{
    std::istringstream input ("a\nstop\nnever\n");
    std::vector<std::string> lines;

    runCommandLoop (input, [&] (const std::string& line)
    {
        lines.push_back (line);
        return line != "stop";
    });

    EXPECT_EQ (lines, (std::vector<std::string> { "a", "stop" }));
    std::string rest;
    // The next line must still be in the stream, so the reader may not fetch a line before the
    // handler has answered for the one before.
    std::getline (input, rest);
    EXPECT_EQ (rest, "never");
}

TEST_F (CommandLoop, RethrowsWhatAHandlerThrewAfterJoiningTheReader)
{
    std::istringstream input ("ok\nboom\nnever\n");
    int calls = 0;

    const auto run = [&]
    {
        runCommandLoop (input, [&] (const std::string& line) -> bool
        {
            ++calls;
            if (line == "boom")
                throw std::runtime_error ("handler failed");
            return true;
        });
    };

    EXPECT_THROW (run(), std::runtime_error);
    // The handler ran for "ok" and "boom" but not for the line after the exception.
    EXPECT_EQ (calls, 2);
}

// Run in a child process whose address space has no room left for a thread's stack.
TEST_F (CommandLoop, AReaderThreadThatCannotBeCreatedFailsLikeTheOtherThreads)
{
    const auto child = fork();
    ASSERT_GE (child, 0);

    if (child == 0)
    {
        // Threads that ended earlier in this process left their stacks in the C library's cache,
        // where a new thread would find one without asking for memory: these take them all.
        for (int i = 0; i < 16; ++i)
            std::thread ([] { for (;;) pause(); }).detach();

        long pages = 0;
        if (std::FILE* statm = std::fopen ("/proc/self/statm", "r"))
        {
            // The first number in statm is the total size of the address space in pages, the
            // quantity RLIMIT_AS limits.
            if (std::fscanf (statm, "%ld", &pages) != 1)
                pages = 0;
            std::fclose (statm);
        }

        // Half a default thread stack: room for small allocations, none for a stack.
        pthread_attr_t defaults;
        size_t stackSize = 0;
        if (pthread_attr_init (&defaults) != 0 || pthread_attr_getstacksize (&defaults, &stackSize) != 0)
            _exit (3);

        // With a default stack of 8 MiB, for example, this leaves 4 MiB above the current size.
        const auto room = static_cast<rlim_t> (pages * sysconf (_SC_PAGESIZE)) + stackSize / 2;
        const rlimit limit { room, room };
        if (pages == 0 || setrlimit (RLIMIT_AS, &limit) != 0)
            _exit (3);

        std::istringstream input ("line\n");

        try
        {
            runCommandLoop (input, [] (const std::string&) { return true; });
        }
        catch (const std::system_error& error)
        {
            // Compares only the beginning, as the system's own error text follows it. The child
            // leaves through _exit so that it doesn't run the parent's exit handlers or flush its
            // copied buffers.
            _exit (std::string (error.what()).rfind ("thread constructor failed", 0) == 0 ? 0 : 1);
        }

        // Reached only when the loop returned normally, so the thread found a stack after all.
        _exit (2);
    }

    int status = 0;
    ASSERT_EQ (waitpid (child, &status, 0), child);
    ASSERT_TRUE (WIFEXITED (status));
    EXPECT_EQ (WEXITSTATUS (status), 0) << "1: another text, 2: the thread started, 3: no limit set";
}
} // namespace
} // namespace quorvin
