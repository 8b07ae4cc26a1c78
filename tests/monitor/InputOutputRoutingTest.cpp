#include "monitor/InputOutputRouting.h"
#include "support/CaseNames.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

namespace quorvin
{
namespace
{
using Channel = std::optional<float>; // nullopt: the device hands a null pointer for this channel

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

struct InputCase
{
    const char* name;
    std::vector<Channel> channels;
    int channel;
    float gain;
    float expected;
};

class ReadInputSample : public testing::TestWithParam<InputCase> {};

TEST_P (ReadInputSample, PicksChannelAppliesGainAndLimits)
{
    const auto& c = GetParam();
    constexpr int frame = 2;
    std::vector<std::vector<float>> storage;
    std::vector<const float*> pointers;
    for (const auto& value : c.channels)
    {
        storage.emplace_back (4, -9.0f);
        storage.back()[frame] = value.value_or (0.0f);
        pointers.push_back (value ? storage.back().data() : nullptr);
    }

    const auto count = static_cast<int> (pointers.size());
    EXPECT_FLOAT_EQ (readInputSample (pointers.data(), count, frame, c.channel, c.gain), c.expected);

    // The callback reads each sample once for the raw level and the gained signal.
    const auto both = readInputSampleWithRaw (pointers.data(), count, frame, c.channel, c.gain);
    EXPECT_FLOAT_EQ (both.withGain, c.expected);
    EXPECT_FLOAT_EQ (both.raw, readInputSample (pointers.data(), count, frame, c.channel, 1.0f));
}

INSTANTIATE_TEST_SUITE_P (Cases, ReadInputSample, testing::Values (
    InputCase { "SelectedChannel", { 0.1f, 0.2f, 0.3f, 0.4f }, 2, 1.0f, 0.3f },
    InputCase { "ChannelOneOnMonoDeviceReadsChannelZero", { 0.3f }, 1, 1.0f, 0.3f },
    InputCase { "ChannelFiveOnFourChannelsReadsChannelZero", { 0.1f, 0.2f, 0.3f, 0.4f }, 5, 1.0f, 0.1f },
    InputCase { "NegativeChannelOtherThanMixReadsChannelZero", { 0.1f, 0.2f }, -2, 1.0f, 0.1f },
    InputCase { "NullSelectedChannelIsSilent", { 0.1f, std::nullopt }, 1, 1.0f, 0.0f },
    InputCase { "MonoMixAveragesPresentChannelsOnly", { 0.2f, 0.4f, std::nullopt }, -1, 1.0f, 0.3f },
    InputCase { "MonoMixOverNullChannelsIsSilent", { std::nullopt, std::nullopt }, -1, 1.0f, 0.0f },
    InputCase { "GainFourLimitsToPlusOne", { 0.3f }, 0, 4.0f, 1.0f },
    InputCase { "GainFourLimitsToMinusOne", { -0.3f }, 0, 4.0f, -1.0f },
    InputCase { "QuarterGain", { 0.8f }, 0, 0.25f, 0.2f },
    InputCase { "MonoMixGainAfterAveraging", { 0.5f, 0.3f }, -1, 2.0f, 0.8f },
    InputCase { "NotANumberReadsAsSilence", { nan }, 0, 1.0f, 0.0f },
    InputCase { "ZeroGainTimesInfinityReadsAsSilence", { infinity }, 0, 0.0f, 0.0f },
    InputCase { "InfinityIsLimited", { -infinity }, 0, 1.0f, -1.0f }),
    test::CaseName());

TEST (ReadInputSample, NoChannelsGiveSilenceWhateverTheGain)
{
    const float sample = 0.5f;
    const float* channels[] = { &sample };
    EXPECT_EQ (readInputSample (nullptr, 2, 0, 0, 4.0f), 0.0f);
    EXPECT_EQ (readInputSample (channels, 0, 0, -1, 4.0f), 0.0f);
    EXPECT_EQ (readInputSample (channels, -3, 0, 0, 4.0f), 0.0f);
    EXPECT_EQ (readInputSampleWithRaw (channels, 0, 0, -1, 4.0f).raw, 0.0f);
}

// Every row of the routing table, on devices with 1, 2 and 4 outputs and null channels.
struct RouteCase
{
    const char* name;
    std::vector<bool> presentOutputs;
    int outputChannel;
    Channel left, right, monitor;
    std::vector<Channel> expected; // nullopt: the channel must keep its old content
};

class RouteToOutputPair : public testing::TestWithParam<RouteCase> {};

TEST_P (RouteToOutputPair, WritesOnlyThePairWithFoldDownAndLimit)
{
    const auto& c = GetParam();
    constexpr int startSample = 2, numSamples = 3, length = 8;
    constexpr float untouched = 7.0f;

    const auto source = [] (Channel value) { return value ? std::vector<float> (numSamples, *value) : std::vector<float>(); };
    const auto left = source (c.left), right = source (c.right), monitor = source (c.monitor);
    const auto pointer = [] (const std::vector<float>& v) { return v.empty() ? nullptr : v.data(); };

    std::vector<std::vector<float>> outputs (c.presentOutputs.size(), std::vector<float> (length, untouched));
    std::vector<float*> pointers;
    for (size_t channel = 0; channel < outputs.size(); ++channel)
        pointers.push_back (c.presentOutputs[channel] ? outputs[channel].data() : nullptr);

    routeToOutputPair (pointer (left), pointer (right), pointer (monitor),
                       pointers.data(), static_cast<int> (pointers.size()), c.outputChannel, startSample, numSamples);

    for (size_t channel = 0; channel < outputs.size(); ++channel)
    {
        for (int i = 0; i < length; ++i)
        {
            const auto inRange = i >= startSample && i < startSample + numSamples;
            const auto expected = inRange && c.expected[channel] ? *c.expected[channel] : untouched;
            EXPECT_FLOAT_EQ (outputs[channel][static_cast<size_t> (i)], expected) << "channel " << channel << ", sample " << i;
        }
    }
}

const auto none = std::nullopt;

INSTANTIATE_TEST_SUITE_P (Cases, RouteToOutputPair, testing::Values (
    // No monitor: playback as it is, unlimited.
    RouteCase { "StereoPlayback", { true, true }, 0, 0.9f, 0.9f, none, { 0.9f, 0.9f } },
    RouteCase { "PlaybackIsNeverLimitedAlone", { true, true }, 0, 1.5f, -2.0f, none, { 1.5f, -2.0f } },
    RouteCase { "LastChannelGetsFoldDown", { true, true }, 1, 0.2f, -0.6f, none, { none, -0.2f } },
    RouteCase { "RightOnlyGetsRight", { false, true }, 0, 0.2f, -0.6f, none, { none, -0.6f } },
    RouteCase { "FourChannelsPairTwo", { true, true, true, true }, 2, 0.1f, 0.2f, none, { none, none, 0.1f, 0.2f } },
    RouteCase { "PairBeyondDeviceFallsBackToZero", { true, true, true, true }, 7, 0.1f, 0.2f, none, { 0.1f, 0.2f, none, none } },
    RouteCase { "NegativePairFallsBackToZero", { true, true, true }, -1, 0.1f, 0.2f, none, { 0.1f, 0.2f, none } },
    RouteCase { "MissingPlaybackIsSilence", { true, true }, 0, none, 0.4f, none, { 0.0f, 0.4f } },
    // With a monitor: every written sample limited to ±0.985.
    RouteCase { "StereoWithMonitorLimited", { true, true }, 0, 0.9f, 0.9f, 0.5f, { 0.985f, 0.985f } },
    RouteCase { "StereoWithMonitorBelowLimit", { true, true }, 0, 0.2f, -0.6f, 0.1f, { 0.3f, -0.5f } },
    RouteCase { "FoldDownWithMonitor", { true, true }, 1, 0.2f, -0.6f, 0.1f, { none, -0.1f } },
    RouteCase { "FoldDownLimitsTheAverageNotTheSums", { true }, 0, 0.9f, -0.9f, 0.5f, { 0.5f } },
    RouteCase { "RightOnlyWithMonitor", { false, true }, 0, 0.9f, 0.9f, 0.5f, { none, 0.985f } },
    RouteCase { "MonitorAloneOnBothChannels", { true, true }, 0, none, none, 0.3f, { 0.3f, 0.3f } },
    RouteCase { "MonitorAloneLimited", { true, true }, 0, none, none, -1.5f, { -0.985f, -0.985f } },
    // Neither destination present.
    RouteCase { "BothDestinationsNull", { false, false, true }, 0, 0.5f, 0.5f, 0.5f, { none, none, none } },
    RouteCase { "OnlyChannelNull", { false }, 0, 0.5f, 0.5f, none, { none } }),
    test::CaseName());

TEST (RouteToOutputPair, NothingIsWrittenWithoutOutputsOrSamples)
{
    std::vector<float> out (4, 7.0f);
    float* outputs[] = { out.data() };
    const float one[] = { 1.0f, 1.0f, 1.0f, 1.0f };

    routeToOutputPair (one, one, one, nullptr, 1, 0, 0, 4);
    routeToOutputPair (one, one, one, outputs, 0, 0, 0, 4);
    routeToOutputPair (one, one, one, outputs, 1, 0, 0, 0);
    routeToOutputPair (one, one, one, outputs, 1, 0, 0, -5);

    EXPECT_EQ (out, std::vector<float> (4, 7.0f));
}
} // namespace
} // namespace quorvin
