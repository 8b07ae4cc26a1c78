"""The practice controls end to end: the A-B loop and the key change, heard through a JACK
recorder while the real engine plays a real file at several speeds."""

import os
import time

import numpy as np
import pytest

from quorvin_e2e.harness import Recorder, command, load
from quorvin_e2e.media import HttpServer, dominant_frequency, write_wav

RATE = 48000
LOOP = (2.0, 3.0)
LOW, HIGH = 440.0, 660.0


def alternating_tone(seconds=8.0, rate=RATE, amplitude=0.5):
    """A tone that alternates between 440 and 660 Hz every half second without a phase jump, so
    each second of the track holds one rise to 660 Hz (at .5 s) and one fall to 440 Hz (at .0 s)."""
    t = np.arange(int(seconds * rate)) / rate
    frequency = np.where((t % 1.0) < 0.5, LOW, HIGH)
    phase = 2 * np.pi * np.cumsum(frequency) / rate
    mono = amplitude * np.sin(phase)
    return np.stack([mono, mono]).astype(np.float32), rate


@pytest.fixture(scope="module")
def tracks(tmp_path_factory):
    directory = str(tmp_path_factory.mktemp("practice"))
    paths = {}
    pure = 0.5 * np.sin(2 * np.pi * LOW * np.arange(30 * RATE) / RATE)
    for name, (samples, rate) in (("alternating", alternating_tone()),
                                  ("tone", (np.stack([pure, pure]).astype(np.float32), RATE))):
        paths[name] = os.path.join(directory, name + ".wav")
        write_wav(paths[name], samples, rate)
    server = HttpServer()
    for name, path in paths.items():
        server.serve_file("/" + name + ".wav", path)
    yield server
    server.stop()


def load_track(engine, server, name):
    reply = load(engine, server.url("/" + name + ".wav"), session="p")
    assert reply["type"] == "loaded", reply


def high_segments(signal, rate):
    """Per 10 ms window, whether the tone there is the high one (zero crossings per window)."""
    window = rate // 100
    count = len(signal) // window
    frames = signal[:count * window].reshape(count, window)
    crossings = np.count_nonzero(np.diff(np.signbit(frames), axis=1), axis=1)
    frequency = crossings * 100 / 2
    return frequency > (LOW + HIGH) / 2, window


def changes(high, window, rate, rising):
    """Times in seconds where the tone changes (to the high one when `rising`)."""
    edges = np.flatnonzero(np.diff(high.astype(int)) == (1 if rising else -1)) + 1
    return edges * window / rate


def largest_step_near(signal, times, rate, span=0.02):
    steps = []
    for t in times:
        i = int(t * rate)
        segment = signal[max(i - int(span * rate), 0):i + int(span * rate)]
        if len(segment) > 1:
            steps.append(np.max(np.abs(np.diff(segment))))
    return max(steps)


