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

juce::var noteObject (const NoteResult& note)
{
    juce::DynamicObject::Ptr object (new juce::DynamicObject());
    object->setProperty ("s", note.stringIndex);
    object->setProperty ("f", note.fret);
    object->setProperty ("hit", note.hit);
    object->setProperty ("bandEnergy", note.bandEnergy);
    object->setProperty ("presence", note.presence);
    object->setProperty ("centsDiff", orNull (note.centsDiff));
    object->setProperty ("centsError", orNull (note.centsError));
    return object.get();
}

juce::var chordObject (const ChordResult& chord)
{
    juce::Array<juce::var> notes;
    for (const auto& note : chord.results)
        notes.add (noteObject (note));

    juce::DynamicObject::Ptr object (new juce::DynamicObject());
    object->setProperty ("key", chord.key);
    object->setProperty ("score", chord.score);
    object->setProperty ("hitStrings", chord.hitStrings);
    object->setProperty ("totalStrings", chord.noteCount);
    object->setProperty ("isHit", chord.isHit);
    object->setProperty ("results", notes);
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
