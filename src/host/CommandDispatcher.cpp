#include "host/CommandDispatcher.h"

#include "devices/DeviceCommands.h"
#include "devices/OptionValues.h"
#include "devices/SessionOptions.h"
#include "host/PlaybackCommands.h"
#include "host/AudioHost.h"
#include "host/EventWriter.h"
#include "host/JsonScreening.h"

#include <cmath>
#include <cstring>

namespace quorvin
{
namespace
{
juce::String readText (const juce::var& command, const char* name)
{
    return readField (command, name, juce::var()).toString();
}

struct Action
{
    const char* name;
    void (*run) (AudioHost&, const juce::var& command);
};

double readNumber (const juce::var& command, const char* name, double fallback)
{
    return toNumber (readField (command, name, fallback), fallback);
}

// A loop edge counts only when it is a number (a finite one).
std::optional<double> readLoopEdge (const juce::var& command, const char* name)
{
    const auto value = readField (command, name, juce::var());

    if (! (value.isDouble() || value.isInt() || value.isInt64()) || ! std::isfinite (static_cast<double> (value)))
        return std::nullopt;

    return static_cast<double> (value);
}

juce::var readObject (const juce::var& command, const char* name)
{
    return readField (command, name, juce::var());
}

// The command vocabulary, matched exactly and case-sensitively in table order ("quit" is
// handled before the table).
const Action actions[] = {
    { "load", [] (AudioHost& host, const juce::var& c) { handleLoad (host, readText (c, "sessionId"), readText (c, "url")); } },
    { "play", [] (AudioHost& host, const juce::var&) { handlePlay (host); } },
    { "pause", [] (AudioHost& host, const juce::var&) { handlePause (host); } },
    { "stop", [] (AudioHost& host, const juce::var&) { handleStop (host); } },
    { "seek", [] (AudioHost& host, const juce::var& c) { handleSeek (host, readNumber (c, "value", 0.0)); } },
    { "rate", [] (AudioHost& host, const juce::var& c) { handleRate (host, readNumber (c, "value", 1.0)); } },
    { "volume", [] (AudioHost& host, const juce::var& c) { handleVolume (host, readNumber (c, "value", 1.0)); } },
    { "pitch", [] (AudioHost& host, const juce::var& c) { handlePitch (host, readNumber (c, "value", 0.0)); } },
    { "loop", [] (AudioHost& host, const juce::var& c)
      { handleLoop (host, readLoopEdge (c, "start"), readLoopEdge (c, "end")); } },
    { "input-devices", [] (AudioHost& host, const juce::var& c) { handleInputDevices (host, readText (c, "requestId")); } },
    { "input-routing", [] (AudioHost& host, const juce::var& c)
      { handleInputRouting (host, readText (c, "requestId"), readObject (c, "options")); } },
    { "output-device", [] (AudioHost& host, const juce::var& c)
      { handleOutputDevice (host, readText (c, "requestId"), readObject (c, "options")); } },
    { "input-start", [] (AudioHost& host, const juce::var& c)
      { handleInputStart (host, readText (c, "requestId"), readText (c, "sessionId"), readObject (c, "options")); } },
    { "input-configure", [] (AudioHost& host, const juce::var& c)
      { handleInputConfigure (host, readText (c, "sessionId"), readObject (c, "options")); } },
    { "input-stop", [] (AudioHost& host, const juce::var& c)
      { handleInputStop (host, readText (c, "requestId"), readText (c, "sessionId")); } },
};
} // namespace

juce::var readField (const juce::var& command, const juce::Identifier& name, const juce::var& fallback)
{
    if (auto* object = command.getDynamicObject())
        if (object->hasProperty (name))
            return object->getProperty (name);

    return fallback;
}

juce::var parseCommand (const std::string& line)
{
    // The text ends at the first zero byte.
    const auto length = ::strnlen (line.data(), line.size());
    const auto screened = screenForJsonParser (juce::String::fromUTF8 (line.data(), static_cast<int> (length)));

    if (! screened)
        return {};

    const auto command = juce::JSON::parse (juce::String::fromUTF8 (screened->data(), static_cast<int> (screened->size())));
    return command.isObject() ? command : juce::var();
}

bool handleCommand (AudioHost& host, const std::string& line)
{
    const auto command = parseCommand (line);

    if (! command.isObject())
        return true;

    const auto actionName = readText (command, "action");

    if (actionName == "quit")
        return false;

    for (const auto& action : actions)
    {
        if (actionName == action.name)
        {
            action.run (host, command);
            break;
        }
    }

    return true;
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