@pytest.mark.parametrize("speed", [1.0, 0.5, 1.5])
def test_a_loop_plays_round_after_round_without_a_seam(jack_server, player, tracks, speed):
    recorder = Recorder(jack_server)
    try:
        load_track(player, tracks, "alternating")
        command(player, "rate", ["ratechange"], value=speed)
        answer = command(player, "loop", ["loopchange"], start=LOOP[0], end=LOOP[1])
        assert (answer["loopStart"], answer["loopEnd"]) == LOOP
        command(player, "seek", ["seeked"], value=LOOP[0])
        time.sleep(0.3)  # let the recorder wire itself to the engine
        player.drain()
        recorder.start()
        command(player, "play", ["play"])
        # Five rounds and a bit, heard: under load the device's clock may lag the wall clock.
        deadline = time.monotonic() + 4 * 5.3 / speed
        while recorder.recording().shape[1] < (5.3 / speed + 0.4) * recorder.rate and time.monotonic() < deadline:
            time.sleep(0.1)
        recording = recorder.stop()[0]
        during = player.drain()
    finally:
        recorder.close()

    assert not [e for e in during if e["type"] == "ended"]
    states = [e for e in during if e["type"] == "state" and e["playing"]]
    assert len(states) > 20
    assert all(LOOP[0] <= e["currentTime"] <= LOOP[1] for e in states)
    assert all((e["loopStart"], e["loopEnd"]) == LOOP for e in states)

    # The rise to 660 Hz half way through the loop comes once a round: every second of track
    # time, 1 / speed seconds of what is heard.
    # The stretcher's start, from silence, is no change of the tone.
    onset = np.flatnonzero(np.abs(recording) > 0.1)[0] / recorder.rate
    high, window = high_segments(recording, recorder.rate)
    rises = changes(high, window, recorder.rate, rising=True)
    rises = rises[rises > onset + 0.2]
    falls = changes(high, window, recorder.rate, rising=False)
    assert len(rises) >= 5
    assert np.median(np.diff(rises)) == pytest.approx(1.0 / speed, abs=0.01)
    assert np.all(np.abs(np.diff(rises) - 1.0 / speed) < 0.03)

    # The fall back to 440 Hz is the seam (the loop's end wraps to its start): it steps no more
    # than the tone's own rise does, in the same recording.
    seams = falls[falls > onset + 0.2]
    assert len(seams) >= 4
    own = largest_step_near(recording, rises, recorder.rate)
    assert largest_step_near(recording, seams, recorder.rate) <= own * 1.1 + 0.002
    assert own <= 2 * np.pi * HIGH * 0.5 / recorder.rate * 1.15


def test_clearing_the_loop_lets_the_track_run_to_its_end_once(player, tracks):
    load_track(player, tracks, "alternating")
    command(player, "rate", ["ratechange"], value=2.0)
    command(player, "loop", ["loopchange"], start=6.0, end=7.0)
    command(player, "seek", ["seeked"], value=6.5)
    command(player, "play", ["play"])
    time.sleep(1.5)
    assert not [e for e in player.drain() if e["type"] == "ended"]

    cleared = command(player, "loop", ["loopchange"])
    assert (cleared["loopStart"], cleared["loopEnd"]) == (None, None)
    ended = player.next_event(types=["ended"], timeout=5.0)
    assert ended["currentTime"] == pytest.approx(8.0, abs=0.05) and ended["playing"] is False
    time.sleep(0.5)
    assert not [e for e in player.drain() if e["type"] == "ended"]


def settled_frequency(recorder, seconds=0.4, timeout=4.0):
    """The dominant frequency of the engine's output once two recordings in a row agree: on a
    loaded machine what the recorder hears can lag a command by more than the stretcher's latency,
    and a recording across the change mixes the old pitch with the new."""
    deadline = time.monotonic() + timeout
    previous = dominant_frequency(recorder.record(seconds)[0], recorder.rate, padding=16)
    while True:
        current = dominant_frequency(recorder.record(seconds)[0], recorder.rate, padding=16)
        if abs(current - previous) <= 0.0005 * current or time.monotonic() > deadline:
            return current
        previous = current


def test_the_key_changes_by_the_semitones_at_every_speed(jack_server, player, tracks):
    recorder = Recorder(jack_server)
    results = []
    try:
        load_track(player, tracks, "tone")
        command(player, "play", ["play"])
        time.sleep(0.3)  # let the recorder wire itself to the engine
        for speed in (0.5, 1.0, 1.5):
            command(player, "rate", ["ratechange"], value=speed)
            for semitones in (-12, -5, -1, 0.5, 3, 12):
                answer = command(player, "pitch", ["pitchchange"], value=semitones)
                assert answer["pitch"] == semitones and answer["rate"] == speed
                results.append((speed, semitones, settled_frequency(recorder)))
    finally:
        recorder.close()

    for speed, semitones, measured in results:
        expected = 440.0 * 2 ** (semitones / 12)
        assert measured == pytest.approx(expected, rel=0.001), (speed, semitones)
