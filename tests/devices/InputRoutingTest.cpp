/*
 * Checks the replies of handleInputRouting and handleInputDevices against a fake device manager
 * with two types: Alpha, whose inputs and outputs are separate devices, and Shared, where one
 * device serves both ways. A test sends its request through route() or listInputs(), which clear
 * the capture, run the command and hand back its single event. Faults and costs are handled on the
 * fake type itself: scanFails makes scans list nothing, while devicesCreated and opens tell
 * whether a device was made or opened. Those counters already run during set-up, so tests compare
 * them with a value read just before the command.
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
using test::FakeDeviceType;

// The flag after the name is true where inputs and outputs are separate devices and false where
// they are one. Alpha comes first, so the tests reach it as fakeType (0).
std::vector<std::unique_ptr<FakeDeviceType>> drivers()
{
    std::vector<std::unique_ptr<FakeDeviceType>> types;
    types.push_back (std::make_unique<FakeDeviceType> ("Alpha", true));
    // The defaults are indices into the two lists: 0 marks Stereo among the inputs and 1 marks
    // Quad among the outputs. An output default other than the first shows that the mark follows
    // the index and not the position.
    types.back()->addInput ("Stereo", { { "in 1", "in 2" }, {} }).addInput ("Mono", { { "in" }, {} })
        .addOutput ("Speakers", { {}, { "L", "R" } }).addOutput ("Quad", { {}, { "1", "2", "3", "4" } }).setDefaults (0, 1);
    types.push_back (std::make_unique<FakeDeviceType> ("Shared", false));
    types.back()->addInput ("Combo", { { "combo in" }, {} }).addOutput ("Combo", { {}, { "combo L", "combo R" } });
    return types;
}

// The list must hold an array: getArray() gives null for any other var, and it is dereferenced
// here without a check.
juce::StringArray names (const juce::var& list)
{
    juce::StringArray result;
    for (const auto& name : *list.getArray())
        result.add (name.toString());
    return result;
}

// Member order matters: JUCE is initialised before the manager and torn down after it, and the
// context, which refers to the manager, goes before it.
class InputRouting : public testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI juce;
    test::FakeDeviceManager manager { drivers() };
    test::FakeDeviceCommandContext context { manager };
    test::EventCapture capture;

    juce::var route (const char* options)
    {
        // Without this, single() would also meet the events of an earlier command in the same
        // test.
        capture.clear();
        handleInputRouting (context, "r", juce::JSON::parse (juce::String (options)));
        return capture.single();
    }

    juce::var listInputs()
    {
        capture.clear();
        handleInputDevices (context, "r");
        return capture.single();
    }
};

// Under load the audio server can refuse the client a scan opens, and the scan lists nothing.
bool everyOtherScanRefused (int& scan) { return scan++ % 2 == 0; }

TEST_F (InputRouting, ASharedTypePairsTheInputWithItselfAndListsNoOutputs)
{
    // The requested output belongs to another type, yet the reply must name Combo on both sides.
    const auto reply = route (R"({"deviceId": "Shared::Combo", "outputDeviceId": "Alpha::Speakers"})");

    EXPECT_EQ (reply["type"].toString(), "input-routing");
    EXPECT_EQ (reply["deviceId"].toString(), "Shared::Combo");
    EXPECT_TRUE (static_cast<bool> (reply["sharedInputsAndOutputs"]));
    EXPECT_EQ (reply["outputDeviceId"].toString(), reply["deviceId"].toString());
    EXPECT_EQ (reply["outputDeviceName"].toString(), "Combo");
    ASSERT_TRUE (reply["outputDevices"].isArray());
    EXPECT_EQ (reply["outputDevices"].size(), 0);
    EXPECT_EQ (names (reply["inputChannels"]), juce::StringArray ("combo in"));
    EXPECT_EQ (names (reply["outputChannels"]), juce::StringArray ("combo L", "combo R"));
}

TEST_F (InputRouting, AnOutputTheTypeDoesNotListGivesNoOutputAndAProbeWithoutOne)
{
    const auto probes = manager.fakeType (0).devicesCreated;
    const auto reply = route (R"({"deviceId": "Alpha::Stereo", "outputDeviceId": "Alpha::Nowhere"})");

    EXPECT_FALSE (static_cast<bool> (reply["sharedInputsAndOutputs"]));
    EXPECT_EQ (reply["outputDeviceId"].toString(), "");
    EXPECT_EQ (reply["outputDeviceName"].toString(), "");
    EXPECT_EQ (names (reply["inputChannels"]), juce::StringArray ("in 1", "in 2"));
    EXPECT_TRUE (names (reply["outputChannels"]).isEmpty());
    // One device is created, for the input alone, to read its channel names.
    EXPECT_EQ (manager.fakeType (0).devicesCreated, probes + 1);

    // The type's outputs are still listed, its default marked.
    ASSERT_EQ (reply["outputDevices"].size(), 2);
    EXPECT_EQ (reply["outputDevices"][1]["id"].toString(), "Alpha::Quad");
    EXPECT_TRUE (static_cast<bool> (reply["outputDevices"][1]["isDefault"]));
}

TEST_F (InputRouting, ThePairAlreadyOpenIsAnsweredWithoutAProbeDevice)
{
    auto setup = manager.getAudioDeviceSetup();
    setup.inputDeviceName = "Stereo";
    setup.outputDeviceName = "Speakers";
    ASSERT_EQ (manager.setAudioDeviceSetup (setup, true), "");
    // Both counters are read after the set-up call, which itself creates and opens a device. An
    // unchanged count afterwards means the channel names came from the device already open.
    const auto probes = manager.fakeType (0).devicesCreated;
    const auto opens = manager.fakeType (0).opens;

    const auto reply = route (R"({"deviceId": "Alpha::Stereo", "outputDeviceId": "Alpha::Speakers"})");

    EXPECT_EQ (reply["outputDeviceId"].toString(), "Alpha::Speakers");
    EXPECT_EQ (names (reply["inputChannels"]), juce::StringArray ("in 1", "in 2"));
    EXPECT_EQ (names (reply["outputChannels"]), juce::StringArray ("L", "R"));
    EXPECT_EQ (manager.fakeType (0).devicesCreated, probes);
    EXPECT_EQ (manager.fakeType (0).opens, opens);
    EXPECT_EQ (manager.getAudioDeviceSetup().inputDeviceName, "Stereo");
}
TEST_F (InputRouting, RefusedScansAreLookedAtAgainForTheInputTheOutputAndTheOutputList)
{
    // The counter starts at 0, so the first, third and fifth scans are refused and the ones
    // between are answered. A lookup that took a single refused scan as final would lose the
    // input, the output or the output list.
    manager.fakeType (0).scanFails = [scan = 0] () mutable { return everyOtherScanRefused (scan); };
    const auto reply = route (R"({"deviceId": "Alpha::Stereo", "outputDeviceId": "Alpha::Speakers"})");

    EXPECT_EQ (reply["deviceId"].toString(), "Alpha::Stereo");
    EXPECT_EQ (reply["outputDeviceId"].toString(), "Alpha::Speakers");
    EXPECT_EQ (names (reply["inputChannels"]), juce::StringArray ("in 1", "in 2"));
    EXPECT_EQ (reply["outputDevices"].size(), 2);
}

TEST_F (InputRouting, InputDevicesListsEveryTypesInputsAndMarksTheOpenTypesDefault)
{
    const auto reply = listInputs();

    EXPECT_EQ (reply["type"].toString(), "input-devices");
    EXPECT_EQ (reply["deviceType"].toString(), "Alpha");
    // Alpha gives two inputs and Shared one, in the order the types were added.
    ASSERT_EQ (reply["devices"].size(), 3);
    EXPECT_EQ (reply["devices"][0]["id"].toString(), "Alpha::Stereo");
    EXPECT_TRUE (static_cast<bool> (reply["devices"][0]["isDefault"]));
    EXPECT_EQ (reply["devices"][1]["id"].toString(), "Alpha::Mono");
    EXPECT_FALSE (static_cast<bool> (reply["devices"][1]["isDefault"]));
    EXPECT_EQ (reply["devices"][2]["deviceType"].toString(), "Shared");
    EXPECT_FALSE (static_cast<bool> (reply["devices"][2]["isDefault"]));
}

TEST_F (InputRouting, InputDevicesScansTheOpenTypeAgainWhenTheServerRefusedTheScan)
{
    manager.fakeType (0).scanFails = [scan = 0] () mutable { return everyOtherScanRefused (scan); };
    // The first scan of Alpha is refused and the second answered. Without the second, Combo would
    // be the only device left, a count of 1 instead of 3.
    EXPECT_EQ (listInputs()["devices"].size(), 3);
}
} // namespace
} // namespace quorvin
