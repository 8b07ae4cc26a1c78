#include "devices/EngineDeviceManager.h"
#include "host/AudioHost.h"
#include "protocol/CommandDispatcher.h"
#include "host/CommandLoop.h"

#include <juce_events/juce_events.h>

#include <csignal>
#include <exception>
#include <iostream>

int main()
{
    // A front-end that dies closes our standard output; that must end the loop, not the process.
    std::signal (SIGPIPE, SIG_IGN);
    quorvin::silenceAudioLibraryMessages();

    try
    {
        juce::ScopedJuceInitialiser_GUI juceInitialiser;
        quorvin::EngineDeviceManager deviceManager;
        quorvin::AudioHost host (deviceManager);

        quorvin::runCommandLoop (std::cin, [&host] (const std::string& line)
        {
            return quorvin::handleCommand (host, line);
        });
    }
    catch (const std::exception& error)
    {
        std::cerr << error.what() << '\n' << std::flush;
        return 1;
    }
    catch (...)
    {
        std::cerr << "Desktop audio stopped after an unknown error.\n" << std::flush;
        return 1;
    }

    return 0;
}
