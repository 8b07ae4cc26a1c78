/*
 * Sends output choices to handleOutputDevice through select() and checks the reply together with
 * the manager's set-up and the stored output channel. The fake manager has three types: Alpha,
 * which is open at the start, Beta as another driver to switch to, and Combo, where one device is
 * both input and output. Whether the driver may change depends on the capture queue, so tests set
 * its capturing flag to imitate a session. A refused or failed request must leave type, set-up and
 * channel as they were, which is why these are read back from their owners and not only from the
 * reply.
 */
#include "devices/DeviceCommands.h"
#include "support/EventCapture.h"
#include "support/FakeAudioDevices.h"
#include "support/FakeDeviceCommandContext.h"

#include <gtest/gtest.h>

namespace quorvin
{
namespace
{
using test::EventCapture;
using test::FakeDeviceManager;
using test::FakeDeviceLayout;
using test::FakeDeviceType;

// A layout lists the input channels first and the output channels second, so an output has an
// empty first list.
const FakeDeviceLayout stereoOut { {}, { "out L", "out R" } };
const FakeDeviceLayout quadOut { {}, { "1", "2", "3", "4" } };
const FakeDeviceLayout stereoIn { { "in 1", "in 2" }, {} };

std::vector<std::unique_ptr<FakeDeviceType>> drivers()
{
    std::vector<std::unique_ptr<FakeDeviceType>> types;

    types.push_back (std::make_unique<FakeDeviceType> ("Alpha", true));
    types.back()->addInput ("Guitar", stereoIn).addOutput ("Speakers", stereoOut).addOutput ("Quad", quadOut).setDefaults (0, 0);

    types.push_back (std::make_unique<FakeDeviceType> ("Beta", true));
    types.back()->addInput ("Bass", stereoIn).addOutput ("Monitors", stereoOut).setDefaults (0, 0);

    types.push_back (std::make_unique<FakeDeviceType> ("Combo", false));
    // Box is listed on both sides with the same layout, because on this type the two entries are
    // one device.
    types.back()->addInput ("Box", { { "a", "b" }, { "x", "y" } }).addOutput ("Box", { { "a", "b" }, { "x", "y" } });

    return types;
}

// The returned var holds a counted reference to the object, so nothing has to delete it. Values
// keep their own type, which lets a test pass a channel as a number or as text, and a name given
// twice keeps its last value.
juce::var options (std::initializer_list<std::pair<const char*, juce::var>> members)
{
    auto* o = new juce::DynamicObject();
    for (const auto& [name, value] : members)
        o->setProperty (name, value);
    return juce::var (o);
}

class OutputDevice : public testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI juce;
    FakeDeviceManager manager { drivers() };
    std::unique_ptr<test::FakeDeviceCommandContext> context;
    EventCapture capture;

    // The tests count on Alpha and Speakers being in use. If that does not hold, the failed ASSERT
    // here keeps the test body from running.
    void SetUp() override
    {
        context = std::make_unique<test::FakeDeviceCommandContext> (manager);
        ASSERT_EQ (manager.getCurrentDeviceTypeObject()->getTypeName(), "Alpha");
        ASSERT_EQ (manager.getAudioDeviceSetup().outputDeviceName, "Speakers");
    }

    juce::var select (const juce::var& opts)
    {
        capture.clear();
        handleOutputDevice (*context, "r", opts);
        return capture.single();
    }

