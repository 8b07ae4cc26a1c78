#include "analysis/AnalysisEvent.h"

#include "analysis/PitchHelpers.h"
#include "protocol/EventWriter.h"

namespace quorvin
{
namespace
{
juce::var orNull (const std::optional<double>& value)
{
    return value ? juce::var (*value) : juce::var();
}

juce::var pitchObject (const AnalysisResult& result)
{
    juce::DynamicObject::Ptr pitch (new juce::DynamicObject());
    pitch->setProperty ("freq", result.frequency);
    pitch->setProperty ("confidence", result.confidence);
    pitch->setProperty ("underBuffered", result.underBuffered);

    if (result.frequency > 0.0)
    {
        const auto midi = frequencyToMidi (result.frequency);
        pitch->setProperty ("midi", midi);
        pitch->setProperty ("note", midiToName (midi));
    }

    return pitch.get();
}

/** The members of the chord objects, taken from JUCE's string pool once: an event with 8 jobs of
    8 notes names them hundreds of times, and each lookup by text takes the pool's lock. */
struct ChordMemberNames
{
    const juce::Identifier s { "s" };
    const juce::Identifier f { "f" };
    const juce::Identifier hit { "hit" };
    const juce::Identifier bandEnergy { "bandEnergy" };
    const juce::Identifier presence { "presence" };
    const juce::Identifier centsDiff { "centsDiff" };
    const juce::Identifier centsError { "centsError" };
    const juce::Identifier key { "key" };
    const juce::Identifier score { "score" };
    const juce::Identifier hitStrings { "hitStrings" };
    const juce::Identifier totalStrings { "totalStrings" };
    const juce::Identifier isHit { "isHit" };
    const juce::Identifier results { "results" };
};

const ChordMemberNames& member()
{
    static const ChordMemberNames names;
    return names;
}

juce::var noteObject (const NoteResult& note)
{
    juce::DynamicObject::Ptr object (new juce::DynamicObject());
    object->setProperty (member().s, note.stringIndex);
    object->setProperty (member().f, note.fret);
    object->setProperty (member().hit, note.hit);
    object->setProperty (member().bandEnergy, note.bandEnergy);
    object->setProperty (member().presence, note.presence);
    object->setProperty (member().centsDiff, orNull (note.centsDiff));
    object->setProperty (member().centsError, orNull (note.centsError));
    return object.get();
}

juce::var chordObject (const ChordResult& chord)
{
    juce::Array<juce::var> notes;
    for (const auto& note : chord.results)
        notes.add (noteObject (note));

    juce::DynamicObject::Ptr object (new juce::DynamicObject());
    object->setProperty (member().key, chord.key);
    object->setProperty (member().score, chord.score);
    object->setProperty (member().hitStrings, chord.hitStrings);
    object->setProperty (member().totalStrings, chord.noteCount);
    object->setProperty (member().isHit, chord.isHit);
    object->setProperty (member().results, notes);
    return object.get();
}

juce::var timingObject (const AnalysisTiming& timing)
{
    juce::DynamicObject::Ptr object (new juce::DynamicObject());
    object->setProperty ("capturedAtMs", timing.capturedAtMs);
    object->setProperty ("inputLatencyMs", timing.inputLatencyMs);
    object->setProperty ("analysisMs", timing.analysisMs);
    object->setProperty ("sampleRate", timing.sampleRate);
    return object.get();
}

juce::var levelObject (const InputLevel& level)
{
    juce::DynamicObject::Ptr object (new juce::DynamicObject());
    object->setProperty ("rmsDb", level.rmsDb);
    object->setProperty ("peakDb", level.peakDb);
    object->setProperty ("clipped", level.clipped);
    return object.get();
}
} // namespace

juce::var makeAnalysisEvent (const juce::String& sessionId, int id, const AnalysisResult& result, const AnalysisTiming& timing,
                             const InputLevel& level)
{
    juce::Array<juce::var> chords;
    for (const auto& chord : result.chords)
        chords.add (chordObject (chord));

    auto event = makeEvent ("sessionId", sessionId, "input-analysis");
    event->setProperty ("id", id);
    event->setProperty ("pitch", pitchObject (result));
    event->setProperty ("chords", chords);
    event->setProperty ("timing", timingObject (timing));
    event->setProperty ("level", levelObject (level));
    return event.get();
}

juce::var makeOnsetEvent (const juce::String& sessionId, const TimedOnset& onset)
{
    auto event = makeEvent ("sessionId", sessionId, "input-onset");
    event->setProperty ("capturedAtMs", onset.capturedAtMs);
    event->setProperty ("trackTime", onset.trackTime ? juce::var (*onset.trackTime) : juce::var());
    event->setProperty ("strength", onset.strength);
    return event.get();
}

} // namespace quorvin
