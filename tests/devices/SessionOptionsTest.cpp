/*
 * Feeds loosely typed JSON to the option parsers and checks the structs and settings that come
 * out, above all for wrong types, values out of range and missing members. The parsing tests turn
 * text into a var with json(), hand it to one parser and compare the returned fields. The fixture
 * tests apply options to a context built on fake devices and read the stored settings back. There
 * the context lives for a whole test, so later expectations include what earlier calls left
 * behind.
 */
#include "devices/SessionOptions.h"
#include "support/FakeAudioDevices.h"
#include "support/FakeDeviceCommandContext.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace quorvin
{
namespace
{
juce::var json (const char* text)
{
    // JUCE's one-argument parse returns a void var for malformed text instead of reporting an
    // error, so a typo in a test's JSON behaves like missing input.
    return juce::JSON::parse (juce::String (text));
}

TEST (PitchContextParsing, DefaultsClampsAndTuningLength)
{
    struct Case { const char* json; bool isBass; int strings; std::vector<int> tuning; int capo; double cents; };
    // String counts end between 1 and 8 and lose their fraction: 7.9 gives 7, and 1e10, too large
    // for an int, still gives 8. The instrument is matched with its case, so "Bass" is no bass. A
    // capo has a lower bound of 0, while 30 passes unchanged. The texts "nan" and "inf" give the
    // default, not a number.
    const Case cases[] = {
        { "{}", false, 6, { 0, 0, 0, 0, 0, 0 }, 0, 0.0 },
        { "null", false, 6, { 0, 0, 0, 0, 0, 0 }, 0, 0.0 },
        { R"({"instrument": "bass", "stringCount": 4})", true, 4, { 0, 0, 0, 0 }, 0, 0.0 },
        { R"({"instrument": "Bass"})", false, 6, { 0, 0, 0, 0, 0, 0 }, 0, 0.0 },
        { R"({"stringCount": 0})", false, 1, { 0 }, 0, 0.0 },
        { R"({"stringCount": -3})", false, 1, { 0 }, 0, 0.0 },
        { R"({"stringCount": 12})", false, 8, { 0, 0, 0, 0, 0, 0, 0, 0 }, 0, 0.0 },
        { R"({"stringCount": 1e10})", false, 8, { 0, 0, 0, 0, 0, 0, 0, 0 }, 0, 0.0 },
        { R"({"stringCount": "nan"})", false, 6, { 0, 0, 0, 0, 0, 0 }, 0, 0.0 },
        { R"({"stringCount": 7.9})", false, 7, { 0, 0, 0, 0, 0, 0, 0 }, 0, 0.0 },
        { R"({"tuning": [2, 0, 0]})", false, 6, { 2, 0, 0, 0, 0, 0 }, 0, 0.0 },
        { R"({"tuning": [-2, 1, 2, 3, 4, 5, 6, 7, 8]})", false, 6, { -2, 1, 2, 3, 4, 5 }, 0, 0.0 },
        { R"({"tuning": ["3", true, null, {}, 1.9]})", false, 6, { 3, 1, 0, 0, 1, 0 }, 0, 0.0 },
        { R"({"capo": -2, "centOffset": -15.5})", false, 6, { 0, 0, 0, 0, 0, 0 }, 0, -15.5 },
        { R"({"capo": 30, "centOffset": "inf"})", false, 6, { 0, 0, 0, 0, 0, 0 }, 30, 0.0 },
    };

    for (const auto& c : cases)
    {
        const auto context = parsePitchContext (json (c.json));
        EXPECT_EQ (context.isBass, c.isBass) << c.json;
        EXPECT_EQ (context.stringCount, c.strings) << c.json;
        // Vector equality compares lengths too, so this is the check that the tuning has one entry
        // per string: [2, 0, 0] is padded with zeros to six, and nine entries are cut to the first
        // six.
        EXPECT_EQ (context.tuning, c.tuning) << c.json;
        EXPECT_EQ (context.capo, c.capo) << c.json;
        EXPECT_EQ (context.centOffset, c.cents) << c.json;
    }
}

TEST (ChordJobParsing, KeepsAtMostEightJobsOfEightNotesAndDropsEmptyOnes)
{
    juce::String many ("[");
    // Builds ten valid jobs, J0 to J9, two more than are kept; the comma goes before each job but
    // the first.
    for (int i = 0; i < 10; ++i)
        many << (i > 0 ? "," : "") << R"({"key": "J)" << i << R"(", "notes": [{"s": 1}]})";
    many << "]";

    const auto jobs = parseChordJobs (json (many.toRawUTF8()));
    // Fatal on a mismatch, because front() and back() below are undefined on an empty vector.
    ASSERT_EQ (jobs.size(), 8u);
    EXPECT_EQ (jobs.front().key, "J0");
    EXPECT_EQ (jobs.back().key, "J7");

    // Five of the seven elements are dropped: the bare number, the job with an empty key, the two
    // without notes and the one wrapped in an array. A numeric key is kept as its text, so 7
    // becomes "7".
    const auto mixed = parseChordJobs (json (R"([
        3, {"key": "", "notes": [{"s": 1}]}, {"key": "no notes"}, {"key": "empty", "notes": []},
        {"key": "twelve", "notes": [{"s": 0}, 5, {"s": 2}, [{"s": 3}], null, {"s": 5}, {"s": 6}, {"s": 7}, {"s": 8}, {"s": 9}, {"s": 10}, {"s": 11}]},
        [{"key": "array", "notes": [{}]}],
        {"key": 7, "notes": [{}]}
    ])"));
    ASSERT_EQ (mixed.size(), 2u);
    EXPECT_EQ (mixed[0].key, "twelve");
    // Eight elements looked at, three of them not objects (a number, an array, null).
    ASSERT_EQ (mixed[0].notes.size(), 5u);
    // The notes kept have strings 0, 2, 5, 6 and 7. If the limit counted only objects, 8, 9 and 10
    // would follow and the last note would be on string 10.
    EXPECT_EQ (mixed[0].notes[2].stringIndex, 5);
    EXPECT_EQ (mixed[0].notes.back().stringIndex, 7);
    EXPECT_EQ (mixed[1].key, "7");

    EXPECT_TRUE (parseChordJobs (json ("{}")).empty());
}

TEST (ChordJobParsing, NoteFieldsAndDefaults)
{
    // Three notes in one job: nothing given, native JSON types, and numbers given as text or null.
    const auto jobs = parseChordJobs (json (R"([{"key": "k", "notes": [
        {},
        {"s": 2, "f": 3.5, "ho": true, "po": 1, "hm": true, "hp": false, "mt": true, "bn": 0.5, "sl": 0},
        {"s": "4", "f": "nan", "bn": "inf", "sl": null}
    ]}])"));
    ASSERT_EQ (jobs.size(), 1u);
    const auto& notes = jobs[0].notes;
    ASSERT_EQ (notes.size(), 3u);

    EXPECT_EQ (notes[0].stringIndex, 0);
    EXPECT_EQ (notes[0].fret, 0.0);
    EXPECT_FALSE (notes[0].hammerOn || notes[0].pullOff || notes[0].harmonic || notes[0].pinchHarmonic || notes[0].muted);
    EXPECT_EQ (notes[0].bend, 0.0);
    // A missing slide reads as -1, which keeps it apart from a slide to fret 0 as in the next
    // note.
    EXPECT_EQ (notes[0].slideTo, -1.0);

    EXPECT_EQ (notes[1].stringIndex, 2);
    EXPECT_EQ (notes[1].fret, 3.5);
    EXPECT_TRUE (notes[1].hammerOn && notes[1].pullOff && notes[1].harmonic && notes[1].muted);
    EXPECT_FALSE (notes[1].pinchHarmonic);
    EXPECT_EQ (notes[1].bend, 0.5);
    EXPECT_EQ (notes[1].slideTo, 0.0);

    // Numeric text is read as its number, but "nan" and "inf" fall back to 0 so that no non-finite
    // value reaches a note.
    EXPECT_EQ (notes[2].stringIndex, 4);
    EXPECT_EQ (notes[2].fret, 0.0);
    EXPECT_EQ (notes[2].bend, 0.0);
    EXPECT_EQ (notes[2].slideTo, 0.0); // null reads as 0, which widens the tolerance like any slide
}

