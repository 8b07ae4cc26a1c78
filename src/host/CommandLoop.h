#pragma once

#include "protocol/EventWriter.h"

#include <juce_events/juce_events.h>

#include <exception>
#include <future>
#include <istream>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace quorvin
{

/** Reads command lines from `input` on a reader thread and runs `handler` for each one on the
    calling (message) thread, strictly one at a time and in order.

    The reader does not read the next line until the handler of the previous one has returned.
    The loop ends at the end of input, when the handler returns false, when standard output has
    failed, or when the handler throws; in the last case the exception is rethrown here once the
    reader has been joined. A reader thread that cannot be created throws std::system_error
    with the text "thread constructor failed".
*/
template <typename Handler>
void runCommandLoop (std::istream& input, Handler&& handler)
{
    std::exception_ptr error;
    auto* messageManager = juce::MessageManager::getInstance();
    auto* handlerPointer = &handler;

    const auto readCommands = [&input, &error, messageManager, handlerPointer]
    {
        try
        {
            std::string line;

            while (std::getline (input, line))
            {
                auto promise = std::make_shared<std::promise<bool>>();
                auto result = promise->get_future();

                const auto posted = juce::MessageManager::callAsync ([line, promise, handlerPointer]
                {
                    try
                    {
                        promise->set_value ((*handlerPointer) (line));
                    }
                    catch (...)
                    {
                        promise->set_exception (std::current_exception());
                    }
                });

                if (! posted)
                    throw std::runtime_error ("Could not dispatch a desktop audio command.");

                if (! result.get() || eventOutputFailed())
                    break;
            }
        }
        catch (...)
        {
            error = std::current_exception();
        }

        messageManager->stopDispatchLoop();
    };

    std::thread reader;

    try
    {
        reader = std::thread (readCommands);
    }
    catch (const std::system_error& threadError)
    {
        // The same start-up failure text as for the engine's other threads.
        throw std::system_error (threadError.code(), "thread constructor failed");
    }

    messageManager->runDispatchLoop();
    reader.join();

    if (error)
        std::rethrow_exception (error);
}

} // namespace quorvin
