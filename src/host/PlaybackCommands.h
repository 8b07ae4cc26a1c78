#pragma once

#include <juce_core/juce_core.h>

#include <optional>

namespace quorvin
{

class AudioHost;

/** "load": downloads the track at `url` into a temporary file, decodes it and installs it
    behind the stretcher, paused at 0 with the current rate and volume; answers "loaded" or an
    "error", with "progress" events while the file downloads. The track loaded before plays on
    until the new one replaces it, and a failed load ends it. */
void handleLoad (AudioHost& host, const juce::String& sessionId, const juce::String& url);

void handlePlay (AudioHost& host);
void handlePause (AudioHost& host);
void handleStop (AudioHost& host);
void handleSeek (AudioHost& host, double seconds);
void handleRate (AudioHost& host, double value);
void handleVolume (AudioHost& host, double value);

/** "pitch": semitones, clamped to -12..12, kept for the next track; answers "pitchchange". */
void handlePitch (AudioHost& host, double semitones);

/** "loop": with a track, loops from `start` to `end` (seconds, clamped to the track); a missing
    edge, or a loop shorter than 0.05 s, clears it. Answers "loopchange". */
void handleLoop (AudioHost& host, std::optional<double> start, std::optional<double> end);

/** Writes a playback event of the status shape named `type`. The caller holds transportMutex. */
void sendStatus (AudioHost& host, const juce::String& type);

} // namespace quorvin