// Flags given as text read their leading integer, whatever its length (not wrapped to 32 bits),
// or "true" or "yes".
TEST (ChordJobParsing, FlagTextsReadTheirLeadingInteger)
{
    struct Case { std::string value; bool flag; };
    // 4294967296 is 2^32 and 18446744073709551616 is 2^64: their low 32 or 64 bits are all zero,
    // so a wrapping reader would call them false. "0.9" is false because only its leading 0
    // counts, unlike the JSON number 0.5 in the next test.
    const Case cases[] = {
        { "1", true },
        { "0", false },
        { " true ", true },
        { "YES", true },
        { "no", false },
        { "0.9", false },
        { "2 hammers", true },
        { "+1", true },
        { "4294967296", true },
        { "18446744073709551616", true },
        { "-18446744073709551616", true },
        { "000000000000000000000000", false },
        { std::string (400, '9'), true }, // beyond a double's range, as the same JSON number is
    };

    for (const auto& c : cases)
    {
        juce::StringArray members;
        // All five flags get the same value, so each row checks the conversion for every flag.
        // JSON::toString adds the quotes and escapes that make the value a JSON string.
        for (const auto* key : { "ho", "po", "hm", "hp", "mt" })
            members.add (juce::JSON::toString (key) + ": " + juce::JSON::toString (juce::String (c.value)));

        const auto jobs = parseChordJobs (json (("[{\"key\": \"k\", \"notes\": [{" + members.joinIntoString (", ") + "}]}]").toRawUTF8()));
        ASSERT_EQ (jobs.size(), 1u) << c.value;
        // Jobs without notes are dropped, so a job that survived has a first note to index.
        const auto& note = jobs[0].notes[0];
        for (const auto flag : { note.hammerOn, note.pullOff, note.harmonic, note.pinchHarmonic, note.muted })
            EXPECT_EQ (flag, c.flag) << c.value;
    }
}

