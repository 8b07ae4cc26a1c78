#pragma once

#include "analysis/AnalysisResult.h"
#include "analysis/InputLevel.h"
#include "analysis/InputTimeline.h"

#include <juce_core/juce_core.h>

namespace quorvin
{

/** When and how fast a window was analysed, as reported with its result. */
struct AnalysisTiming
{
    /** Wall-clock milliseconds of the newest sample of the window, corrected by the input latency. */
    double capturedAtMs = 0.0;
    double inputLatencyMs = 0.0;

    /** Duration of the analysis itself. */
    double analysisMs = 0.0;
    double sampleRate = 0.0;
};

/** The "input-analysis" event of one analysed window: pitch (with MIDI number and note name when
    a pitch was found), one entry per chord job, timing, and the raw input level since the
    previous event. Cents that were not measured are written as null. */
juce::var makeAnalysisEvent (const juce::String& sessionId, int id, const AnalysisResult& result, const AnalysisTiming& timing,
                             const InputLevel& level);

/** The "input-onset" event of one note attack; "trackTime" is null when no track played. */
juce::var makeOnsetEvent (const juce::String& sessionId, const TimedOnset& onset);

} // namespace quorvin
