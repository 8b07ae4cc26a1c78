/*
 * Runs the input session commands from start to stop against a fake device manager and checks the
 * reply, the device set-up and the session state after each. start() and stop() send one command
 * and return its single event; the outcome is then read from the manager, the capture queue and
 * the analysis worker that the context holds. The fake types decide what fails: scanFails empties
 * a scan, and openResult gets the input and output channel counts of an open and returns an error
 * text, or an empty string to let it succeed. Both hooks stay in place until replaced, so tests
 * that go on afterwards reset them.
 */
#include "devices/DeviceCommands.h"
#include "devices/DeviceSetup.h"
#include "devices/SessionOptions.h"
#include "support/EventCapture.h"
#include "support/FakeAudioDevices.h"
#include "support/FakeDeviceCommandContext.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>

namespace quorvin
{
namespace
{
using test::EventCapture;
using test::FakeDeviceManager;
using test::FakeDeviceLayout;
using test::FakeDeviceType;

// Names count from 1, so inputs (2) gives "in 1" and "in 2". The output list stays empty, and a
// count of 0 gives a layout without channels.
FakeDeviceLayout inputs (int count)
{
    FakeDeviceLayout layout;
    for (int i = 0; i < count; ++i)
        layout.inputChannels.add ("in " + juce::String (i + 1));
    return layout;
}

const FakeDeviceLayout stereoOut { {}, { "L", "R" } };

// Alpha is the type in use when a test begins, and Beta is there to be switched to. Both keep
// inputs and outputs as separate devices.
std::vector<std::unique_ptr<FakeDeviceType>> drivers()
{
    std::vector<std::unique_ptr<FakeDeviceType>> types;
    types.push_back (std::make_unique<FakeDeviceType> ("Alpha", true));
    // The inputs have 8, 2 and 1 channels so that the order of the channel counts tried on opening
    // differs from device to device.
    types.back()->addInput ("Octo", inputs (8)).addInput ("Stereo", inputs (2)).addInput ("Mono", inputs (1))
        .addOutput ("Speakers", stereoOut).addOutput ("Quad", { {}, { "1", "2", "3", "4" } }).setDefaults (0, 0);
    types.push_back (std::make_unique<FakeDeviceType> ("Beta", true));
    types.back()->addInput ("Bass", inputs (2)).addOutput ("Monitors", stereoOut).setDefaults (0, 0);
    return types;
}

// Text that does not parse gives a void var and no error, so a typing mistake in a test's options
// looks like a request without members.
juce::var json (const char* text)
{
    return juce::JSON::parse (juce::String (text));
}

// The context refers to the manager and is declared after it, so it is destroyed first. JUCE is
// initialised before both and outlives them.
class InputSession : public testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI juce;
    FakeDeviceManager manager { drivers() };
    std::unique_ptr<test::FakeDeviceCommandContext> context;
    EventCapture capture;

    void SetUp() override { context = std::make_unique<test::FakeDeviceCommandContext> (manager); }

    // A test that starts twice passes its own session ids to tell the records apart; the others
    // share "s1", which stop() then has to be given.
    juce::var start (const char* options, const char* session = "s1")
    {
        capture.clear();
        handleInputStart (*context, "r", session, json (options));
        return capture.single();
    }

    juce::var stop (const char* session)
    {
        capture.clear();
        handleInputStop (*context, "r", session);
        return capture.single();
    }
};

TEST_F (InputSession, StartsOnTheChosenInputAndReportsWhatWasOpened)
{
    // Read before the start, because a successful start has to move the generation on.
    const auto generation = context->captureQueue().generation();
    const auto reply = start (R"({"deviceId": "Alpha::Stereo", "outputDeviceId": "Quad", "outputChannel": 2,
                                  "tonePreset": "direct", "pitchContext": {"instrument": "bass"}})");

    // The comparison covers order as well as names, since a DynamicObject keeps its properties in
    // the order they were set. A key that is added, dropped or moved in the reply fails here.
    const juce::StringArray keys { "requestId", "type", "sessionId", "deviceId", "deviceName", "deviceType", "sampleRate",
                                   "inputLatencyMs", "outputLatencyMs", "bufferSize", "sharedInputsAndOutputs",
                                   "outputDeviceId", "outputDeviceName", "inputChannels", "outputChannels" };
    juce::StringArray actual;
    for (const auto& property : reply.getDynamicObject()->getProperties())
        actual.add (property.name.toString());
    EXPECT_EQ (actual, keys);