// Flags of other JSON types: numbers by their value, null, objects and arrays as 0.
TEST (ChordJobParsing, FlagsOfEveryJsonType)
{
    struct Case { const char* value; bool flag; };
    // Numbers are true when they are not zero, so 0.5 counts. Arrays and objects are false even
    // with content, as [1] shows.
    const Case cases[] = {
        { "true", true }, { "false", false }, { "2", true }, { "0", false }, { "0.5", true },
        { "null", false }, { "[]", false }, { "[1]", false }, { "{}", false }, { R"({"a": 1})", false },
    };

    for (const auto& c : cases)
    {
        juce::StringArray members;
        // The value goes in without quotes, so that it keeps its own JSON type.
        for (const auto* key : { "ho", "po", "hm", "hp", "mt" })
            members.add (juce::JSON::toString (key) + ": " + c.value);

        const auto jobs = parseChordJobs (json (("[{\"key\": \"k\", \"notes\": [{" + members.joinIntoString (", ") + "}]}]").toRawUTF8()));
        ASSERT_EQ (jobs.size(), 1u) << c.value;
        const auto& note = jobs[0].notes[0];
        for (const auto flag : { note.hammerOn, note.pullOff, note.harmonic, note.pinchHarmonic, note.muted })
            EXPECT_EQ (flag, c.flag) << c.value;
    }
}

// Members are built in the order declared and destroyed in reverse: JUCE has to be up before the
// device manager and outlive it, and the context needs the manager. Each test gets a fresh set.
class SessionOptionCommands : public testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI juce;
    // The lambda is called at once because a vector of unique_ptr can't be filled from a braced
    // list, which would have to copy its elements.
    test::FakeDeviceManager manager { []
    {
        std::vector<std::unique_ptr<test::FakeDeviceType>> types;
        types.push_back (std::make_unique<test::FakeDeviceType> ("Fake", true));
        types.back()->addInput ("In", { { "1", "2" }, {} }).addOutput ("Out", { {}, { "L", "R" } });
        return types;
    }() };
    test::FakeDeviceCommandContext context { manager };
};

