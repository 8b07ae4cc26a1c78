/*
 * Sends pitch and loop commands as JSON lines through the dispatcher, and checks the status
 * members in the event each one writes. The tables cover clamping, fallbacks and unusable values,
 * while the single tests cover member order and how long a loop lives. The last test also runs the
 * device callback by hand, because there the playing position matters and not just the answer.
 */
#include "protocol/CommandDispatcher.h"
#include "support/CaseNames.h"
#include "support/TestHost.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvin
{
namespace
{
/** The key change and the A-B loop as commands, on an engine whose status thread is stopped so
    that only the commands write events. */
class PracticeCommands : public testing::Test
{
protected:
    test::TestHost fixture;
    AudioHost& host = *fixture.host;

    /** Sends one command line and returns the only event it wrote (void when none or several). */
    juce::var send (const std::string& line)
    {
        // Events left by loading a track or by an earlier command would make the result ambiguous,
        // so they go first.
        fixture.events.clear();
        handleCommand (host, line);
        return fixture.events.single();
    }
};

TEST_F (PracticeCommands, StatusGainsPitchAndLoopEdgesAfterVolumeInThisOrder)
{
    fixture.loadSine (8.0);
    const auto answer = send (R"({"action":"loop","start":1,"end":2})");

    // A JUCE object keeps its properties in the order they were set, so the joined names show the
    // order in which the status was written.
    juce::StringArray names;
    for (const auto& property : answer.getDynamicObject()->getProperties())
        names.add (property.name.toString());

    EXPECT_EQ (names.joinIntoString (","),
               "sessionId,type,currentTime,duration,playing,rate,stretchLatency,volume,pitch,loopStart,loopEnd");
    EXPECT_EQ (answer["type"].toString(), "loopchange");
    EXPECT_EQ (static_cast<double> (answer["loopStart"]), 1.0);
    EXPECT_EQ (static_cast<double> (answer["loopEnd"]), 2.0);
    EXPECT_EQ (static_cast<double> (answer["pitch"]), 0.0);
}

struct PitchCase
{
    const char* name;
    const char* value; // JSON text of "value", or nothing
    double pitch;
};

class PitchValues : public PracticeCommands, public testing::WithParamInterface<PitchCase> {};

TEST_P (PitchValues, AreClampedWithAFallbackOfZeroAndKeptWithoutATrack)
{
    const auto& c = GetParam();
    // Starts from 7, so that a fallback to 0 cannot be mistaken for a pitch that was left alone.
    send (R"({"action":"pitch","value":7})");
    // A value of -4.5 gives {"action":"pitch","value":-4.5}; a null pointer leaves the member out
    // and gives {"action":"pitch"}.
    const auto line = std::string (R"({"action":"pitch")") + (c.value != nullptr ? std::string (R"(,"value":)") + c.value : "") + "}";
    const auto answer = send (line);

    EXPECT_EQ (answer["type"].toString(), "pitchchange");
    EXPECT_EQ (static_cast<double> (answer["pitch"]), c.pitch);
    // Without a loop the edges are still present, but void. Reading an absent property gives void
    // too, hence the separate check for the member.
    EXPECT_TRUE (answer.getDynamicObject()->hasProperty ("loopStart") && answer["loopStart"].isVoid());

    // A track loaded afterwards plays at that pitch.
    fixture.loadSine (1.0);
    // The volume command serves as a probe: its answer carries the whole status and it does not
    // ask for another pitch.
    EXPECT_EQ (static_cast<double> (send (R"({"action":"volume","value":1})")["pitch"]), c.pitch);
}

// The range is -12 to 12, so 30 becomes 12 and -13 becomes -12. Text that holds a number counts as
// that number. 1e999 is too large for a double and falls back to 0 instead of being clamped to 12.
INSTANTIATE_TEST_SUITE_P (Cases, PitchValues, testing::Values (
    PitchCase { "Fraction", "-4.5", -4.5 },
    PitchCase { "AboveTheRange", "30", 12.0 },
    PitchCase { "BelowTheRange", "-13", -12.0 },
    PitchCase { "NumericText", "\"3.25\"", 3.25 },
    PitchCase { "Text", "\"up\"", 0.0 },
    PitchCase { "Null", "null", 0.0 },
    PitchCase { "Missing", nullptr, 0.0 },
    PitchCase { "Infinite", "1e999", 0.0 }),
    test::CaseName());

struct LoopCase
{
    const char* name;
    const char* members; // JSON members after "action"
    double start;        // negative: no loop
    double end;
};

class LoopValues : public PracticeCommands, public testing::WithParamInterface<LoopCase> {};

TEST_P (LoopValues, AreClampedToTheTrackAndClearedWhenMissingOrTooShort)
{
    const auto& c = GetParam();
    fixture.loadSine (8.0);
    // Sets a valid loop first, so that the cases without a loop prove the old one is cleared and
    // not merely that none was set.
    send (R"({"action":"loop","start":3,"end":4})");
    const auto answer = send (std::string (R"({"action":"loop")") + c.members + "}");

    EXPECT_EQ (answer["type"].toString(), "loopchange");
    ASSERT_TRUE (answer.getDynamicObject()->hasProperty ("loopStart"));

    // When no loop is expected, the case's end value is a filler and is not compared.
    if (c.start < 0.0)
    {
        EXPECT_TRUE (answer["loopStart"].isVoid()) << juce::JSON::toString (answer, true);
        EXPECT_TRUE (answer["loopEnd"].isVoid());
    }
    else
    {
        EXPECT_NEAR (static_cast<double> (answer["loopStart"]), c.start, 1.0e-9);
        EXPECT_NEAR (static_cast<double> (answer["loopEnd"]), c.end, 1.0e-9);
    }
}

INSTANTIATE_TEST_SUITE_P (Cases, LoopValues, testing::Values (
    LoopCase { "Inside", R"(,"start":1.25,"end":2.5)", 1.25, 2.5 },
    LoopCase { "EndBeyondTheTrack", R"(,"start":6,"end":60)", 6.0, 8.0 },
    LoopCase { "NegativeStart", R"(,"start":-1,"end":0.5)", 0.0, 0.5 },
    LoopCase { "ExactlyTheShortest", R"(,"start":1,"end":1.05)", 1.0, 1.05 },
    LoopCase { "ShorterThanTheShortest", R"(,"start":1,"end":1.04)", -1.0, 0.0 },
    LoopCase { "StartAfterEnd", R"(,"start":5,"end":2)", -1.0, 0.0 },
    LoopCase { "BothBeyondTheTrack", R"(,"start":9,"end":12)", -1.0, 0.0 },
    LoopCase { "EndMissing", R"(,"start":1)", -1.0, 0.0 },
    LoopCase { "StartText", R"(,"start":"1","end":2)", -1.0, 0.0 },
    LoopCase { "EndNull", R"(,"start":1,"end":null)", -1.0, 0.0 },
    LoopCase { "EndInfinite", R"(,"start":1,"end":1e999)", -1.0, 0.0 },
    LoopCase { "NoEdges", "", -1.0, 0.0 }),
    test::CaseName());

TEST_F (PracticeCommands, ALoopNeedsATrackOutlivesStopAndSeekAndEndsWithTheNextLoad)
{
    EXPECT_TRUE (send (R"({"action":"loop","start":1,"end":2})").isVoid()) << "no track: no answer";

    fixture.loadSine (8.0);
    send (R"({"action":"loop","start":1,"end":2})");

    const auto stopped = send (R"({"action":"stop"})");
    EXPECT_EQ (static_cast<double> (stopped["currentTime"]), 0.0);
    EXPECT_EQ (static_cast<double> (stopped["loopStart"]), 1.0);

    // Seeks go anywhere, the loop stays, and the position reads back as the seek's.
    for (const auto target : { 1.5, 6.0, 0.25 })
    {
        // The targets lie inside, after and before the loop. All three are exact in binary and in
        // the six decimals of std::to_string, so the positions can be compared for equality.
        const auto seeked = send (R"({"action":"seek","value":)" + std::to_string (target) + "}");
        EXPECT_EQ (static_cast<double> (seeked["currentTime"]), target);
        EXPECT_EQ (static_cast<double> (seeked["loopEnd"]), 2.0);
        EXPECT_EQ (static_cast<double> (seeked["duration"]), 8.0);
    }

    // Pause answers with the whole status without naming any loop edges, so void edges here come
    // from the load alone.
    fixture.loadSine (3.0);
    const auto status = send (R"({"action":"pause"})");
    EXPECT_TRUE (status["loopStart"].isVoid());
    EXPECT_TRUE (status["loopEnd"].isVoid());
}
// Audio beyond a new loop end may already be buffered when the command arrives. The loop must hold
// for what is heard, not just for what is read from then on.
TEST_F (PracticeCommands, ALoopSetAroundTheHeardPositionHoldsThoughTheReadAheadHadPassedItsEnd)
{
    fixture.loadSine (8.0);
    send (R"({"action":"seek","value":1})");
    send (R"({"action":"play"})");

    // Blocks of the device, a little faster than real time, with the read-ahead keeping up.
    std::vector<float> left (256), right (256), spare (256);
    // Channels three and four share one buffer, which is harmless because the test looks at the
    // position and not at the samples.
    float* outputs[] = { left.data(), right.data(), spare.data(), spare.data() };
    // The block count is rounded down: 0.25 s gives 46 blocks, about 0.245 s of audio. A block
    // lasts about 5.3 ms, and the 2 ms sleep gives the read-ahead time to refill.
    const auto playFor = [&] (double seconds)
    {
        for (int block = 0; block < static_cast<int> (seconds * 48000.0 / 256); ++block)
        {
            host.audioDeviceIOCallbackWithContext (nullptr, 0, outputs, 4, 256, {});
            juce::Thread::sleep (2);
        }
    };

    // The read-ahead fills well past 1.2 s (it holds about 0.7 s) while 1.0 s plays.
    juce::Thread::sleep (200);
    // The test has run no callback since the seek, so the heard position is still 1.0 s however
    // far the reading has gone.
    EXPECT_NEAR (static_cast<double> (send (R"({"action":"loop","start":0.9,"end":1.2})")["currentTime"]), 1.0, 0.01);

    // The four rounds play about 0.98 s from 1.0 s, enough to pass the end of the 0.3 s loop three
    // times. Without the loop the first check would already read about 1.245 s.
    for (int check = 0; check < 4; ++check)
    {
        playFor (0.25);
        const auto position = host.trackPlayer().status().currentTime;
        EXPECT_GE (position, 0.9);
        EXPECT_LT (position, 1.2);
    }
}
} // namespace
} // namespace quorvin
