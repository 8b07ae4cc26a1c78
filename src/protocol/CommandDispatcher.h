#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <string>

namespace quorvin
{

/** What the command vocabulary asks of the engine, with every member already read from the
    command object (texts as texts, numbers converted, "options" as the object given). */
class EngineCommands
{
public:
    virtual ~EngineCommands() = default;

    virtual void load (const juce::String& sessionId, const juce::String& url) = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void stop() = 0;
    virtual void seek (double seconds) = 0;
    virtual void setRate (double rate) = 0;
    virtual void setVolume (double volume) = 0;
    virtual void setPitch (double semitones) = 0;
    /** An edge that was absent or not a finite number is empty. */
    virtual void setLoop (std::optional<double> start, std::optional<double> end) = 0;
    virtual void listInputDevices (const juce::String& requestId) = 0;
    virtual void describeInputRouting (const juce::String& requestId, const juce::var& options) = 0;
    virtual void selectOutputDevice (const juce::String& requestId, const juce::var& options) = 0;
    virtual void startInput (const juce::String& requestId, const juce::String& sessionId, const juce::var& options) = 0;
    virtual void configureInput (const juce::String& sessionId, const juce::var& options) = 0;
    virtual void stopInput (const juce::String& requestId, const juce::String& sessionId) = 0;
    virtual void calibrateLatency (const juce::String& requestId, const juce::String& sessionId) = 0;
};

/** Runs one command line: parses it, finds its action and calls the matching member of
    `engine`. Returns false for "quit" only; lines that are not JSON objects and unknown actions
    are ignored without a reply. */
bool handleCommand (EngineCommands& engine, const std::string& line);

/** The command object of one line, or a void value when the line is not a JSON object. The text
    ends at the first zero byte; a line nested too deeply to parse safely is no object. */
juce::var parseCommand (const std::string& line);

} // namespace quorvin
