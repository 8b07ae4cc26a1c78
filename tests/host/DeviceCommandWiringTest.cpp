#include "devices/DeviceCommands.h"
#include "support/TestHost.h"

#include <gtest/gtest.h>

namespace quorvin
{
namespace
{
// The device commands are tested alone in tests/devices; here, that the device an input-start
// opens feeds the engine: its start reaches the capture stream, whose rate and latency the
// answer reports, and its blocks reach the capture queue.
TEST (DeviceCommandWiring, TheDeviceAnInputStartOpensFeedsTheEnginesCapture)
{
    test::TestHost fixture;
    auto& host = *fixture.host;

    handleInputStart (host, "r", "s1", juce::JSON::parse (R"({"deviceId": "Fake::Interface"})"));
    const auto reply = fixture.events.single();

    ASSERT_EQ (reply["type"].toString(), "input-started");
    EXPECT_EQ (static_cast<double> (reply["sampleRate"]), 48000.0);
    EXPECT_DOUBLE_EQ (static_cast<double> (reply["inputLatencyMs"]), 64 * 1000.0 / 48000.0);
    EXPECT_DOUBLE_EQ (static_cast<double> (reply["outputLatencyMs"]), 128 * 1000.0 / 48000.0);

    juce::AudioBuffer<float> input (2, 256), output (4, 256);
    input.clear();
    ASSERT_TRUE (fixture.manager.fakeType (0).renderBlock (input, output));
    EXPECT_EQ (host.captureQueue().numQueued(), 256);
}
} // namespace
} // namespace quorvin