TEST_F (SessionOptionCommands, OptionsAreClampedAndAbsentOnesKept)
{
    struct Case { const char* json; int channel; int output; float gain; double tolerance; double ratio; double level; };
    // The rows run in order on one context, so moving one changes what the others must expect. Row
    // two sets channel 1 and output 2, and the nulls in row three leave both alone. Channels clamp
    // to 0..255; only "mono" gives -1, as the number -5 becomes 0. Gain clamps to 0.25..4,
    // tolerance to 10..100, hit ratio to 0.25..1 and level to 0..100. In the last row the infinite
    // gain is ignored, leaving 2 and not the maximum of 4.
    const Case cases[] = {
        { R"({"channel": "mono"})", -1, 0, 1.0f, 50.0, 0.6, 35.0 },
        { R"({"channel": "right", "outputChannel": 2})", 1, 2, 1.0f, 50.0, 0.6, 35.0 },
        { R"({"channel": null, "outputChannel": null})", 1, 2, 1.0f, 50.0, 0.6, 35.0 },
        { R"({"channel": "left", "outputChannel": 300})", 0, 255, 1.0f, 50.0, 0.6, 35.0 },
        { R"({"channel": 300, "outputChannel": -4})", 255, 0, 1.0f, 50.0, 0.6, 35.0 },
        { R"({"channel": -5})", 0, 0, 1.0f, 50.0, 0.6, 35.0 },
        { R"({"channel": "3rd"})", 3, 0, 1.0f, 50.0, 0.6, 35.0 },
        { R"({"channel": "guitar"})", 0, 0, 1.0f, 50.0, 0.6, 35.0 },
        { R"({"channel": 1e10, "outputChannel": "nan"})", 255, 0, 1.0f, 50.0, 0.6, 35.0 },
        // Channel texts longer than 64 bits clamp like the same JSON numbers instead of wrapping.
        { R"({"channel": "18446744073709551619"})", 255, 0, 1.0f, 50.0, 0.6, 35.0 },
        { R"({"channel": " -18446744073709551617th"})", 0, 0, 1.0f, 50.0, 0.6, 35.0 },
        { R"({"channel": " +000000000000000000000002.9"})", 2, 0, 1.0f, 50.0, 0.6, 35.0 },
        { R"({"channel": "99999999999999999999999999999999", "outputChannel": "18446744073709551619"})", 255, 255, 1.0f, 50.0, 0.6, 35.0 },
        { R"({"outputChannel": "-99999999999999999999"})", 255, 0, 1.0f, 50.0, 0.6, 35.0 },
        { R"({"inputGain": 0, "pitchToleranceCents": 5, "chordHitRatio": 2, "monitorLevel": -1})", 255, 0, 0.25f, 10.0, 1.0, 0.0 },
        { R"({"inputGain": 10, "pitchToleranceCents": 500, "chordHitRatio": 0, "monitorLevel": 101})", 255, 0, 4.0f, 100.0, 0.25, 100.0 },
        { R"({"inputGain": "nan", "monitorLevel": "inf"})", 255, 0, 4.0f, 100.0, 0.25, 100.0 },
        { R"({"inputGain": 2, "monitorLevel": 40})", 255, 0, 2.0f, 100.0, 0.25, 40.0 },
        // Texts with exponents too long for JUCE's reader: infinity and zero, not a wrapped exponent.
        { R"({"inputGain": "1e4294967297", "monitorLevel": "5e-4294967295"})", 255, 0, 2.0f, 100.0, 0.25, 0.0 },
    };

    for (const auto& c : cases)
    {
        applyOptions (context, json (c.json));
        EXPECT_EQ (context.inputSettings().inputChannel.load(), c.channel) << c.json;
        EXPECT_EQ (context.inputSettings().outputChannel.load(), c.output) << c.json;
        EXPECT_EQ (context.inputSettings().inputGain.load(), c.gain) << c.json;
        EXPECT_EQ (context.analysisWorker().settings().pitchToleranceCents, c.tolerance) << c.json;
        EXPECT_EQ (context.analysisWorker().settings().chordHitRatio, c.ratio) << c.json;
        EXPECT_EQ (context.inputSettings().monitorLevel, c.level) << c.json;
    }
}

TEST_F (SessionOptionCommands, ConfigureAppliesOnlyToTheRunningSession)
{
    context.analysisWorker().startSession ("s1", {});
    // The id doesn't match the running session, so the whole message must be ignored, the gain as
    // well as the jobs.
    handleInputConfigure (context, "other", json (R"({"inputGain": 3, "chordJobs": [{"key": "A", "notes": [{}]}]})"));
    EXPECT_EQ (context.inputSettings().inputGain.load(), 1.0f);
    EXPECT_TRUE (context.analysisWorker().session().chordJobs.empty());

    handleInputConfigure (context, "s1", json (R"({"inputGain": 3, "tonePreset": "guitar-lead",
        "pitchContext": {"instrument": "bass", "stringCount": 5},
        "chordJobs": [{"key": "A", "notes": [{}]}]})"));
    EXPECT_EQ (context.inputSettings().inputGain.load(), 3.0f);
    EXPECT_EQ (context.inputSettings().tonePreset, "guitar-lead");
    EXPECT_TRUE (context.analysisWorker().session().pitchContext.isBass);
    EXPECT_EQ (context.analysisWorker().session().chordJobs.size(), 1u);

    // Jobs and context stay when not given as an array and an object; [] clears the jobs.
    for (const auto* unchanged : { R"({"pitchContext": 3, "chordJobs": "none"})",
                                   R"({"pitchContext": [], "chordJobs": {}})",
                                   R"({"pitchContext": [{"instrument": "guitar"}], "chordJobs": null})" })
    {
        // Reading [] as an empty object would reset the context to six strings and no bass, so the
        // checks for bass and five strings would notice it.
        handleInputConfigure (context, "s1", json (unchanged));
        EXPECT_TRUE (context.analysisWorker().session().pitchContext.isBass) << unchanged;
        EXPECT_EQ (context.analysisWorker().session().pitchContext.stringCount, 5) << unchanged;
        EXPECT_EQ (context.analysisWorker().session().chordJobs.size(), 1u) << unchanged;
    }
    handleInputConfigure (context, "s1", json (R"({"chordJobs": []})"));
    EXPECT_TRUE (context.analysisWorker().session().chordJobs.empty());
    // The later messages carried no preset, so the one set first must still be there.
    EXPECT_EQ (context.inputSettings().tonePreset, "guitar-lead");
}
} // namespace
} // namespace quorvin
