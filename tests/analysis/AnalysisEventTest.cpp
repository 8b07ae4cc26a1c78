#include "analysis/AnalysisEvent.h"
#include "protocol/JsonWriter.h"

#include <gtest/gtest.h>

namespace quorvin
{
namespace
{
TEST (AnalysisEvent, CarriesPitchChordsAndTimingInOrder)
{
    AnalysisResult result;
    result.frequency = 110.0;
    result.confidence = 0.98;
    result.rms = 0.3;

    NoteResult matched;
    matched.stringIndex = 1;
    matched.fret = 0.5;
    matched.hit = true;
    matched.bandEnergy = 0.75;
    matched.presence = 0.5;
    matched.centsDiff = 2.5;
    matched.centsError = -2.5;

    NoteResult unmatched;
    unmatched.stringIndex = 9;

    ChordResult chord;
    chord.key = "A5";
    chord.score = 0.5;
    chord.hitStrings = 1;
    chord.noteCount = 2;
    chord.results = { matched, unmatched };
    result.chords = { chord };

    const auto line = toJsonLine (makeAnalysisEvent ("s1", 7, result, { 1000.5, 12.0, 0.75, 48000.0 }, { -20.5, -14.0, true }));

    EXPECT_EQ (line,
               R"({"sessionId":"s1","type":"input-analysis","id":7,)"
               R"("pitch":{"freq":110,"confidence":0.98,"underBuffered":false,"midi":45,"note":"A2"},)"
               R"("chords":[{"key":"A5","score":0.5,"hitStrings":1,"totalStrings":2,"isHit":false,"results":[)"
               R"({"s":1,"f":0.5,"hit":true,"bandEnergy":0.75,"presence":0.5,"centsDiff":2.5,"centsError":-2.5},)"
               R"({"s":9,"f":0,"hit":false,"bandEnergy":0,"presence":0,"centsDiff":null,"centsError":null}]}],)"
               R"("timing":{"capturedAtMs":1000.5,"inputLatencyMs":12,"analysisMs":0.75,"sampleRate":48000},)"
               R"("level":{"rmsDb":-20.5,"peakDb":-14,"clipped":true}})");
}

TEST (AnalysisEvent, NoPitchLeavesOutMidiAndNote)
{
    AnalysisResult silence;
    silence.underBuffered = true;

    const auto line = toJsonLine (makeAnalysisEvent ("s1", 1, silence, {}, {}));

    EXPECT_EQ (line,
               R"({"sessionId":"s1","type":"input-analysis","id":1,)"
               R"("pitch":{"freq":0,"confidence":0,"underBuffered":true},"chords":[],)"
               R"("timing":{"capturedAtMs":0,"inputLatencyMs":0,"analysisMs":0,"sampleRate":0},)"
               R"("level":{"rmsDb":-120,"peakDb":-120,"clipped":false}})");
}

TEST (AnalysisEvent, OnsetCarriesTrackTimeOrNull)
{
    TimedOnset placed;
    placed.capturedAtMs = 1500.25;
    placed.trackTime = 12.5;
    placed.strength = 0.5f;

    EXPECT_EQ (toJsonLine (makeOnsetEvent ("s1", placed)),
               R"({"sessionId":"s1","type":"input-onset","capturedAtMs":1500.25,"trackTime":12.5,"strength":0.5})");

    placed.trackTime.reset();
    EXPECT_EQ (toJsonLine (makeOnsetEvent ("s1", placed)),
               R"({"sessionId":"s1","type":"input-onset","capturedAtMs":1500.25,"trackTime":null,"strength":0.5})");
}
} // namespace
} // namespace quorvin
