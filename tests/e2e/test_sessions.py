"""Input sessions end to end: a JACK "instrument" client is the player's guitar, a JACK
recorder listens to what the engine sends out."""

import time

import numpy as np
import pytest

from harness import Instrument, start_session
from media import HttpServer, body_route, tone_track, write_wav

STARTED_KEYS = ["requestId", "type", "sessionId", "deviceId", "deviceName", "deviceType", "sampleRate",
                "inputLatencyMs", "outputLatencyMs", "bufferSize", "sharedInputsAndOutputs", "outputDeviceId",
                "outputDeviceName", "inputChannels", "outputChannels"]


def sine(frequency, seconds=1.0, rate=48000, amplitude=0.5):
    t = np.arange(int(seconds * rate)) / rate
    return (amplitude * np.sin(2 * np.pi * frequency * t)).astype(np.float32)


def level_at(recording, rate, frequency):
    """Amplitude of one frequency in a recording (single-bin DFT over whole periods)."""
    n = int(len(recording) // (rate / frequency) * (rate / frequency))
    if n <= 0:
        return 0.0
    t = np.arange(n) / rate
    return 2 * abs(np.dot(recording[:n], np.exp(-2j * np.pi * frequency * t))) / n


@pytest.fixture
def instrument(instrument):
    instrument.play(sine(220.0), loop=True)
    return instrument


def hear(recorder, seconds=0.6):
    time.sleep(0.3)  # the engine's client may just have been reopened; let the wiring follow
    return recorder.record(seconds)[0]


def test_input_devices_lists_instrument_clients(engine, instrument):
    reply = engine.request({"action": "input-devices", "requestId": 1}, types=["input-devices"])
    ids = [d["id"] for d in reply["devices"]]
    assert "JACK::instrument" in ids and "JACK::system" in ids
    for device in reply["devices"]:
        assert list(device.keys()) == ["id", "name", "deviceType", "isDefault"]
    assert sum(d["isDefault"] for d in reply["devices"]) == 1


def test_a_session_monitors_the_instrument_through_the_chosen_tone(engine, instrument, recorder, jack_server):
    started = start_session(engine, tonePreset="direct", monitorLevel=100)
    assert list(started.keys()) == STARTED_KEYS
    assert (started["sessionId"], started["deviceId"], started["deviceName"], started["deviceType"]) == \
        ("g1", "JACK::instrument", "instrument", "JACK")
    assert started["sampleRate"] == jack_server.rate
    assert started["bufferSize"] == jack_server.period
    assert started["inputChannels"] and started["outputChannels"]
    assert started["sharedInputsAndOutputs"] is False

    heard = level_at(hear(recorder), recorder.rate, 220.0)
    assert heard > 0.05

    # A configure for another session changes nothing; ours turns the monitor off.
    engine.send({"action": "input-configure", "sessionId": "other", "options": {"tonePreset": "off"}})
    assert level_at(hear(recorder), recorder.rate, 220.0) > 0.05
    engine.send({"action": "input-configure", "sessionId": "g1", "options": {"tonePreset": "off"}})
    assert level_at(hear(recorder), recorder.rate, 220.0) < 0.001

    # A stop with the wrong id keeps the session running.
    engine.send({"action": "input-configure", "sessionId": "g1", "options": {"tonePreset": "direct"}})
    wrong = engine.request({"action": "input-stop", "requestId": "s", "sessionId": "nope"}, types=["request-error"])
    assert wrong["message"] == "The input session is no longer active."
    assert level_at(hear(recorder), recorder.rate, 220.0) > 0.05

    stopped = engine.request({"action": "input-stop", "requestId": "s", "sessionId": "g1"}, types=["input-stopped"])
    assert list(stopped.keys()) == ["requestId", "type"]
    assert level_at(hear(recorder), recorder.rate, 220.0) < 0.001
    assert engine.quit() == 0
    assert engine.stderr_lines == []


def test_playback_goes_on_through_sessions(engine, instrument, recorder, tmp_path):
    samples, rate = tone_track(seconds=8.0, frequency=660.0, amplitude=0.3)
    write_wav(str(tmp_path / "long.wav"), samples, rate)
    server = HttpServer()
    try:
        with open(tmp_path / "long.wav", "rb") as f:
            url = server.add("/long.wav", body_route(f.read()))
        assert engine.request({"action": "load", "sessionId": "p", "url": url}, types=["loaded"], timeout=30)["duration"] > 7
        engine.request({"action": "play"}, types=["play"])
        start_session(engine, tonePreset="direct", monitorLevel=100)
        mixed = hear(recorder)
        assert level_at(mixed, recorder.rate, 660.0) > 0.05
        assert level_at(mixed, recorder.rate, 220.0) > 0.05
        engine.request({"action": "input-stop", "requestId": "x", "sessionId": "g1"}, types=["input-stopped"])
        after = hear(recorder)
        assert level_at(after, recorder.rate, 660.0) > 0.05
        assert level_at(after, recorder.rate, 220.0) < 0.01  # the track's clicks leak a little into any bin
        state = engine.next_event(types=["state"])
        assert state["playing"] is True
    finally:
        server.stop()


@pytest.mark.parametrize("device_id, message", [
    ("JACK::nobody", "The selected audio input is unavailable."),
    ("jack::instrument", "The selected audio input is unavailable."),
    ("JACK::instrument::", "The selected audio input is unavailable."),
    ("Instrument", "The selected audio input is unavailable."),
])
def test_unknown_inputs_are_refused(engine, instrument, device_id, message):
    reply = start_session(engine, deviceId=device_id)
    assert (reply["type"], reply["message"], reply["requestId"]) == ("request-error", message, "start")
    assert engine.request({"action": "input-devices", "requestId": "alive"}, types=["input-devices"])


def test_an_input_that_vanishes_is_unavailable_and_the_engine_goes_on(engine, jack_server):
    guitar = Instrument(jack_server, "vanishing")
    reply = engine.request({"action": "input-devices", "requestId": 1}, types=["input-devices"])
    assert "JACK::vanishing" in [d["id"] for d in reply["devices"]]
    guitar.close()
    assert start_session(engine, deviceId="JACK::vanishing")["message"] == "The selected audio input is unavailable."

    # And one that vanishes during a session.
    guitar = Instrument(jack_server, "vanishing")
    assert start_session(engine, deviceId="JACK::vanishing")["type"] == "input-started"
    guitar.close()
    time.sleep(0.3)
    engine.send({"action": "input-configure", "sessionId": "g1", "options": {"monitorLevel": 50}})
    assert engine.request({"action": "input-stop", "requestId": "x", "sessionId": "g1"},
                          types=["input-stopped"])["type"] == "input-stopped"
    assert engine.quit() == 0
