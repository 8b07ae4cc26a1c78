#pragma once

#include "analysis/SessionRecords.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace quorvin
{

class DeviceCommandContext;

/** Longest job list and longest note list of one job that a session keeps. */
constexpr int maxChordJobs = 8;
constexpr int maxNotesPerJob = 8;

/** The instrument context of a session; anything that is not an object gives the defaults. */
PitchContext parsePitchContext (const juce::var& value);

/** The expected chords of "chordJobs": at most 8 jobs of at most 8 notes; jobs without a key or
    without notes are dropped. */
std::vector<ChordJob> parseChordJobs (const juce::var& value);

/** Applies the option members of an "options" object (channels, gain, analysis tolerances),
    then hands the tone preset and monitor level to the amp. */
void applyOptions (DeviceCommandContext& context, const juce::var& options);

/** "input-configure": updates the running session's context, chord jobs and options; a
    command for another session is ignored. Never answers. */
void handleInputConfigure (DeviceCommandContext& context, const juce::String& sessionId, const juce::var& options);

} // namespace quorvin
