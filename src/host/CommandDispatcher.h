#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace quorvin
{

class AudioHost;

/** Runs one command line: parses it, finds its action and calls the action's handler.
    Returns false for "quit" only; lines that are not JSON objects and unknown actions are
    ignored without a reply. */
bool handleCommand (AudioHost& host, const std::string& line);

/** The command object of one line, or a void value when the line is not a JSON object. The text
    ends at the first zero byte; a line nested too deeply to parse safely is no object. */
juce::var parseCommand (const std::string& line);

/** The named member of a command object (even when it is null), otherwise the fallback. */
juce::var readField (const juce::var& command, const juce::Identifier& name, const juce::var& fallback);

/** Writes {"sessionId", "type": "error", "message"} for a failed "load". */
void sendError (const juce::String& sessionId, const juce::String& message);

/** Writes {"requestId", "type": "request-error", "message"} for a failed request. */
void sendRequestError (const juce::String& requestId, const juce::String& message);

} // namespace quorvin
