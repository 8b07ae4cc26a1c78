#include "protocol/EventWriter.h"

#include "protocol/JsonWriter.h"

#include <atomic>
#include <iostream>
#include <mutex>

namespace quorvin
{
namespace
{
std::mutex eventWriterMutex;
std::atomic<bool> outputFailed { false };
} // namespace

void writeEvent (const juce::var& event)
{
    const auto line = toJsonLine (event);

    const std::lock_guard<std::mutex> lock (eventWriterMutex);
    std::cout << line << '\n';
    std::cout.flush();

    if (! std::cout)
    {
        // Keep later writers from blocking on a dead stream; the command loop ends on the flag.
        outputFailed = true;
        std::cout.clear();
    }
}

bool eventOutputFailed() noexcept
{
    return outputFailed.load();
}

juce::DynamicObject::Ptr makeEvent (const juce::Identifier& idName, const juce::String& id, const juce::String& type)
{
    juce::DynamicObject::Ptr event (new juce::DynamicObject());
    event->setProperty (idName, id);
    event->setProperty ("type", type);
    return event;
}

void sendError (const juce::String& sessionId, const juce::String& message)
{
    auto event = makeEvent ("sessionId", sessionId, "error");
    event->setProperty ("message", message);
    writeEvent (juce::var (event.get()));
}

void sendRequestError (const juce::String& requestId, const juce::String& message)
{
    auto event = makeEvent ("requestId", requestId, "request-error");
    event->setProperty ("message", message);
    writeEvent (juce::var (event.get()));
}

} // namespace quorvin
