#include "devices/DeviceIdentifiers.h"
#include "support/FakeAudioDevices.h"

#include <gtest/gtest.h>

namespace quorvin
{
namespace
{
using test::FakeDeviceManager;
using test::FakeDeviceType;

std::vector<std::unique_ptr<FakeDeviceType>> threeDrivers()
{
    std::vector<std::unique_ptr<FakeDeviceType>> types;

    types.push_back (std::make_unique<FakeDeviceType> ("Alpha", true));
    types.back()->addInput ("Mic").addInput ("Guitar::DI").addOutput ("Speakers").addOutput ("Phones").setDefaults (1, 0);

    types.push_back (std::make_unique<FakeDeviceType> ("Beta", true));
    types.back()->addInput ("Mic").addInput ("Interface").addOutput ("Interface").setDefaults (0, 0);

    types.push_back (std::make_unique<FakeDeviceType> ("Combo", false));
    types.back()->addInput ("Box").addOutput ("Box").setDefaults (0, 0);

    return types;
}

class DeviceLookup : public testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI juce;
    FakeDeviceManager manager { threeDrivers() };

    void SetUp() override
    {
        manager.initialise (0, 2, nullptr, true);
        manager.setCurrentAudioDeviceType ("Alpha", true);
        ASSERT_EQ (manager.getCurrentDeviceTypeObject()->getTypeName(), "Alpha");
    }

    juce::AudioIODeviceType* type (const char* name)
    {
        for (auto* t : manager.getAvailableDeviceTypes())
            if (t->getTypeName() == name)
                return t;
        return nullptr;
    }

    static juce::String describe (const DeviceChoice& choice)
    {
        return (choice.type != nullptr ? choice.type->getTypeName() : juce::String ("null")) + "|" + choice.deviceName;
    }
};

TEST (DeviceId, SplitsAtTheFirstSeparatorAndJoinsBack)
{
    struct Case { const char* id; const char* typeName; const char* deviceName; };
    const Case cases[] = {
        { "A::B::C", "A", "B::C" },
        { "NoSeparator", "", "NoSeparator" },
        { "::Lead", "", "Lead" },
        { "JACK::", "JACK", "" },
        { "", "", "" },
    };

    for (const auto& c : cases)
    {
        const auto parts = splitDeviceId (c.id);
        EXPECT_EQ (parts.typeName, c.typeName) << c.id;
        EXPECT_EQ (parts.deviceName, c.deviceName) << c.id;
    }

    EXPECT_EQ (makeDeviceId ("JACK", "system::x"), "JACK::system::x");
}

TEST_F (DeviceLookup, ResolvesIdentifiersAcrossDriversAsAFrontEndNamesThem)
{
    struct Case { const char* id; bool forInput; const char* preferred; const char* expected; };
    const Case cases[] = {
        { "Alpha::Mic", true, nullptr, "Alpha|Mic" },
        { "Mic", true, nullptr, "Alpha|Mic" },               // the current driver first
        { "Mic", true, "Beta", "Beta|Mic" },                  // ... or the preferred one
        { "Interface", true, nullptr, "Beta|Interface" },     // then every driver in order
        { "Beta::Mic", true, nullptr, "Beta|Mic" },           // a named driver has no rival
        { "Alpha::Guitar::DI", true, nullptr, "Alpha|Guitar::DI" },
        { "::Interface", true, nullptr, "Beta|Interface" },
        { "Beta::", true, nullptr, "Alpha|Guitar::DI" },      // empty name: preferred driver's default
        { "", true, nullptr, "Alpha|Guitar::DI" },
        { "", false, "Beta", "Beta|Interface" },
        { "Nowhere::Mic", true, nullptr, "Alpha|" },
        { "mic", true, nullptr, "Alpha|" },                   // letter case matters
        { "Speakers", true, nullptr, "Alpha|" },              // an output is not an input
        { "Speakers", false, nullptr, "Alpha|Speakers" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (describe (resolveDevice (manager, c.id, c.forInput, c.preferred != nullptr ? type (c.preferred) : nullptr)),
                   c.expected) << c.id;
}

TEST_F (DeviceLookup, ADefaultIndexOutsideTheListGivesNoDevice)
{
    manager.fakeType (1).setDefaults (-1, 5);
    EXPECT_EQ (describe (resolveDevice (manager, "", true, type ("Beta"))), "Beta|");
    EXPECT_EQ (describe (resolveDevice (manager, "", false, type ("Beta"))), "Beta|");
}

TEST_F (DeviceLookup, OutputsAlwaysComeFromTheInputsDriver)
{
    const DeviceChoice alphaMic { type ("Alpha"), "Mic" };
    const DeviceChoice comboBox { type ("Combo"), "Box" };

    struct Case { DeviceChoice input; const char* outputId; const char* expected; };
    const Case cases[] = {
        { alphaMic, "Phones", "Alpha|Phones" },
        { alphaMic, "Alpha::Phones", "Alpha|Phones" },
        { alphaMic, "", "Alpha|Speakers" },
        { alphaMic, "Interface", "Alpha|Speakers" },       // found only on another driver: our default
        { alphaMic, "Beta::Interface", "Alpha|Speakers" },
        { alphaMic, "Nowhere", "Alpha|" },                  // found nowhere: nothing
        { comboBox, "Alpha::Speakers", "Combo|Box" },       // one device serves both directions
        { DeviceChoice {}, "Speakers", "null|" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (describe (resolveOutputFor (manager, c.outputId, c.input)), c.expected) << c.outputId;
}

TEST (DeviceLookupWithoutDrivers, FindsNothing)
{
    juce::ScopedJuceInitialiser_GUI juce;
    FakeDeviceManager manager ({});
    EXPECT_EQ (resolveDevice (manager, "Mic", true, nullptr).type, nullptr);
    EXPECT_EQ (resolveDevice (manager, "", true, nullptr).type, nullptr);
}
} // namespace
} // namespace quorvin
