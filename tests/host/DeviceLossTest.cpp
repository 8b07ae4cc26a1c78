/*
 * Checks what the engine reports and does when the audio layer takes its device away during
 * playback. The fixture starts a two-second sine on a fake device, and the tests then close, lose
 * or refuse that device. They judge the outcome by the single event a command or status tick
 * writes, and by the device the manager holds afterwards.
 */
#include "devices/DeviceCommands.h"
#include "support/TestHost.h"

#include <gtest/gtest.h>

#include <functional>

namespace quorvin
{
namespace
{
/** A track playing on the fake interface. */
class DeviceLoss : public testing::Test
{
protected:
    test::TestHost fixture;
    AudioHost& host = *fixture.host;

    void SetUp() override
    {
        fixture.loadSine (2.0);
        host.play();
    }

    // Clears earlier events first, so that the result can come from nothing but this command.
    juce::var reply (const std::function<void()>& command)
    {
        fixture.events.clear();
        command();
        return fixture.events.single();
    }

    bool statusSaysPlaying()
    {
        return reply ([this] { host.trackPlayer().tick(); })["playing"];
    }

    // Dereferences the manager's pointer, so a device must be open; where none may be left,
    // compare the pointer itself instead.
    juce::AudioIODevice& device() { return *fixture.manager.getCurrentAudioDevice(); }
};

TEST_F (DeviceLoss, APlayingTrackIsReportedStoppedOnceTheAudioLayerGivesTheDeviceUp)
{
    ASSERT_TRUE (statusSaysPlaying());

    // The engine's own device changes stop the device too, but playback goes on afterwards.
    fixture.manager.closeAudioDevice();
    EXPECT_TRUE (statusSaysPlaying());
    fixture.manager.restartLastAudioDevice();

    // The restart above has to come first, because device() needs an open device to lose.
    test::loseDevice (device());
    EXPECT_FALSE (statusSaysPlaying());
    EXPECT_FALSE (reply ([this] { host.play(); })["playing"]) << "\"play\" cannot make a lost device play";
    EXPECT_EQ (host.captureQueue().sampleRate(), 0.0);
}

TEST_F (DeviceLoss, DeviceCommandsOpenAFreshDeviceInsteadOfTheLostOne)
{
    struct Case
    {
        const char* command;
        std::function<void (AudioHost&)> run;
        const char* answer;
    };

    // The var below takes shared ownership of this reference-counted object, so it must not be
    // deleted here.
    auto* inputOptions = new juce::DynamicObject();
    inputOptions->setProperty ("deviceId", "Fake::Interface");
    const juce::var startOptions (inputOptions);

    const Case cases[] = {
        { "output-device", [] (AudioHost& h) { handleOutputDevice (h, "o", {}); }, "output-device-selected" },
        { "input-start", [&] (AudioHost& h) { handleInputStart (h, "i", "g", startOptions); }, "input-started" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.command);
        // Each round loses the device that is current by then, so the second case loses the one
        // the first case opened.
        test::loseDevice (device());

        EXPECT_EQ (reply ([&] { c.run (host); })["type"].toString(), c.answer);
        EXPECT_TRUE (device().isPlaying()) << "a lost device never runs again: this one is new";
        EXPECT_TRUE (statusSaysPlaying());
    }
}

TEST_F (DeviceLoss, AStartThatLeavesNoDeviceAtAllSaysNothingPlaysUntilALaterStartWorks)
{
    auto* inputOptions = new juce::DynamicObject();
    inputOptions->setProperty ("deviceId", "Fake::Interface");
    const juce::var startOptions (inputOptions);
    const auto start = [&] { handleInputStart (host, "i", "g", startOptions); };

    // The server refuses every client: neither the session's device nor the old one reopens.
    fixture.manager.fakeType (0).openResult = [] (int, int) { return juce::String ("No JACK client running"); };
    EXPECT_EQ (reply (start)["type"].toString(), "request-error");
    EXPECT_EQ (fixture.manager.getCurrentAudioDevice(), nullptr);
    EXPECT_FALSE (statusSaysPlaying());

    // Without the callback the fake opens normally again, which lets the same start command
    // succeed.
    fixture.manager.fakeType (0).openResult = nullptr;
    EXPECT_EQ (reply (start)["type"].toString(), "input-started");
    EXPECT_TRUE (device().isPlaying());
    EXPECT_TRUE (statusSaysPlaying());
}

} // namespace
} // namespace quorvin