    juce::String currentType() { return manager.getCurrentDeviceTypeObject()->getTypeName(); }
};

TEST_F (OutputDevice, SelectsAnotherOutputOfTheSameDriverAndOpensItsChannels)
{
    const auto reply = select (options ({ { "deviceId", "Alpha::Quad" }, { "outputChannel", 2 } }));

    EXPECT_EQ (reply["type"].toString(), "output-device-selected");
    EXPECT_EQ (reply["deviceId"].toString(), "Alpha::Quad");
    EXPECT_EQ (reply["deviceName"].toString(), "Quad");
    EXPECT_EQ (reply["outputChannels"].size(), 4);
    EXPECT_EQ (context->inputSettings().outputChannel.load(), 2);
    EXPECT_EQ (manager.getAudioDeviceSetup().outputDeviceName, "Quad");
    // The channel choice of 2 is stored apart from the open, which still activates the four
    // channels of Quad.
    EXPECT_EQ (manager.getCurrentAudioDevice()->getActiveOutputChannels().countNumberOfSetBits(), 4);
}

TEST_F (OutputDevice, TheCurrentOutputAnswersWithoutReopening)
{
    // Building the fixture has already opened the device, so only the difference from this count
    // tells whether the command reopened it.
    const auto opensBefore = manager.fakeType (0).opens;
    const auto reply = select (options ({ { "deviceId", "Speakers" } }));
    EXPECT_EQ (reply["type"].toString(), "output-device-selected");
    EXPECT_EQ (manager.fakeType (0).opens, opensBefore);
}

// Under load the audio server can refuse the client a scan opens; the scan then lists nothing,
// though the output is there.
TEST_F (OutputDevice, AScanRefusedUnderLoadIsLookedAtAgain)
{
    // Only the first scan is refused. Quad is found by the second, and without that repeat the
    // request would end as an unavailable output.
    manager.fakeType (0).scanFails = [scan = 0] () mutable { return ++scan == 1; };
    const auto reply = select (options ({ { "deviceId", "Alpha::Quad" } }));

    EXPECT_EQ (reply["type"].toString(), "output-device-selected");
    EXPECT_EQ (manager.getAudioDeviceSetup().outputDeviceName, "Quad");
}

TEST_F (OutputDevice, RefusalsKeepTheSetUpAndTheOutputChannel)
{
    struct Case { juce::var opts; const char* message; };
    // Channel 9 goes along with the first two refusals: had it been stored before the device was
    // checked, the channel would read 9 afterwards instead of 0. A prefix of another type gets its
    // own message, while unknown names share one.
    const Case cases[] = {
        { options ({ { "deviceId", "Beta::Monitors" }, { "outputChannel", 9 } }), "Choose an output from the same audio driver as the input." },
        { options ({ { "deviceId", "Nowhere" }, { "outputChannel", 9 } }), "The selected audio output is unavailable." },
        { options ({ { "deviceId", "Alpha::Nowhere" } }), "The selected audio output is unavailable." },
    };

    for (const auto& c : cases)
    {
        const auto reply = select (c.opts);
        EXPECT_EQ (reply["type"].toString(), "request-error");
        EXPECT_EQ (reply["message"].toString(), c.message);
        EXPECT_EQ (context->inputSettings().outputChannel.load(), 0);
        EXPECT_EQ (manager.getAudioDeviceSetup().outputDeviceName, "Speakers");
    }
}

TEST_F (OutputDevice, AnOutputNameOfAnotherDriverWithoutPrefixFallsBackToTheDefault)
{
    // Beta does list Monitors, so this name is not refused like one that no type knows; it leads
    // to Alpha's default output. The channel is given as text, and "1" is read as 1.
    const auto reply = select (options ({ { "deviceId", "Monitors" }, { "outputChannel", "1" } }));
    EXPECT_EQ (reply["deviceId"].toString(), "Alpha::Speakers");
    EXPECT_EQ (context->inputSettings().outputChannel.load(), 1);
}

TEST_F (OutputDevice, AnInputOfAnotherDriverSwitchesDriverForOutputOnlyWithoutASession)
{
    // With no session running, the input's prefix decides the driver, and the output follows as
    // Beta's default.
    const auto reply = select (options ({ { "inputDeviceId", "Beta::Bass" } }));
    EXPECT_EQ (reply["deviceId"].toString(), "Beta::Monitors");
    EXPECT_EQ (currentType(), "Beta");
    // Bass served only to choose the driver. It is not opened, so the input name stays empty.
    EXPECT_EQ (manager.getAudioDeviceSetup().inputDeviceName, "");
    EXPECT_EQ (manager.getAudioDeviceSetup().outputDeviceName, "Monitors");
}

TEST_F (OutputDevice, ACapturingSessionKeepsTheDriverAndIgnoresTheInputChoice)
{
    // The flag alone stands for a session here. With it set, the same input choice that would
    // otherwise switch to Beta has no effect, and Quad is looked up on Alpha.
    context->captureQueue().setCapturing (true);
    const auto reply = select (options ({ { "inputDeviceId", "Beta::Bass" }, { "deviceId", "Quad" } }));
    context->captureQueue().setCapturing (false);
    EXPECT_EQ (reply["deviceId"].toString(), "Alpha::Quad");
    EXPECT_EQ (currentType(), "Alpha");
}

TEST_F (OutputDevice, OnASharedDriverTheOutputIsTheInputDevice)
{
    manager.setCurrentAudioDeviceType ("Combo", true);
    // No type lists this name, yet it is accepted, since Box is the only possible output for the
    // input Box. A prefix of another type is still refused.
    EXPECT_EQ (select (options ({ { "deviceId", "Anything" } }))["deviceId"].toString(), "Combo::Box");
    EXPECT_EQ (select (options ({ { "deviceId", "Alpha::Speakers" } }))["message"].toString(),
               "Choose an output from the same audio driver as the input.");
}

TEST_F (OutputDevice, AFailedOpenRestoresDriverSetUpAndOutputChannel)
{
    // The channel starts at 1 so that the end value tells three outcomes apart: 1 is restored, 3
    // is the failed request's, and 0 would be a reset.
    context->inputSettings().outputChannel = 1;
    // Beta refuses to open only after the driver was switched to it, so the type has to be changed
    // back as well as the set-up.
    manager.fakeType (1).openResult = [] (int, int) { return juce::String ("Monitors are unplugged."); };

    const auto reply = select (options ({ { "inputDeviceId", "Beta::Bass" }, { "outputChannel", 3 } }));

    EXPECT_EQ (reply["type"].toString(), "request-error");
    EXPECT_EQ (reply["message"].toString(), "Monitors are unplugged.");
    EXPECT_EQ (context->inputSettings().outputChannel.load(), 1);
    EXPECT_EQ (currentType(), "Alpha");
    EXPECT_EQ (manager.getAudioDeviceSetup().outputDeviceName, "Speakers");
    ASSERT_NE (manager.getCurrentAudioDevice(), nullptr);
    // Restored names are not enough: the device of the old set-up must be open again.
    EXPECT_TRUE (manager.getCurrentAudioDevice()->isOpen());
}
} // namespace
} // namespace quorvin
