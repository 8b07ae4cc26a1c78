#include "devices/SessionOptions.h"

#include "analysis/AnalysisWorker.h"
#include "devices/DeviceCommandContext.h"
#include "monitor/AmpProcessor.h"
#include "protocol/CommandValues.h"

namespace quorvin
{
namespace
{
constexpr int minStrings = 1;
constexpr int maxStrings = 8;
constexpr int maxChannel = 255;

// Capo and tuning have no musical limit, but sums of them must never overflow an int.
constexpr int maxSemitoneShift = 1000000;

/** "mono" mixes every input channel; "left" and "right" are channels 0 and 1; anything else
    is a channel number. */
int parseInputChannel (const juce::var& value)
{
    if (value.isString())
    {
        const auto text = value.toString();

        if (text == "mono")
            return -1;
        if (text == "left")
            return 0;
        if (text == "right")
            return 1;

        return toClampedInt (leadingInteger (text), 0, maxChannel, 0);
    }

    return toClampedInt (value, 0, maxChannel, 0);
}

ChordJobNote parseNote (const juce::var& note)
{
    ChordJobNote parsed;
    parsed.stringIndex = toClampedInt (readMember (note, "s", 0), std::numeric_limits<int>::min(),
                                       std::numeric_limits<int>::max(), 0);
    parsed.fret = toNumber (readMember (note, "f", 0.0), 0.0);
    parsed.hammerOn = toFlag (readMember (note, "ho", false));
    parsed.pullOff = toFlag (readMember (note, "po", false));
    parsed.harmonic = toFlag (readMember (note, "hm", false));
    parsed.pinchHarmonic = toFlag (readMember (note, "hp", false));
    parsed.muted = toFlag (readMember (note, "mt", false));
    parsed.bend = toNumber (readMember (note, "bn", 0.0), 0.0);
    parsed.slideTo = toNumber (readMember (note, "sl", -1.0), -1.0);
    return parsed;
}
} // namespace

PitchContext parsePitchContext (const juce::var& value)
{
    PitchContext context;
    context.isBass = readMember (value, "instrument", "guitar").toString() == "bass";
    context.stringCount = toClampedInt (readMember (value, "stringCount", 6), minStrings, maxStrings, 6);
    context.capo = toClampedInt (readMember (value, "capo", 0), 0, maxSemitoneShift, 0);
    context.centOffset = toNumber (readMember (value, "centOffset", 0.0), 0.0);

    if (const auto* tuning = readMember (value, "tuning").getArray())
    {
        context.tuning.reserve (static_cast<size_t> (context.stringCount));

        for (const auto& entry : *tuning)
        {
            if (static_cast<int> (context.tuning.size()) == context.stringCount)
                break;
            context.tuning.push_back (toClampedInt (entry, -maxSemitoneShift, maxSemitoneShift, 0));
        }
    }

    context.tuning.resize (static_cast<size_t> (context.stringCount), 0);
    return context;
}

std::vector<ChordJob> parseChordJobs (const juce::var& value)
{
    std::vector<ChordJob> jobs;
    jobs.reserve (maxChordJobs);

    const auto* elements = value.getArray();
    if (elements == nullptr)
        return jobs;

    for (int i = 0; i < juce::jmin (elements->size(), maxChordJobs); ++i)
    {
        const auto& element = elements->getReference (i);

        if (! isJsonObject (element))
            continue;

        ChordJob job;
        job.key = readMember (element, "key").toString();

        if (const auto* notes = readMember (element, "notes").getArray())
            for (int n = 0; n < juce::jmin (notes->size(), maxNotesPerJob); ++n)
                if (isJsonObject (notes->getReference (n)))
                    job.notes.push_back (parseNote (notes->getReference (n)));

        if (job.key.isNotEmpty() && ! job.notes.empty())
            jobs.push_back (std::move (job));
    }

    return jobs;
}

void applyOptions (DeviceCommandContext& context, const juce::var& options)
{
    auto& settings = context.inputSettings();

    if (const auto channel = readMember (options, "channel"); ! channel.isVoid())
        settings.inputChannel = parseInputChannel (channel);

    if (const auto channel = readMember (options, "outputChannel"); ! channel.isVoid())
        settings.outputChannel = toClampedInt (channel, 0, maxChannel, settings.outputChannel);

    const auto number = [&options] (const char* key, double current, double low, double high)
    {
        return juce::jlimit (low, high, toNumber (readMember (options, key, current), current));
    };

    auto analysis = context.analysisWorker().settings();
    settings.inputGain = static_cast<float> (number ("inputGain", settings.inputGain, 0.25, 4.0));
    analysis.pitchToleranceCents = number ("pitchToleranceCents", analysis.pitchToleranceCents, 10.0, 100.0);
    analysis.chordHitRatio = number ("chordHitRatio", analysis.chordHitRatio, 0.25, 1.0);
    context.analysisWorker().setSettings (analysis);
    settings.tonePreset = readMember (options, "tonePreset", settings.tonePreset).toString();
    settings.monitorLevel = number ("monitorLevel", settings.monitorLevel, 0.0, 100.0);

    context.amp().setPreset (settings.tonePreset);
    context.amp().setLevel (settings.monitorLevel);
}

void handleInputConfigure (DeviceCommandContext& context, const juce::String& sessionId, const juce::var& options)
{
    std::optional<PitchContext> pitchContext;
    std::optional<std::vector<ChordJob>> chordJobs;

    if (const auto value = readMember (options, "pitchContext"); isJsonObject (value))
        pitchContext = parsePitchContext (value);

    if (const auto value = readMember (options, "chordJobs"); value.isArray())
        chordJobs = parseChordJobs (value);

    if (context.analysisWorker().configureSession (sessionId, pitchContext, chordJobs))
        applyOptions (context, options);
}

} // namespace quorvin
