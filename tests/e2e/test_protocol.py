"""The protocol's schemas: valid JSON Schema, and strict enough that the harness's check of every
line catches an engine that adds, drops or reorders an event member."""

import copy

import jsonschema
import pytest

from quorvin_e2e.events import INACTIVE_SESSION
from quorvin_e2e.harness import CONFORMANCE

STATE = {"sessionId": "s", "type": "state", "currentTime": 1.5, "duration": 2.0, "playing": True, "rate": 1.0,
         "stretchLatency": 0.1, "volume": 1.0, "pitch": 0.0, "loopStart": None, "loopEnd": None}
ANALYSIS = {
    "sessionId": "g1", "type": "input-analysis", "id": 3,
    "pitch": {"freq": 110.0, "confidence": 0.9, "underBuffered": False, "midi": 45.0, "note": "A2"},
    "chords": [{"key": "A", "score": 1.0, "hitStrings": 1, "totalStrings": 1, "isHit": True,
                "results": [{"s": 1, "f": 0, "hit": True, "bandEnergy": 0.9, "presence": 0.8,
                             "centsDiff": 1.5, "centsError": -1.5}]}],
    "timing": {"capturedAtMs": 1.7e12, "inputLatencyMs": 5.3, "analysisMs": 0.4, "sampleRate": 48000.0},
    "level": {"rmsDb": -18.5, "peakDb": -9.25, "clipped": False},
}
ONSET = {"sessionId": "g1", "type": "input-onset", "capturedAtMs": 1.7e12, "trackTime": 12.25, "strength": 0.7}


def changed(event, change):
    event = copy.deepcopy(event)
    change(event)
    return event


def reordered(event, path):
    """The event with the members of the object at `path` in reverse order."""
    event = copy.deepcopy(event)
    target = event
    for step in path[:-1]:
        target = target[step]
    target[path[-1]] = dict(reversed(list(target[path[-1]].items())))
    return event


@pytest.mark.parametrize("schema", [CONFORMANCE.commands, CONFORMANCE.events], ids=["commands", "events"])
def test_the_schemas_are_valid_json_schema(schema):
    jsonschema.Draft202012Validator.check_schema(schema)


@pytest.mark.parametrize("event", [
    STATE,
    changed(STATE, lambda e: e.update(type="loopchange", pitch=-2.5, loopStart=1.0, loopEnd=2.0)),
    ANALYSIS,
    changed(ANALYSIS, lambda e: e.update(pitch={"freq": 0.0, "confidence": 0.0, "underBuffered": True})),
    changed(ANALYSIS, lambda e: e["chords"][0]["results"][0].update(centsDiff=None, centsError=None)),
    {"sessionId": "p", "type": "progress", "loadedBytes": 10, "totalBytes": None},
    {"requestId": "r", "type": "input-devices", "devices": []},
    {"requestId": "r", "type": "request-error", "message": INACTIVE_SESSION},
    ONSET,
    changed(ONSET, lambda e: e.update(trackTime=None)),
])
def test_events_as_the_engine_writes_them_conform(event):
    assert CONFORMANCE.event_problem(event) is None


@pytest.mark.parametrize("event", [
    changed(STATE, lambda e: e.update(extra=1)),
    changed(STATE, lambda e: e.pop("stretchLatency")),
    dict(list(STATE.items())[:2] + [("duration", 2.0), ("currentTime", 1.5)] + list(STATE.items())[4:]),
    changed(STATE, lambda e: e.update(playing="yes")),
    changed(STATE, lambda e: e.update(type="status")),
    changed(ANALYSIS, lambda e: e["pitch"].pop("midi")),
    changed(ANALYSIS, lambda e: e["pitch"].update(freq=0.0)),
    changed(ANALYSIS, lambda e: e["chords"][0]["results"][0].pop("centsError")),
    changed(ANALYSIS, lambda e: e["chords"][0]["results"][0].update(centsError=None)),
    changed(ANALYSIS, lambda e: e["timing"].update(extra=0)),
    reordered(ANALYSIS, ["timing"]),
    reordered(ANALYSIS, ["pitch"]),
    {"requestId": "r", "type": "input-stopped", "sessionId": "g1"},
    changed(ANALYSIS, lambda e: e.pop("level")),
    reordered(ANALYSIS, ["level"]),
    changed(ONSET, lambda e: e.pop("trackTime")),
    changed(ONSET, lambda e: e.update(strength=1.5)),
], ids=["added member", "dropped member", "swapped members", "wrong type", "unknown type",
        "midi missing with a pitch", "midi present without a pitch", "one cents member dropped", "one cents member null",
        "added nested member", "reordered timing", "reordered pitch", "input-stopped with a session id",
        "level missing", "reordered level", "onset without track time", "onset strength above 1"])
def test_an_engine_that_drifts_from_the_schema_is_caught(event):
    assert CONFORMANCE.event_problem(event) is not None


@pytest.mark.parametrize("command, conforms", [
    ({"action": "seek", "value": "12.5"}, True),
    ({"action": "rate", "value": 3}, True),  # out of range is clamped, not refused
    ({"action": "input-devices", "requestId": 7, "unknown": [1]}, True),
    ({"action": "input-start", "requestId": "r", "sessionId": "g", "options": {"channel": "mono",
      "pitchContext": {"instrument": "bass", "tuning": [0, -2]}}}, True),
    ({"action": "input-configure", "sessionId": "g", "options": {"chordJobs": [{"key": "E", "notes": [{"s": 0}]}]}},
     True),
    ({"action": "volume", "value": [1]}, False),
    ({"action": "input-start", "options": {"inputGain": "loud"}}, False),
    ({"action": "input-configure", "sessionId": "g", "options": {"chordJobs": {"key": "E"}}}, False),
    ({"action": "PLAY"}, False),
])
def test_commands_are_checked_by_their_action(command, conforms):
    assert (CONFORMANCE.command_problem(command) is None) == conforms