    EXPECT_EQ (reply["deviceId"].toString(), "Alpha::Stereo");
    // The request named the output without its type, and the reply adds the prefix.
    EXPECT_EQ (reply["outputDeviceId"].toString(), "Alpha::Quad");
    EXPECT_EQ (static_cast<int> (reply["bufferSize"]), 256);
    EXPECT_EQ (reply["inputChannels"].size(), 2);
    EXPECT_EQ (reply["outputChannels"].size(), 4);

    EXPECT_TRUE (context->captureQueue().isCapturing());
    EXPECT_EQ (context->analysisWorker().session().sessionId, "s1");
    EXPECT_TRUE (context->analysisWorker().session().pitchContext.isBass);
    EXPECT_EQ (context->inputSettings().outputChannel.load(), 2);
    EXPECT_GT (context->captureQueue().generation(), generation);
    // Choosing output channel 2 does not narrow the open: the four channels of Quad are active.
    EXPECT_EQ (manager.getCurrentAudioDevice()->getActiveOutputChannels().countNumberOfSetBits(), 4);
}

TEST_F (InputSession, ASecondStartReplacesTheSessionResetsItsContextAndEmptiesItsJobs)
{
    // Bass and five strings are both unlike the defaults, so anything carried over into the second
    // session would show.
    ASSERT_EQ (start (R"({"deviceId": "Stereo", "pitchContext": {"instrument": "bass", "stringCount": 5}})", "first")["type"].toString(),
               "input-started");
    // A chord job is added under the first session's id, and its presence is asserted, so that the
    // empty list after the second start proves a removal.
    handleInputConfigure (*context, "first", json (R"({"chordJobs": [{"key": "A", "notes": [{"s": 1}]}]})"));
    ASSERT_EQ (context->analysisWorker().session().chordJobs.size(), 1u);

    const auto reply = start (R"({"deviceId": "Stereo", "pitchContext": {"capo": 2}})", "second");

    EXPECT_EQ (reply["sessionId"].toString(), "second");
    EXPECT_EQ (context->analysisWorker().session().sessionId, "second");
    EXPECT_FALSE (context->analysisWorker().session().pitchContext.isBass);
    // The second request sets only the capo. The string count must be back at 6, not at the 5 of
    // the first session.
    EXPECT_EQ (context->analysisWorker().session().pitchContext.stringCount, 6);
    EXPECT_EQ (context->analysisWorker().session().pitchContext.capo, 2);
    EXPECT_TRUE (context->analysisWorker().session().chordJobs.empty());
    EXPECT_TRUE (context->captureQueue().isCapturing());
}

TEST_F (InputSession, AnOutputTheTypeDoesNotListKeepsTheSetUpsOutput)
{
    // Quad is opened first because it is not the default output. Its name in the set-up at the end
    // can then come only from being kept, not from a fallback to Speakers.
    ASSERT_EQ (start (R"({"deviceId": "Stereo", "outputDeviceId": "Quad"})")["type"].toString(), "input-started");

    const auto reply = start (R"({"deviceId": "Mono", "outputDeviceId": "Alpha::Nowhere"})");

    EXPECT_EQ (reply["type"].toString(), "input-started");
    // The reply leaves the output blank because the requested one was not found, even though the
    // set-up still plays through Quad.
    EXPECT_EQ (reply["outputDeviceId"].toString(), "");
    EXPECT_EQ (reply["outputDeviceName"].toString(), "");
    EXPECT_EQ (manager.getAudioDeviceSetup().inputDeviceName, "Mono");
    EXPECT_EQ (manager.getAudioDeviceSetup().outputDeviceName, "Quad");
}

TEST_F (InputSession, AnInputOfAnotherTypeSwitchesTheDeviceManagerToIt)
{
    const auto reply = start (R"({"deviceId": "Beta::Bass", "outputDeviceId": "Beta::Monitors"})");

    EXPECT_EQ (reply["type"].toString(), "input-started");
    EXPECT_EQ (reply["deviceId"].toString(), "Beta::Bass");
    EXPECT_EQ (reply["deviceType"].toString(), "Beta");
    EXPECT_EQ (reply["outputDeviceId"].toString(), "Beta::Monitors");
    // The manager itself must have changed type, as a reply naming Beta would not prove that its
    // device is the one running.
    EXPECT_EQ (manager.getCurrentDeviceTypeObject()->getTypeName(), "Beta");
    EXPECT_EQ (manager.getAudioDeviceSetup().inputDeviceName, "Bass");
    ASSERT_NE (manager.getCurrentAudioDevice(), nullptr);
    EXPECT_TRUE (manager.getCurrentAudioDevice()->isPlaying());
    EXPECT_TRUE (context->captureQueue().isCapturing());
}

