#include "devices/SessionOptions.h"

#include "devices/OptionValues.h"
#include "host/AudioHost.h"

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
    parsed.stringIndex = toClampedInt (readOption (note, "s", 0), std::numeric_limits<int>::min(),
                                       std::numeric_limits<int>::max(), 0);
    parsed.fret = toNumber (readOption (note, "f", 0.0), 0.0);
    parsed.ho = toFlag (readOption (note, "ho", false));
    parsed.po = toFlag (readOption (note, "po", false));
    parsed.hm = toFlag (readOption (note, "hm", false));
    parsed.hp = toFlag (readOption (note, "hp", false));
    parsed.mt = toFlag (readOption (note, "mt", false));
    parsed.bn = toNumber (readOption (note, "bn", 0.0), 0.0);
    parsed.sl = toNumber (readOption (note, "sl", -1.0), -1.0);
    return parsed;
}
} // namespace

PitchContext parsePitchContext (const juce::var& value)
{
    PitchContext context;
    context.isBass = readOption (value, "instrument", "guitar").toString() == "bass";
    context.stringCount = toClampedInt (readOption (value, "stringCount", 6), minStrings, maxStrings, 6);
    context.capo = toClampedInt (readOption (value, "capo", 0), 0, maxSemitoneShift, 0);
    context.centOffset = toNumber (readOption (value, "centOffset", 0.0), 0.0);

    if (const auto* tuning = readOption (value, "tuning").getArray())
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
        job.key = readOption (element, "key").toString();

        if (const auto* notes = readOption (element, "notes").getArray())
            for (int n = 0; n < juce::jmin (notes->size(), maxNotesPerJob); ++n)
                if (isJsonObject (notes->getReference (n)))
                    job.notes.push_back (parseNote (notes->getReference (n)));

        if (job.key.isNotEmpty() && ! job.notes.empty())
            jobs.push_back (std::move (job));
    }

    return jobs;
}

void applyOptions (AudioHost& host, const juce::var& options)
{
    if (const auto channel = readOption (options, "channel"); ! channel.isVoid())
        host.inputChannel = parseInputChannel (channel);

    if (const auto channel = readOption (options, "outputChannel"); ! channel.isVoid())
        host.outputChannel = toClampedInt (channel, 0, maxChannel, host.outputChannel);

    const auto number = [&options] (const char* key, double current, double low, double high)
    {
        return juce::jlimit (low, high, toNumber (readOption (options, key, current), current));
    };

    host.inputGain = static_cast<float> (number ("inputGain", host.inputGain, 0.25, 4.0));
    host.pitchToleranceCents = number ("pitchToleranceCents", host.pitchToleranceCents, 10.0, 100.0);
    host.chordHitRatio = number ("chordHitRatio", host.chordHitRatio, 0.25, 1.0);
    host.tonePreset = readOption (options, "tonePreset", host.tonePreset).toString();
    host.monitorLevel = number ("monitorLevel", host.monitorLevel, 0.0, 100.0);

    host.ampProcessor.setPreset (host.tonePreset);
    host.ampProcessor.setLevel (host.monitorLevel);
}

void handleInputConfigure (AudioHost& host, const juce::String& sessionId, const juce::var& options)
{
    {
        const std::lock_guard<std::mutex> lock (host.sessionMutex);

        if (sessionId != host.inputSessionId)
            return;

        if (const auto context = readOption (options, "pitchContext"); isJsonObject (context))
            host.pitchContext = parsePitchContext (context);

        if (const auto jobs = readOption (options, "chordJobs"); jobs.isArray())
            host.chordJobs = parseChordJobs (jobs);
    }

    applyOptions (host, options);
}

} // namespace quorvin
