"""Input sessions end to end: a JACK "instrument" client is the player's guitar, a JACK
recorder listens to what the engine sends out."""

import time

import pytest

from quorvin_e2e.events import INACTIVE_SESSION, INPUT_UNAVAILABLE, STARTED_KEYS
from quorvin_e2e.harness import Instrument, load, start_session
from quorvin_e2e.media import HttpServer, body_route, level_at, sine, tone_track, wav_bytes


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
    assert wrong["message"] == INACTIVE_SESSION
    assert level_at(hear(recorder), recorder.rate, 220.0) > 0.05

    stopped = engine.request({"action": "input-stop", "requestId": "s", "sessionId": "g1"}, types=["input-stopped"])
    assert list(stopped.keys()) == ["requestId", "type"]
    assert level_at(hear(recorder), recorder.rate, 220.0) < 0.001
    assert engine.quit() == 0
    assert engine.stderr_lines == []


def test_playback_goes_on_through_sessions(engine, instrument, recorder):
    server = HttpServer({"/long.wav": body_route(wav_bytes(*tone_track(seconds=8.0, frequency=660.0, amplitude=0.3)))})
    try:
        assert load(engine, server.url("/long.wav"), session="p")["duration"] > 7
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


@pytest.mark.parametrize("device_id", ["JACK::nobody", "jack::instrument", "JACK::instrument::", "Instrument"])
def test_unknown_inputs_are_refused(engine, instrument, device_id):
    reply = start_session(engine, deviceId=device_id)
    assert (reply["type"], reply["message"], reply["requestId"]) == ("request-error", INPUT_UNAVAILABLE, "start")
    assert engine.request({"action": "input-devices", "requestId": "alive"}, types=["input-devices"])


def test_an_input_that_vanishes_is_unavailable_and_the_engine_goes_on(engine, jack_server):
    guitar = Instrument(jack_server, "vanishing")
    reply = engine.request({"action": "input-devices", "requestId": 1}, types=["input-devices"])
    assert "JACK::vanishing" in [d["id"] for d in reply["devices"]]
    guitar.close()
    assert start_session(engine, deviceId="JACK::vanishing")["message"] == INPUT_UNAVAILABLE

    # And one that vanishes during a session.
    guitar = Instrument(jack_server, "vanishing")
    assert start_session(engine, deviceId="JACK::vanishing")["type"] == "input-started"
    guitar.close()
    time.sleep(0.3)
    engine.send({"action": "input-configure", "sessionId": "g1", "options": {"monitorLevel": 50}})
    assert engine.request({"action": "input-stop", "requestId": "x", "sessionId": "g1"},
                          types=["input-stopped"])["type"] == "input-stopped"
    assert engine.quit() == 0