// The device's own channel count leads, followed by whichever of 2 and 1 was not tried yet. Octo
// gives 8, 2, 1, while Mono starts at its own 1 and then goes up to 2.
TEST_F (InputSession, TriesTheDevicesChannelCountsWidestFirst)
{
    struct Case { const char* deviceId; std::vector<int> attempts; };
    const Case cases[] = {
        { R"({"deviceId": "Octo"})", { 8, 2, 1 } },
        { R"({"deviceId": "Stereo"})", { 2, 1 } },
        { R"({"deviceId": "Mono"})", { 1, 2 } },
    };

    for (const auto& c : cases)
    {
        std::vector<int> attempts;
        // Refusing each open makes the start run through its whole list, and the count in the text
        // tells which attempt a message came from.
        manager.fakeType (0).openResult = [&attempts] (int in, int)
        {
            attempts.push_back (in);
            return juce::String ("Refused " + juce::String (in) + ".");
        };

        const auto reply = start (c.deviceId);
        // The hook refers to this round's attempts, which end with the round, so it must be gone
        // before then.
        manager.fakeType (0).openResult = nullptr;

        // The first attempt is the session's; the one after the list restores the old set-up.
        ASSERT_GE (attempts.size(), c.attempts.size()) << c.deviceId;
        // Only the front of the record is compared, because the opens that restore the old set-up
        // are recorded behind it.
        EXPECT_EQ (std::vector<int> (attempts.begin(), attempts.begin() + static_cast<long> (c.attempts.size())), c.attempts) << c.deviceId;
        // The reply carries the error of the last channel count tried, not of the first or of the
        // restore: "Refused 1." for Octo and "Refused 2." for Mono.
        EXPECT_EQ (reply["message"].toString(), "Refused " + juce::String (c.attempts.back()) + ".");
    }
}

TEST_F (InputSession, AFailedStartRestoresTheDriverAndSetUpAndKeepsTheSessionRecord)
{
    ASSERT_EQ (start (R"({"deviceId": "Stereo"})", "first")["type"].toString(), "input-started");
    // Taken while the first session runs, so the restored set-up must include its input, Stereo,
    // and not just the output.
    const auto setupBefore = manager.getAudioDeviceSetup();

    // Only Beta refuses. Alpha can still be opened, so the way back succeeds.
    manager.fakeType (1).openResult = [] (int, int) { return juce::String ("Bass interface is busy."); };
    const auto reply = start (R"({"deviceId": "Beta::Bass"})", "second");

    EXPECT_EQ (reply["type"].toString(), "request-error");
    EXPECT_EQ (reply["message"].toString(), "Bass interface is busy.");
    EXPECT_EQ (manager.getCurrentDeviceTypeObject()->getTypeName(), "Alpha");
    EXPECT_EQ (manager.getAudioDeviceSetup().inputDeviceName, setupBefore.inputDeviceName);
    EXPECT_EQ (manager.getAudioDeviceSetup().outputDeviceName, setupBefore.outputDeviceName);
    // The old device is open again, but capture stays off: a failed start does not resume the
    // session it interrupted.
    EXPECT_FALSE (context->captureQueue().isCapturing());
    EXPECT_EQ (context->analysisWorker().session().sessionId, "first"); // interrupted, not replaced
}

TEST_F (InputSession, AStartRidesOutAnAudioServerThatCannotBeReachedForAMoment)
{
    // What a JACK server under heavy load now and then does to the engine's device changes.
    struct Fault
    {
        const char* what;
        int failingScan;   // the scan (counted from the start's first) that lists nothing
        int refusedOpens;  // the first opens that cannot reach the server
    };
    // The first two rows lose one scan each, and the scans after it answer. In the last row
    // failingScan is 0, which matches no scan because the count is raised to 1 before it is
    // compared.
    const Fault faults[] = {
        { "the scan that looks the input up lists nothing", 1, 0 },
        { "the scan that picks the output lists nothing", 2, 0 },
        { "the first three opens cannot reach the server", 0, 3 },
    };

    for (const auto& fault : faults)
    {
        SCOPED_TRACE (fault.what);
        auto& type = manager.fakeType (0);
        type.scanFails = [scan = 0, failing = fault.failingScan] () mutable { return ++scan == failing; };
        // With refusedOpens at 3 the opens see 3, 2 and 1 and fail, and the fourth sees 0 and
        // succeeds. With 0 the first open already succeeds. The error text stands for an
        // unreachable server, the kind of failure that is tried again.
        type.openResult = [refusals = fault.refusedOpens] (int, int) mutable
        {
            return refusals-- > 0 ? juce::String ("No JACK client running") : juce::String();
        };

        EXPECT_EQ (start (R"({"deviceId": "Alpha::Stereo"})")["type"].toString(), "input-started");
        EXPECT_EQ (manager.getAudioDeviceSetup().inputDeviceName, "Stereo");
        ASSERT_NE (manager.getCurrentAudioDevice(), nullptr);
        EXPECT_TRUE (manager.getCurrentAudioDevice()->isPlaying());
        EXPECT_TRUE (context->captureQueue().isCapturing());

        // The hooks are removed before the stop, and the stop ends the session, so the next fault
        // meets a device without an input, as the first one did.
        type.scanFails = nullptr;
        type.openResult = nullptr;
        ASSERT_EQ (stop ("s1")["type"].toString(), "input-stopped");
    }
}

