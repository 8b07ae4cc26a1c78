#include "devices/DeviceSetup.h"
#include "support/CaseNames.h"
#include "support/FakeAudioDevices.h"

#include <gtest/gtest.h>

namespace quorvin
{
namespace
{
using test::FakeDeviceManager;
using test::FakeDeviceType;

struct ScanCase
{
    const char* name;
    int type;                 // 0: the type whose device is open, 1: another one with devices, 2: one with none
    int refusedScans;         // scans the server refuses before it answers; -1 refuses them all
    int expectedScans;
    bool expectListed;
};

// A refused scan lists nothing, though the type's devices are there: the scan is repeated only
// where devices are certain, so a type that truly has nothing answers at once.
const ScanCase scanCases[] = {
    { "OpenTypeRefusedTwice", 0, 2, 3, true },
    { "OtherTypeThatListedDevicesRefusedOnce", 1, 1, 2, true },
    { "AnsweredAtOnce", 0, 0, 1, true },
    { "OpenTypeAlwaysRefusedGivesUpAfterTheUsualAttempts", 0, -1, deviceOpenAttempts, false },
    { "TypeWithoutDevicesIsScannedOnce", 2, 0, 1, false },
};

class DeviceScan : public testing::TestWithParam<ScanCase>
{
protected:
    juce::ScopedJuceInitialiser_GUI juce;
    FakeDeviceManager manager { drivers() };

    static std::vector<std::unique_ptr<FakeDeviceType>> drivers()
    {
        std::vector<std::unique_ptr<FakeDeviceType>> types;
        types.push_back (std::make_unique<FakeDeviceType> ("Open", true));
        types.back()->addInput ("Guitar").addOutput ("Speakers");
        types.push_back (std::make_unique<FakeDeviceType> ("Other", true));
        types.back()->addInput ("Bass").addOutput ("Monitors");
        types.push_back (std::make_unique<FakeDeviceType> ("Empty", true));
        return types;
    }
};

TEST_P (DeviceScan, ARefusedScanIsRepeatedOnlyWhereDevicesAreCertain)
{
    const auto& c = GetParam();
    ASSERT_EQ (manager.initialise (0, 2, nullptr, true), "");
    ASSERT_EQ (manager.getCurrentDeviceTypeObject(), &manager.fakeType (0));
    ASSERT_NE (manager.getCurrentAudioDevice(), nullptr);

    auto& type = manager.fakeType (c.type);
    type.scanFails = [refused = c.refusedScans] () mutable { return refused < 0 || refused-- > 0; };
    const auto scansBefore = type.scans;

    scanDevices (manager, type);

    EXPECT_EQ (type.scans - scansBefore, c.expectedScans);
    EXPECT_EQ (! type.getDeviceNames (true).isEmpty(), c.expectListed);
}

INSTANTIATE_TEST_SUITE_P (Cases, DeviceScan, testing::ValuesIn (scanCases), test::CaseName());

} // namespace
} // namespace quorvin
