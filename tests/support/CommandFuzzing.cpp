#include "support/CommandFuzzing.h"

#include "analysis/PitchHelpers.h"
#include "devices/SessionOptions.h"
#include "host/AudioHost.h"
#include "protocol/CommandDispatcher.h"
#include "protocol/CommandValues.h"
#include "support/EventCapture.h"
#include "support/FakeAudioDevices.h"
#include "support/Signals.h"

#include <juce_events/juce_events.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

namespace quorvin::test
{
namespace
{
constexpr int maxDeviceChannels = 8;
constexpr int maxBlockSize = 1024;
constexpr double instrumentFrequency = 196.0;
constexpr float instrumentLevel = 0.5f;
const std::string fixturesToken ("@FIXTURES@");

// Low sample rates keep device starts, where the stretcher and the amp prepare for the rate,
// about twice as fast as at 48 kHz.
std::vector<std::unique_ptr<FakeDeviceType>> fuzzDrivers()
{
    const FakeDeviceLayout interface { { "in 1", "in 2" }, { "out 1", "out 2", "out 3", "out 4" }, 8000.0, 64 };
    const FakeDeviceLayout rack { { "1", "2", "3", "4", "5", "6", "7", "8" }, { "1", "2", "3", "4", "5", "6", "7", "8" }, 16000.0, 256 };
    const FakeDeviceLayout microphone { { "mic" }, {}, 11025.0, 32 };
    const FakeDeviceLayout headphones { {}, { "left", "right" }, 11025.0, 1024 };

    std::vector<std::unique_ptr<FakeDeviceType>> types;
    types.push_back (std::make_unique<FakeDeviceType> ("Studio", true));
    types.back()->addInput ("Interface", interface).addOutput ("Interface", interface)
                  .addInput ("Rack", rack).addOutput ("Rack", rack)
                  .addInput ("USB Mic", microphone)
                  .addInput ("Line::In", interface)
                  .addOutput ("Headphones", headphones);
    types.back()->openResult = [] (int inputs, int outputs)
    {
        return inputs + outputs > maxDeviceChannels ? juce::String ("The interface cannot open that many channels.")
                                                    : juce::String();
    };

    // A driver without devices is looked at by every search but never becomes current.
    types.push_back (std::make_unique<FakeDeviceType> ("Offline", true));
    return types;
}

void replaceAll (std::string& text, const std::string& token, const std::string& replacement)
{
    for (auto at = text.find (token); at != std::string::npos; at = text.find (token, at + replacement.size()))
        text.replace (at, token.size(), replacement);
}

/** The option members of a fresh engine, as an "options" object that restores them. */
juce::var startUpOptionsOf (AudioHost& host)
{
    const auto& settings = host.inputSettings();
    const auto analysis = host.analysisWorker().settings();
    auto* options = new juce::DynamicObject();
    options->setProperty ("channel", settings.inputChannel.load());
    options->setProperty ("outputChannel", settings.outputChannel.load());
    options->setProperty ("inputGain", settings.inputGain.load());
    options->setProperty ("pitchToleranceCents", analysis.pitchToleranceCents);
    options->setProperty ("chordHitRatio", analysis.chordHitRatio);
    options->setProperty ("tonePreset", settings.tonePreset);
    options->setProperty ("monitorLevel", settings.monitorLevel);
    return juce::var (options);
}

/** Writes the files "load" may fetch into `directory`; returns the URLs it may use (one names a
    missing file, and an empty one none). */
juce::StringArray writeFixtures (const juce::File& directory)
{
    directory.createDirectory();

    writeStereoWav (directory.getChildFile ("tone.wav"), makeSine (instrumentFrequency, 44100.0, 11025, instrumentLevel), 44100.0);
    directory.getChildFile ("tone.wav").copyFileTo (directory.getChildFile ("tone"));
    directory.getChildFile ("empty.wav").create();
    directory.getChildFile ("text.wav").replaceWithText ("not audio");

    juce::StringArray urls { juce::String() };
    for (const auto* name : { "tone.wav", "tone", "empty.wav", "text.wav", "missing.wav" })
        urls.add ("file://" + directory.getChildFile (name).getFullPathName());
    return urls;
}

bool isWellFormedEvent (const std::string& line)
{
    if (! juce::CharPointer_UTF8::isValidString (line.data(), static_cast<int> (line.size())))
        return false;

    juce::var event;
    if (juce::JSON::parse (juce::String::fromUTF8 (line.data(), static_cast<int> (line.size())), event).failed())
        return false;

    auto* object = event.getDynamicObject();
    if (object == nullptr || object->getProperties().size() < 2)
        return false;

    const auto& members = object->getProperties();
    const auto firstName = members.getName (0);
    return (firstName == juce::Identifier ("sessionId") || firstName == juce::Identifier ("requestId"))
           && members.getValueAt (0).isString()
           && members.getName (1) == juce::Identifier ("type") && members.getValueAt (1).isString();
}
} // namespace

struct CommandFuzzTarget::World
{
    World();
    ~World();

    void resetToStartUp();
    bool runLine (std::string line);
    void analyseSession();

    /** While on, the device thread renders a block about every millisecond, so that the
        transport's stop, which waits for the audio thread to take it up, returns at once. */
    void renderFreely (bool on);
    void runDevice();

    juce::ScopedJuceInitialiser_GUI juce;
    FakeDeviceManager manager { fuzzDrivers() };
    FakeDeviceType& studio = manager.fakeType (0);
    std::unique_ptr<AudioHost> host;

    juce::File fixtures = juce::File::getSpecialLocation (juce::File::tempDirectory)
                              .getNonexistentChildFile ("quorvin-command-fuzz", {}, false);
    juce::StringArray fixtureUrls;

