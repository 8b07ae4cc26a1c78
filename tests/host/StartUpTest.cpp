/*
 * Constructs the engine on a fake driver that lists nothing or refuses to open for a set number of
 * tries. Construction must keep trying until the output runs, or throw the reason once it gives
 * up. Each case gets its own manager and countdowns, and the caught message, empty on success, is
 * compared with the expected one.
 */
#include "host/AudioHost.h"
#include "support/FakeAudioDevices.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quorvin
{
namespace
{
using test::FakeDeviceManager;
using test::FakeDeviceType;

/** A manager with one JACK-like driver whose only device is a stereo output. */
std::vector<std::unique_ptr<FakeDeviceType>> server()
{
    std::vector<std::unique_ptr<FakeDeviceType>> types;
    types.push_back (std::make_unique<FakeDeviceType> ("Server", true));
    types.back()->addOutput ("system", { {}, { "playback_1", "playback_2" } });
    return types;
}

TEST (StartUp, OpensTheOutputOnceAServerUnderLoadAnswersAndGivesUpWhenItNeverDoes)
{
    struct Case
    {
        const char* what;
        int emptyScans;     // the first scans list nothing
        int refusedOpens;   // the first opens cannot reach the server
        const char* error;  // what start-up throws; empty: it opens the output
    };
    const Case cases[] = {
        { "the scans of the first look list nothing", 2, 0, "" },
        { "the first two opens cannot reach the server", 0, 2, "" },
        { "no scan ever lists a device", 1000, 0, "Desktop audio could not open an audio output device." },
        { "no open ever reaches the server", 0, 1000, "No JACK client running" },
    };

    // Declared before the managers and hosts, so JUCE is shut down after the last of them is
    // destroyed.
    const juce::ScopedJuceInitialiser_GUI juce;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        FakeDeviceManager manager { server() };
        auto& type = manager.fakeType (0);
        // The lambda keeps its own countdown: with 2 it answers true, true and then false. A count
        // of 1000 outlasts the tries start-up makes.
        type.scanFails = [left = c.emptyScans] () mutable { return left-- > 0; };
        type.openResult = [left = c.refusedOpens] (int, int) mutable
        {
            // An empty string is the answer for a successful open; other text is the error, which
            // start-up passes on in what it throws.
            return left-- > 0 ? juce::String ("No JACK client running") : juce::String();
        };

        juce::String error;
        try
        {
            AudioHost host (manager);
            ASSERT_NE (manager.getCurrentAudioDevice(), nullptr);
            EXPECT_TRUE (manager.getCurrentAudioDevice()->isPlaying());
            EXPECT_EQ (manager.getAudioDeviceSetup().outputDeviceName, "system");
        }
        catch (const std::runtime_error& thrown)
        {
            error = thrown.what();
        }

        EXPECT_EQ (error, c.error);
    }
}

} // namespace
} // namespace quorvin
