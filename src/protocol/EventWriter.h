#pragma once

#include <juce_core/juce_core.h>

namespace quorvin
{

/** Writes one event as one JSON line on standard output and flushes it.

    Callable from any thread but the audio device thread; concurrent writers are serialised by a
    process-wide lock, so lines never interleave. Nothing else is locked while it is held.
*/
void writeEvent (const juce::var& event);

/** True once a write to standard output has failed (the front-end closed its end). */
bool eventOutputFailed() noexcept;

/** Builds an event object with its correlating member first and "type" second. */
juce::DynamicObject::Ptr makeEvent (const juce::Identifier& idName, const juce::String& id, const juce::String& type);

/** Writes {"sessionId", "type": "error", "message"} for a failed "load". */
void sendError (const juce::String& sessionId, const juce::String& message);

/** Writes {"requestId", "type": "request-error", "message"} for a failed request. */
void sendRequestError (const juce::String& requestId, const juce::String& message);

} // namespace quorvin