TEST_F (InputSession, AFailedStartReopensThePreviousDeviceEvenWhenTheFirstReopenIsRefused)
{
    // Opens with inputs belong to the start and are refused for good. The previous set-up has no
    // input, so its reopening arrives with in at 0: the first time reopenFailures is 1 and the
    // open fails, the second time it is 0 and the open succeeds.
    manager.fakeType (0).openResult = [reopenFailures = 1] (int in, int) mutable
    {
        if (in > 0)
            return juce::String ("Stereo is in use.");
        return reopenFailures-- > 0 ? juce::String ("No JACK client running") : juce::String();
    };

    const auto reply = start (R"({"deviceId": "Stereo"})");

    // The user is told why the start failed. The passing trouble during the restore must not
    // replace that message.
    EXPECT_EQ (reply["message"].toString(), "Stereo is in use.");
    EXPECT_EQ (manager.getAudioDeviceSetup().outputDeviceName, "Speakers");
    ASSERT_NE (manager.getCurrentAudioDevice(), nullptr);
    EXPECT_TRUE (manager.getCurrentAudioDevice()->isPlaying());
    // A restore that succeeds on a later attempt does not count as losing the device.
    EXPECT_FALSE (context->deviceLost());

    manager.fakeType (0).openResult = nullptr;
    EXPECT_EQ (start (R"({"deviceId": "Stereo"})")["type"].toString(), "input-started");
}

