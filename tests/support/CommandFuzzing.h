#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorvin::test
{

/** Runs arbitrary bytes through the engine's command handling, for the fuzzer and for the
    replay of its findings in the unit tests.

    The engine runs on fake devices, all of one driver (switching drivers makes JUCE pause for
    1.5 s, which would stall the fuzzer; a second driver has no devices, so it is searched but
    never switched to): inputs and outputs of 1 to 8 channels at several rates and block sizes,
    and opens of more than 8 channels fail. Its status and analysis threads do not run, so
    commands run on the calling thread and the same bytes take the same path; only while the
    track plays does a device thread render alongside, as the transport's stop waits for one.

    Each input starts from the engine's start-up state. Its bytes are command lines, handed to
    `handleCommand` one at a time up to "quit", as the command loop would. After each command
    one device block runs through the audio callback; after the last, a session that captures
    gets a window's worth of blocks and one analysis pass, as the worker would run it. "load" never leaves a private directory
    of fixture files: in a line the text @FIXTURES@ names that directory, and a "load" whose
    "url" is anything but a file: URL of a fixture (or empty) is skipped.
*/
class CommandFuzzTarget
{
public:
    CommandFuzzTarget();
    ~CommandFuzzTarget();

    CommandFuzzTarget (const CommandFuzzTarget&) = delete;
    CommandFuzzTarget& operator= (const CommandFuzzTarget&) = delete;

    /** Runs one input; returns what was wrong with the event lines it wrote (each line must be
        one JSON object whose first member is "sessionId" or "requestId" and whose second is
        "type"), empty when nothing was. */
    juce::StringArray run (const std::uint8_t* data, std::size_t size);

private:
    struct World;
    std::unique_ptr<World> world;
};

} // namespace quorvin::test
