"""Playing analysis end to end: a JACK instrument plays synthesised plucked strings into the
engine, and the "input-analysis" events say what was heard."""

import time

import numpy as np
import pytest

from quorvin_e2e.events import ANALYSIS_KEYS, NOTE_KEYS
from quorvin_e2e.harness import Engine, Instrument, JackServer, events_during, of_type, start_session
from quorvin_e2e.media import pluck

A2 = 110.0


def start(engine, session="g1", **options):
    reply = start_session(engine, session, **options)
    assert reply["type"] == "input-started", reply
    return reply


def analyses(engine, seconds):
    return of_type(events_during(engine, seconds), "input-analysis")


def test_a_plucked_a2_is_named_and_scored(engine, instrument):
    instrument.play(pluck(A2, seconds=1.5), loop=True)
    start(engine)
    engine.send({"action": "input-configure", "sessionId": "g1", "options": {"chordJobs": [
        {"key": "open A", "notes": [{"s": 1, "f": 0}]},
        {"key": "C on A string", "notes": [{"s": 1, "f": 3}]},
    ]}})
    events = analyses(engine, 2.0)
    assert len(events) > 20
    for event in events:
        assert list(event.keys())[:6] == ANALYSIS_KEYS and event["sessionId"] == "g1"
        assert list(event["timing"].keys()) == ["capturedAtMs", "inputLatencyMs", "analysisMs", "sampleRate"]
    ids = [e["id"] for e in events]
    assert all(b > a for a, b in zip(ids, ids[1:]))

    scored = [e for e in events if len(e["chords"]) == 2]
    voiced = [e for e in scored if e["pitch"]["freq"] > 0]
    assert len(voiced) > 10
    named = [e for e in voiced if e["pitch"]["note"] == "A2" and abs(e["pitch"]["freq"] - A2) < 1.5]
    assert len(named) >= 0.9 * len(voiced)
    hits = [e["chords"][0]["isHit"] for e in voiced]
    misses = [e["chords"][1]["isHit"] for e in voiced]
    assert np.mean(hits) >= 0.8
    assert not any(misses)
    for result in voiced[0]["chords"][0]["results"]:
        assert list(result.keys()) == NOTE_KEYS


def test_silence_is_no_pitch_with_null_cents(engine, instrument):
    start(engine)
    engine.send({"action": "input-configure", "sessionId": "g1", "options": {"chordJobs": [
        {"key": "E", "notes": [{"s": 0, "f": 0}]}]}})
    events = [e for e in analyses(engine, 0.8) if e["chords"]]
    assert events
    for event in events:
        assert event["pitch"]["freq"] == 0 and event["pitch"]["confidence"] == 0
        assert "midi" not in event["pitch"] and "note" not in event["pitch"]
        note = event["chords"][0]["results"][0]
        assert (note["bandEnergy"], note["presence"], note["centsDiff"], note["centsError"]) == (0, 0, None, None)


def test_events_only_during_a_session_with_an_id(engine, instrument):
    instrument.play(pluck(A2), loop=True)
    assert analyses(engine, 0.5) == []
    start(engine, session="")
    assert analyses(engine, 0.5) == []
    start(engine, session="g2")
    assert analyses(engine, 0.5)
    engine.request({"action": "input-stop", "requestId": "x", "sessionId": "g2"}, types=["input-stopped"])
    time.sleep(0.1)
    assert analyses(engine, 0.5) == []


def test_events_are_spaced_about_35_to_45_ms(engine, instrument):
    instrument.play(pluck(A2), loop=True)
    start(engine)
    events = analyses(engine, 4.0)
    # Spacing measured on the engine's own capture clock, free of pipe jitter.
    gaps = np.diff([e["timing"]["capturedAtMs"] for e in events])
    arrivals = np.diff([e.received for e in events]) * 1000
    print("spacing: median %.1f ms (capture clock), %.1f ms (arrival)" % (np.median(gaps), np.median(arrivals)))
    assert 35 <= np.median(gaps) <= 45
    assert np.percentile(gaps, 5) >= 30


@pytest.mark.parametrize("instrument_name", ["guitar", "bass"])
def test_windows_at_96_khz_hold_two_periods_of_30_hz(instrument_name):
    server = JackServer(rate=96000, period=512)
    engine = None
    client = None
    try:
        client = Instrument(server, "instrument")
        client.play(pluck(A2, rate=96000), loop=True)
        engine = Engine(server.env())
        start(engine, pitchContext={"instrument": instrument_name})
        # The window at 96 kHz is long; a slow build may need a while for its first pass.
        engine.next_event(timeout=10.0, types=["input-analysis"])
        events = analyses(engine, 1.0)
        assert events
        assert all(e["pitch"]["underBuffered"] is False for e in events)
        assert all(e["timing"]["sampleRate"] == 96000 for e in events)
        assert engine.quit() == 0
        engine.assert_well_formed()
    finally:
        if engine:
            engine.kill()
        if client:
            client.close()
        server.stop()
