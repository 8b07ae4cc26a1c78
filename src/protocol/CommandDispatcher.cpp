/*
 * Turns one line of text into at most one call on an `EngineCommands`. `handleCommand` hands the
 * line to `parseCommand`, which screens the text before JUCE's JSON parser sees it, then looks the
 * "action" text up in a constant table. The matching entry reads the members its command needs and
 * makes the call, on the caller's thread and before `handleCommand` returns. Nothing is kept from
 * one line to the next.
 */
#include "protocol/CommandDispatcher.h"

#include "protocol/CommandValues.h"
#include "protocol/JsonScreening.h"

#include <cmath>
#include <cstring>

namespace quorvin
{
namespace
{
// A missing member reads as a void value, whose text is empty, so the engine can't tell an absent
// text from an empty one.
juce::String readText (const juce::var& command, const char* name)
{
    return readMember (command, name).toString();
}

// The fallback serves twice: for a missing member and for a value that is not finite. A null
// member is present and converts to 0, so "rate" with a null "value" sets 0, not 1.
double readNumber (const juce::var& command, const char* name, double fallback)
{
    return toNumber (readMember (command, name, fallback), fallback);
}

// A loop edge counts only when it is a number (a finite one).
std::optional<double> readLoopEdge (const juce::var& command, const char* name)
{
    const auto value = readMember (command, name);

    // The type is tested before converting, because a conversion would turn a missing or null edge
    // into 0 and true into 1. Text such as "12" is no edge either, unlike in `readNumber`.
    if (! (value.isDouble() || value.isInt() || value.isInt64()) || ! std::isfinite (static_cast<double> (value)))
        return std::nullopt;

    return static_cast<double> (value);
}

struct Action
{
    const char* name;
    // A plain function pointer, so the table's lambdas can't capture; all they need comes in
    // through the two parameters.
    void (*run) (EngineCommands&, const juce::var& command);
};

// The command vocabulary, matched exactly and case-sensitively in table order ("quit" is
// handled before the table).
const Action actions[] = {
    { "load", [] (EngineCommands& e, const juce::var& c) { e.load (readText (c, "sessionId"), readText (c, "url")); } },
    { "play", [] (EngineCommands& e, const juce::var&) { e.play(); } },
    { "pause", [] (EngineCommands& e, const juce::var&) { e.pause(); } },
    { "stop", [] (EngineCommands& e, const juce::var&) { e.stop(); } },
    { "seek", [] (EngineCommands& e, const juce::var& c) { e.seek (readNumber (c, "value", 0.0)); } },
    { "rate", [] (EngineCommands& e, const juce::var& c) { e.setRate (readNumber (c, "value", 1.0)); } },
    { "volume", [] (EngineCommands& e, const juce::var& c) { e.setVolume (readNumber (c, "value", 1.0)); } },
    { "pitch", [] (EngineCommands& e, const juce::var& c) { e.setPitch (readNumber (c, "value", 0.0)); } },
    { "loop", [] (EngineCommands& e, const juce::var& c) { e.setLoop (readLoopEdge (c, "start"), readLoopEdge (c, "end")); } },
    { "input-devices", [] (EngineCommands& e, const juce::var& c) { e.listInputDevices (readText (c, "requestId")); } },
    { "input-routing", [] (EngineCommands& e, const juce::var& c)
      { e.describeInputRouting (readText (c, "requestId"), readMember (c, "options")); } },
    { "output-device", [] (EngineCommands& e, const juce::var& c)
      { e.selectOutputDevice (readText (c, "requestId"), readMember (c, "options")); } },
    { "input-start", [] (EngineCommands& e, const juce::var& c)
      { e.startInput (readText (c, "requestId"), readText (c, "sessionId"), readMember (c, "options")); } },
    { "input-configure", [] (EngineCommands& e, const juce::var& c)
      { e.configureInput (readText (c, "sessionId"), readMember (c, "options")); } },
    { "input-stop", [] (EngineCommands& e, const juce::var& c)
      { e.stopInput (readText (c, "requestId"), readText (c, "sessionId")); } },
    { "latency-calibrate", [] (EngineCommands& e, const juce::var& c)
      { e.calibrateLatency (readText (c, "requestId"), readText (c, "sessionId")); } },
};
} // namespace

juce::var parseCommand (const std::string& line)
{
    // The text ends at the first zero byte.
    const auto length = ::strnlen (line.data(), line.size());
    const auto screened = screenForJsonParser (juce::String::fromUTF8 (line.data(), static_cast<int> (length)));

    // Text the screening rejects never reaches the parser and ends as a void value.
    if (! screened)
        return {};

    const auto command = juce::JSON::parse (juce::String::fromUTF8 (screened->data(), static_cast<int> (screened->size())));
    return command.isObject() ? command : juce::var();
}

bool handleCommand (EngineCommands& engine, const std::string& line)
{
    const auto command = parseCommand (line);

    if (! command.isObject())
        return true;

    const auto actionName = readText (command, "action");

    // The engine is not called for "quit": the false result is all the caller gets to act on.
    if (actionName == "quit")
        return false;

    // An unknown or empty action name matches no entry and falls through to the true below.
    for (const auto& action : actions)
    {
        if (actionName == action.name)
        {
            action.run (engine, command);
            break;
        }
    }

    return true;
}

} // namespace quorvin
