/*
 * Builds an `AudioHost` without threads on one fake device, and feeds it generated tracks through
 * a temporary WAV file.
 */
#include "support/TestHost.h"

#include "support/Signals.h"

namespace quorvin::test
{
namespace
{
std::vector<std::unique_ptr<FakeDeviceType>> oneDevice (const FakeDeviceLayout& layout)
{
    std::vector<std::unique_ptr<FakeDeviceType>> types;
    types.push_back (std::make_unique<FakeDeviceType> ("Fake", false));
    // The shared name makes both sides one device with one layout.
    types.back()->addInput ("Interface", layout).addOutput ("Interface", layout);
    return types;
}
} // namespace

TestHost::TestHost (FakeDeviceLayout device)
    : manager (oneDevice (device))
{
    host = std::make_unique<AudioHost> (manager, AudioHost::Threads::none);
}

void TestHost::loadSine (double seconds, double frequency, double fileRate)
{
    // Half scale; each call replaces the previous track in the same file.
    writeStereoWav (trackFile.getFile(), makeSine (frequency, fileRate, static_cast<int> (seconds * fileRate), 0.5f), fileRate);
    host->load ("test", juce::URL (trackFile.getFile()).toString (false));
}

} // namespace quorvin::test