    juce::AudioDeviceManager::AudioDeviceSetup startUpSetup;
    juce::var startUpOptions;
    double startUpRate = 0.0;
    float startUpVolume = 0.0f;

    juce::AudioBuffer<float> inputBlock { maxDeviceChannels, maxBlockSize };
    juce::AudioBuffer<float> outputBlock { maxDeviceChannels, maxBlockSize };

    std::mutex deviceMutex;
    std::condition_variable deviceWake;
    bool freeRunning = false;
    bool rendering = false;
    bool quitting = false;
    std::thread deviceThread;
};

CommandFuzzTarget::World::World()
{
    // Status ticks and analysis passes on their own threads would land in whichever input
    // happens to run.
    host = std::make_unique<AudioHost> (manager, AudioHost::Threads::none);

    // The set-up as ending a session leaves it, so that an input that opened no input restarts
    // no device when it is reset.
    {
        const EventCapture discarded;
        host->stopInput ({}, {});
    }

    startUpSetup = manager.getAudioDeviceSetup();
    const auto status = host->trackPlayer().status();
    startUpRate = status.rate;
    startUpVolume = status.volume;
    startUpOptions = startUpOptionsOf (*host);

    fixtureUrls = writeFixtures (fixtures);

    const auto instrument = makeSine (instrumentFrequency, 8000.0, maxBlockSize, instrumentLevel);
    for (int channel = 0; channel < maxDeviceChannels; ++channel)
        inputBlock.copyFrom (channel, 0, instrument.data(), maxBlockSize);

    deviceThread = std::thread ([this] { runDevice(); });
}

CommandFuzzTarget::World::~World()
{
    {
        const EventCapture discarded;
        resetToStartUp();
    }

    {
        const std::lock_guard<std::mutex> lock (deviceMutex);
        quitting = true;
    }

    deviceWake.notify_all();
    deviceThread.join();
    fixtures.deleteRecursively();
}

void CommandFuzzTarget::World::renderFreely (bool on)
{
    std::unique_lock<std::mutex> lock (deviceMutex);
    freeRunning = on;
    deviceWake.notify_all();

    if (! on)
        deviceWake.wait (lock, [this] { return ! rendering; });
}

void CommandFuzzTarget::World::runDevice()
{
    std::unique_lock<std::mutex> lock (deviceMutex);

    while (! quitting)
    {
        deviceWake.wait (lock, [this] { return freeRunning || quitting; });

        if (quitting)
            break;

        rendering = true;
        lock.unlock();
        studio.renderBlock (inputBlock, outputBlock);
        lock.lock();
        rendering = false;
        deviceWake.notify_all();

        deviceWake.wait_for (lock, std::chrono::milliseconds (1), [this] { return ! freeRunning || quitting; });
    }
}

void CommandFuzzTarget::World::resetToStartUp()
{
    // The engine's own handlers drop the track, so its temporary file goes, and end the
    // session; dropping a playing track waits for the audio thread to take up the stop. What
    // they leave behind (the last load's session id, the last session's instrument) is
    // replaced by the next load or session before it is used.
    renderFreely (host->trackPlayer().status().playing);
    host->load ({}, {});
    renderFreely (false);

    host->stopInput ({}, host->analysisWorker().session().sessionId);
    host->stop();
    host->setRate (startUpRate);
    host->setVolume (startUpVolume);
    applyOptions (*host, startUpOptions);

    auto setup = startUpSetup;
    manager.setAudioDeviceSetup (setup, true);
}

bool CommandFuzzTarget::World::runLine (std::string line)
{
    replaceAll (line, fixturesToken, fixtures.getFullPathName().toStdString());

    const auto command = parseCommand (line);

    if (readMember (command, "action").toString() == "load"
        && ! fixtureUrls.contains (readMember (command, "url").toString()))
        return true;

    // Only a playing transport can make a command wait for the audio thread.
    renderFreely (host->trackPlayer().status().playing);
    const auto goOn = handleCommand (*host, line);
    renderFreely (false);

    if (command.isObject())
        studio.renderBlock (inputBlock, outputBlock);

    return goOn;
}

void CommandFuzzTarget::World::analyseSession()
{
    auto& queue = host->captureQueue();
    const auto session = host->analysisWorker().session();

    if (! queue.isCapturing() || session.sessionId.isEmpty() || queue.sampleRate() <= 0.0)
        return;

    // The device delivers a whole window of the instrument, as it would while the player plays.
    const auto window = minimumAnalysisSamples (session.pitchContext.isBass, queue.sampleRate());

    while (queue.numQueued() < window)
    {
        const auto queued = queue.numQueued();
        studio.renderBlock (inputBlock, outputBlock);

        if (queue.numQueued() == queued)
            break;
    }

    host->analysisWorker().runPass (AnalysisWorker::Clock::now());
}

CommandFuzzTarget::CommandFuzzTarget() : world (std::make_unique<World>()) {}

CommandFuzzTarget::~CommandFuzzTarget() = default;

juce::StringArray CommandFuzzTarget::run (const std::uint8_t* data, std::size_t size)
{
    EventCapture capture;
    world->resetToStartUp();
    capture.clear();

    const std::string_view bytes (reinterpret_cast<const char*> (data), size);

    for (std::size_t start = 0; start < bytes.size();)
    {
        const auto end = juce::jmin (bytes.find ('\n', start), bytes.size());

        if (! world->runLine (std::string (bytes.substr (start, end - start))))
            break;

        start = end + 1;
    }

    world->analyseSession();

    juce::StringArray malformed;
    std::istringstream lines (capture.text());

    for (std::string line; std::getline (lines, line);)
        if (! isWellFormedEvent (line))
            malformed.add (juce::String::fromUTF8 (line.data(), static_cast<int> (line.size())));

    return malformed;
}

} // namespace quorvin::test
