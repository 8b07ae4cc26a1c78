#pragma once

#include <juce_core/juce_core.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace quorvin::test
{

/** Captures the events the engine writes on standard output while it lives. */
class EventCapture
{
public:
    EventCapture() : previous (std::cout.rdbuf (captured.rdbuf())) {}
    ~EventCapture() { std::cout.rdbuf (previous); }

    EventCapture (const EventCapture&) = delete;
    EventCapture& operator= (const EventCapture&) = delete;

    /** Every event written so far, parsed. */
    std::vector<juce::var> events() const
    {
        std::vector<juce::var> parsed;
        std::istringstream lines (captured.str());
        for (std::string line; std::getline (lines, line);)
            parsed.push_back (juce::JSON::parse (juce::String::fromUTF8 (line.c_str())));
        return parsed;
    }

    /** The only event written so far (a failed expectation when there is not exactly one). */
    juce::var single() const
    {
        const auto all = events();
        return all.size() == 1 ? all.front() : juce::var();
    }

    /** Everything written so far, as written. */
    std::string text() const { return captured.str(); }

    void clear() { captured.str ({}); }

private:
    std::stringstream captured;
    std::streambuf* previous;
};

} // namespace quorvin::test
