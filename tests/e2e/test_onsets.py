"""Timing feedback end to end: a JACK instrument plays into the engine; "input-onset" events
mark each attack, placed in the backing track when one plays, and "input-analysis" reports the
raw input level."""

import os
import time

import numpy as np
import pytest

from quorvin_e2e.harness import events_during, of_type, start_session
from quorvin_e2e.media import HttpServer, pluck, tone_track, write_wav

ONSET_KEYS = ["sessionId", "type", "capturedAtMs", "trackTime", "strength"]
RATE = 48000
SPACING = 0.5


def plucks(count, spacing=SPACING, rate=RATE):
    """`count` plucked A2 notes, `spacing` seconds apart, after 0.3 s of silence."""
    note = pluck(110.0, seconds=spacing, rate=rate)
    lead = np.zeros(int(0.3 * rate), dtype=np.float32)
    return np.concatenate([lead] + [note] * count + [np.zeros(int(0.3 * rate), dtype=np.float32)])


def until_onsets(engine, count, timeout=15.0):
    """Every event until `count` onsets came (a loaded dummy server may run slower than the
    wall clock), and a little after, so an extra onset would show."""
    events, deadline = [], time.monotonic() + timeout
    while sum(e["type"] == "input-onset" for e in events) < count and time.monotonic() < deadline:
        time.sleep(0.1)
        events += engine.drain()
    time.sleep(0.6)
    return events + engine.drain()


@pytest.fixture
def track_url(tmp_path):
    path = os.path.join(str(tmp_path), "long.wav")
    samples, rate = tone_track(seconds=20.0, amplitude=0.2)
    write_wav(path, samples, rate)
    server = HttpServer()
    server.serve_file("/long.wav", path)
    yield server.url("/long.wav")
    server.stop()


def test_each_pluck_is_one_onset_without_track_time(engine, instrument):
    assert start_session(engine, "g1")["type"] == "input-started"
    engine.drain()
    instrument.play(plucks(4))
    events = until_onsets(engine, 4)
    onsets = [e for e in events if e["type"] == "input-onset"]

    assert len(onsets) == 4, onsets
    for onset in onsets:
        assert list(onset.keys()) == ONSET_KEYS and onset["sessionId"] == "g1"
        assert onset["trackTime"] is None
        assert 0.0 < onset["strength"] <= 1.0

    # On the clock of "input-analysis": the next analysis covers blocks captured at or after the
    # attack, soon after it.
    for k, event in enumerate(events):
        if event["type"] == "input-onset":
            later = next(e for e in events[k:] if e["type"] == "input-analysis")
            assert 0.0 <= later["timing"]["capturedAtMs"] - event["capturedAtMs"] < 200.0, (event, later)


def test_onsets_are_placed_in_the_playing_track_at_its_speed(player, instrument, track_url):
    assert player.request({"action": "load", "sessionId": "s1", "url": track_url}, types=["loaded"], timeout=30)
    player.request({"action": "rate", "value": 1.5}, types=["ratechange"])
    player.request({"action": "play"}, types=["play"])
    assert start_session(player, "g1")["type"] == "input-started"
    time.sleep(0.5)
    player.drain()
    instrument.play(plucks(4))
    onsets = [e for e in until_onsets(player, 4) if e["type"] == "input-onset"]

    assert len(onsets) == 4, onsets
    times = [o["trackTime"] for o in onsets]
    assert all(t is not None and t > 0.0 for t in times)
    # Half a second apart on the wall clock is three quarters of a second of track at speed 1.5.
    assert np.all(np.abs(np.diff(times) - 1.5 * SPACING) < 0.005), times


def test_onsets_after_a_seek_are_placed_inside_the_loop_round_after_round(player, instrument, track_url):
    loop_start, loop_end, spacing = 10.0, 11.0, 0.35
    assert player.request({"action": "load", "sessionId": "s1", "url": track_url}, types=["loaded"], timeout=30)
    player.request({"action": "play"}, types=["play"])
    time.sleep(0.5)
    player.request({"action": "seek", "value": loop_start}, types=["seeked"])
    player.request({"action": "loop", "start": loop_start, "end": loop_end}, types=["loopchange"])
    assert start_session(player, "g1")["type"] == "input-started"
    time.sleep(0.5)
    player.drain()
    instrument.play(plucks(8, spacing=spacing))
    onsets = [e for e in until_onsets(player, 8) if e["type"] == "input-onset"]

    # Eight plucks span nearly three rounds of the loop: every one lies in it, and each is one
    # spacing of track after the one before, around the loop.
    assert len(onsets) == 8, onsets
    times = np.array([o["trackTime"] for o in onsets])
    assert np.all((times >= loop_start - 0.005) & (times <= loop_end + 0.005)), times
    assert np.all(np.abs(np.mod(np.diff(times), loop_end - loop_start) - spacing) < 0.005), times
    assert np.any(np.diff(times) < 0.0), times


def test_no_onsets_after_input_stop(engine, instrument):
    assert start_session(engine, "g1")["type"] == "input-started"
    instrument.play(plucks(6, spacing=0.3), loop=True)
    time.sleep(1.0)
    engine.request({"action": "input-stop", "requestId": "stop", "sessionId": "g1"}, types=["input-stopped"])
    # Events queued since the answer count too: none may be an onset.
    time.sleep(1.0)
    assert of_type(engine.drain(), "input-onset") == []


@pytest.mark.parametrize("signal, gain, rms_db, peak_db, clipped", [
    ("sine", 4.0, 20 * np.log10(0.25 / np.sqrt(2)), 20 * np.log10(0.25), False),
    ("square", 1.0, 0.0, 0.0, True),
])
def test_level_reads_the_raw_input_before_the_gain(engine, instrument, signal, gain, rms_db, peak_db, clipped):
    t = np.arange(RATE) / RATE
    samples = 0.25 * np.sin(2 * np.pi * 440.0 * t) if signal == "sine" else np.sign(np.sin(2 * np.pi * 100.0 * t))
    instrument.play(samples.astype(np.float32), loop=True)
    assert start_session(engine, "g1", inputGain=gain)["type"] == "input-started"
    time.sleep(0.3)
    events = of_type(events_during(engine, 0.8), "input-analysis")

    assert len(events) > 5
    for event in events:
        level = event["level"]
        assert list(event.keys())[-1] == "level" and list(level.keys()) == ["rmsDb", "peakDb", "clipped"]
        assert abs(level["rmsDb"] - rms_db) < 0.5 and abs(level["peakDb"] - peak_db) < 0.5
        assert level["clipped"] is clipped