// A reached device that refuses what was asked of it is answered at once: only an unreachable
// device is worth the pause before another attempt.
TEST_F (InputSession, RefusalsFromAReachedDeviceAreAnsweredAtOnce)
{
    // One command with the refusal it meets. openResult gets the channel counts of the open, and
    // inSession tells whether the command needs a running session.
    struct Case
    {
        const char* what;
        bool inSession;
        std::function<juce::String (int in, int out)> openResult;
        std::function<void()> command;
    };
    const auto refused = juce::String ("Refused.");
    // The counts pick out which open fails. With in above 0 the start fails but its restore
    // passes; out at 4 is Quad, while returning to Speakers has 2; in at 0 is the reopening
    // without input that a stop performs. None of the texts reports an unreachable server.
    const Case cases[] = {
        { "every channel count refused", false, [=] (int in, int) { return in > 0 ? refused : juce::String(); },
          [this] { start (R"({"deviceId": "Stereo"})"); } },
        { "the restore refused as well", false, [=] (int, int) { return refused; },
          [this] { start (R"({"deviceId": "Stereo"})"); } },
        { "another output refused", false, [=] (int, int out) { return out == 4 ? refused : juce::String(); },
          [this] { handleOutputDevice (*context, "r", json (R"({"deviceId": "Quad"})")); } },
        { "the close refused", true, [=] (int in, int) { return in == 0 ? refused : juce::String(); },
          [this] { stop ("s1"); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The hook of the previous case is still set and would refuse this start. The start also
        // has to open the device anew after the case whose restore was refused.
        manager.fakeType (0).openResult = nullptr;
        ASSERT_EQ (start (R"({"deviceId": "Mono"})")["type"].toString(), "input-started");
        if (! c.inSession)
        {
            ASSERT_EQ (stop ("s1")["type"].toString(), "input-stopped");
        }

        manager.fakeType (0).openResult = c.openResult;
        // Standard error is diverted because a refused close is reported there. The old buffer
        // goes back before this stream ends, or later output would be written to a destroyed one.
        std::stringstream errors;
        auto* previous = std::cerr.rdbuf (errors.rdbuf());
        const auto started = std::chrono::steady_clock::now();
        c.command();
        const auto elapsed = std::chrono::steady_clock::now() - started;
        std::cerr.rdbuf (previous);

        // A single retry pause would already exceed half its own length, so the bound catches one
        // while leaving time for a slow machine.
        EXPECT_LT (elapsed, std::chrono::milliseconds (deviceRetryPauseMs / 2));
    }
}

TEST_F (InputSession, UnknownInputsAreRefusedBeforeTheDeviceIsTouched)
{
    // Capture is switched on by hand, without a session, so that finding it off at the end shows
    // that the refused starts turned it off.
    context->captureQueue().setCapturing (true);
    const auto opens = manager.fakeType (0).opens;
    EXPECT_EQ (start (R"({"deviceId": "Alpha::Nobody"})")["message"].toString(), "The selected audio input is unavailable.");
    // The type prefix is matched with its case: "alpha" does not find Alpha, though Stereo exists
    // there.
    EXPECT_EQ (start (R"({"deviceId": "alpha::Stereo"})")["message"].toString(), "The selected audio input is unavailable.");
    EXPECT_EQ (manager.fakeType (0).opens, opens);
    EXPECT_FALSE (context->captureQueue().isCapturing());
}

TEST_F (InputSession, StopNeedsTheSessionIdAndClosesOnlyTheInput)
{
    ASSERT_EQ (start (R"({"deviceId": "Stereo", "tonePreset": "guitar-lead"})")["type"].toString(), "input-started");

    EXPECT_EQ (stop ("other")["message"].toString(), "The input session is no longer active.");
    EXPECT_TRUE (context->captureQueue().isCapturing());

    // Read after the refused stop and just before the real one, so the increase belongs to the
    // stop that ended the session.
    const auto generation = context->captureQueue().generation();
    const auto stopped = stop ("s1");
    EXPECT_EQ (stopped["type"].toString(), "input-stopped");
    EXPECT_EQ (stopped.getDynamicObject()->getProperties().size(), 2);
    EXPECT_FALSE (context->captureQueue().isCapturing());
    EXPECT_EQ (context->analysisWorker().session().sessionId, "");
    EXPECT_EQ (context->inputSettings().tonePreset, "guitar-lead"); // kept for the next session
    EXPECT_GT (context->captureQueue().generation(), generation);
    // Closing the input means reopening without one: the input name is emptied, and the output
    // stays and keeps its device.
    EXPECT_EQ (manager.getAudioDeviceSetup().inputDeviceName, "");
    EXPECT_EQ (manager.getAudioDeviceSetup().outputDeviceName, "Speakers");
    ASSERT_NE (manager.getCurrentAudioDevice(), nullptr);

    // With no session, the empty id matches and the stop runs again.
    EXPECT_EQ (stop ("")["type"].toString(), "input-stopped");
}

TEST_F (InputSession, AFailedCloseIsReportedOnStandardErrorOnly)
{
    ASSERT_EQ (start (R"({"deviceId": "Stereo"})")["type"].toString(), "input-started");
    // Stopping reopens the device with no input channels, and just that open is refused. Going
    // back to the set-up with Stereo has inputs and passes.
    manager.fakeType (0).openResult = [] (int in, int) { return in == 0 ? juce::String ("Cannot reopen.") : juce::String(); };

    std::stringstream errors;
    auto* previous = std::cerr.rdbuf (errors.rdbuf());
    const auto stopped = stop ("s1");
    // Put back before the checks, since a failed ASSERT leaves the test at once and would leave
    // standard error pointing at the local stream.
    std::cerr.rdbuf (previous);

    EXPECT_EQ (stopped["type"].toString(), "input-stopped");
    EXPECT_EQ (errors.str(), "Desktop audio could not close the input device cleanly: Cannot reopen.\n");
    ASSERT_NE (manager.getCurrentAudioDevice(), nullptr) << "the previous set-up plays on";
    EXPECT_TRUE (manager.getCurrentAudioDevice()->isPlaying());
}

TEST_F (InputSession, WithoutAnyDriverTheDeviceCommandsSayThereIsNoDeviceType)
{
    // The manager never reports no driver while it has one, so take them all away.
    manager.closeAudioDevice();
    // The array owns the types, so clear() deletes them, and fakeType() must not be used after
    // this. The device is closed first so that it does not outlive its type.
    const_cast<juce::OwnedArray<juce::AudioIODeviceType>&> (manager.getAvailableDeviceTypes()).clear();

    EXPECT_EQ (start ("{}")["message"].toString(), "Desktop audio could not find an audio device type.");

    // The fixture has no helper for the output command, so the capture is cleared here by hand;
    // otherwise the event of the start would still be in it.
    capture.clear();
    handleOutputDevice (*context, "r", json ("{}"));
    EXPECT_EQ (capture.single()["message"].toString(), "Desktop audio could not find an audio device type.");
}
} // namespace
} // namespace quorvin
