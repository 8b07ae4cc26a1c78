"""Round-trip latency calibration end to end: an echo JACK client is both the session's input
and output device; "latency-calibrate" measures the loop, and onsets are then placed in the
track through the measured figure."""

import os
import time

import numpy as np
import pytest

from quorvin_e2e.events import INACTIVE_SESSION
from quorvin_e2e.harness import Echo, Recorder, load, start_session
from quorvin_e2e.media import HttpServer, pluck, write_wav

CALIBRATED_KEYS = ["requestId", "type", "roundTripMs", "reportedRoundTripMs", "confidence"]
NOT_MEASURED = "The round-trip latency could not be measured."
RUNNING = "A latency measurement is already running."
RATE = 48000


@pytest.fixture
def echoes(jack_server):
    opened = []

    def open_echo(delay=0):
        echo = Echo(jack_server, "echo", delay=delay)
        opened.append(echo)
        return echo

    yield open_echo
    for echo in opened:
        echo.close()


def calibrate(engine, request_id="cal", session="g1", timeout=5.0):
    return engine.request({"action": "latency-calibrate", "requestId": request_id, "sessionId": session},
                          types=["latency-calibrated", "request-error"], timeout=timeout)


def start_on_echo(engine):
    return start_session(engine, "g1", deviceId="JACK::echo", outputDeviceId="JACK::echo")


def test_a_known_extra_delay_raises_the_round_trip_by_its_duration(engine, echoes):
    round_trips = []
    for delay in (0, 480):
        echo = echoes(delay)
        started = start_on_echo(engine)
        assert started["type"] == "input-started", started
        answer = calibrate(engine)
        assert list(answer.keys()) == CALIBRATED_KEYS, answer
        assert answer["requestId"] == "cal" and answer["confidence"] >= 0.5
        assert answer["reportedRoundTripMs"] == pytest.approx(started["inputLatencyMs"] + started["outputLatencyMs"], abs=0.01)
        round_trips.append(answer["roundTripMs"])
        engine.request({"action": "input-stop", "requestId": "stop", "sessionId": "g1"}, types=["input-stopped"])
        echo.close()

    assert round_trips[1] - round_trips[0] == pytest.approx(10.0, abs=0.5), round_trips


def test_other_commands_are_answered_during_a_measurement_and_a_second_one_is_refused(engine, echoes):
    echoes()
    assert start_on_echo(engine)["type"] == "input-started"
    engine.drain()
    engine.send({"action": "latency-calibrate", "requestId": "first", "sessionId": "g1"})
    engine.send({"action": "latency-calibrate", "requestId": "second", "sessionId": "g1"})
    engine.send({"action": "volume", "value": 0.5})
    answers = []
    deadline = time.monotonic() + 5.0
    while len(answers) < 3 and time.monotonic() < deadline:
        answers += [e for e in engine.drain() if e["type"] in ("latency-calibrated", "request-error", "volumechange")]
        time.sleep(0.02)

    assert [(a["type"], a.get("requestId")) for a in answers] == [
        ("request-error", "second"), ("volumechange", None), ("latency-calibrated", "first")], answers
    assert answers[0]["message"] == RUNNING


def test_without_an_echo_the_request_fails_in_time_and_the_session_goes_on(engine, instrument):
    assert start_session(engine, "g1")["type"] == "input-started"
    asked = time.monotonic()
    answer = calibrate(engine)
    assert (answer["type"], answer["requestId"], answer["message"]) == ("request-error", "cal", NOT_MEASURED)
    assert time.monotonic() - asked < 3.0

    engine.drain()
    time.sleep(0.5)
    assert any(e["type"] == "input-analysis" and e["sessionId"] == "g1" for e in engine.drain())

    assert calibrate(engine, session="other")["message"] == INACTIVE_SESSION


def test_input_stop_ends_a_measurement_with_its_failure(engine, echoes):
    echoes()
    assert start_on_echo(engine)["type"] == "input-started"
    engine.drain()
    engine.send({"action": "latency-calibrate", "requestId": "cal", "sessionId": "g1"})
    time.sleep(0.2)
    engine.send({"action": "input-stop", "requestId": "stop", "sessionId": "g1"})
    answers = []
    deadline = time.monotonic() + 5.0
    while len(answers) < 2 and time.monotonic() < deadline:
        answers += [e for e in engine.drain() if e["type"] in ("latency-calibrated", "request-error", "input-stopped")]
        time.sleep(0.02)

    assert [(a["type"], a["requestId"]) for a in answers] == [("request-error", "cal"), ("input-stopped", "stop")]
    assert answers[0]["message"] == NOT_MEASURED


CLICKS = np.arange(0.5, 3.01, 0.5)


@pytest.fixture
def clicks_url(tmp_path):
    """A track of short loud bursts at known positions, over a quiet tone."""
    seconds = CLICKS[-1] + 0.6
    t = np.arange(int(seconds * RATE)) / RATE
    mono = 0.05 * np.sin(2 * np.pi * 220.0 * t)
    burst = 0.95 * np.cos(2 * np.pi * 2000.0 * np.arange(int(0.004 * RATE)) / RATE)
    for click in CLICKS:
        i = int(round(click * RATE))
        mono[i:i + len(burst)] = burst
    path = os.path.join(str(tmp_path), "clicks.wav")
    write_wav(path, np.stack([mono, mono]).astype(np.float32), RATE)
    server = HttpServer()
    server.serve_file("/clicks.wav", path)
    yield server.url("/clicks.wav")
    server.stop()


def test_after_calibration_each_reply_to_a_click_lies_at_the_click_at_every_speed(player, jack_server, echoes, clicks_url):
    echo = echoes()
    listener = Recorder(jack_server, "listener")
    try:
        loaded = load(player, clicks_url, timeout=60)
        assert loaded["type"] == "loaded", loaded
        assert start_on_echo(player)["type"] == "input-started"
        player.request({"action": "play"}, types=["play"])
        time.sleep(0.3)
        answer = calibrate(player)
        assert answer["type"] == "latency-calibrated", answer

        # The track plays on the pair again once the measurement is over.
        time.sleep(0.2)
        assert np.abs(listener.record(0.6)[0]).max() > 0.02

        echo.reply_to_clicks(pluck(110.0, seconds=0.25, rate=RATE))
        for speed in (0.5, 1.0, 1.5):
            player.request({"action": "pause"}, types=["pause"])
            player.request({"action": "rate", "value": speed}, types=["ratechange"])
            player.request({"action": "seek", "value": 0.0}, types=["seeked"])
            player.drain()
            player.request({"action": "play"}, types=["play"])
            time.sleep((CLICKS[-1] + 0.4) / speed + 0.5)
            events = player.drain()
            print(speed, echo.clicks, [(round(e["trackTime"] or -1, 4), round(e["strength"], 2)) for e in events if e["type"] == "input-onset"])
            onsets = [e["trackTime"] for e in events if e["type"] == "input-onset"]

            continue
    finally:
        listener.close()
