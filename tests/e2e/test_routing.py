"""Routing queries and output selection on a private JACK server."""

import time

import numpy as np

from quorvin_e2e.events import INPUT_UNAVAILABLE, ROUTING_KEYS
from quorvin_e2e.harness import Instrument, Recorder, load
from quorvin_e2e.media import HttpServer, body_route, level_at, sine, tone_track, wav_bytes


def serve_tone(frequency, seconds=10.0):
    server = HttpServer({"/tone.wav": body_route(wav_bytes(*tone_track(seconds, frequency=frequency, amplitude=0.3)))})
    return server, server.url("/tone.wav")


def test_routing_query_describes_the_pair_without_disturbing_playback(engine, jack_server):
    instrument = Instrument(jack_server, "instrument", channels=2)
    listener = Recorder(jack_server, "listener")
    output_only = Recorder(jack_server, "speakers", follow=None)
    server, url = serve_tone(660.0)
    try:
        assert load(engine, url, session="p")["type"] == "loaded"
        engine.request({"action": "play"}, types=["play"])
        time.sleep(0.4)
        listener.start()
        reply = engine.request({"action": "input-routing", "requestId": "q",
                                "options": {"deviceId": "JACK::instrument", "outputDeviceId": "JACK::speakers"}},
                               types=["input-routing"])
        time.sleep(0.3)
        recording = listener.stop()[0]
    finally:
        instrument.close()
        output_only.close()
        listener.close()
        server.stop()

    assert list(reply.keys()) == ROUTING_KEYS
    assert (reply["deviceId"], reply["deviceType"], reply["sharedInputsAndOutputs"]) == ("JACK::instrument", "JACK", False)
    assert (reply["outputDeviceId"], reply["outputDeviceName"]) == ("JACK::speakers", "speakers")
    outputs = {d["id"]: d for d in reply["outputDevices"]}
    assert {"JACK::system", "JACK::speakers"} <= set(outputs)
    assert all(list(d.keys()) == ["id", "name", "isDefault"] for d in reply["outputDevices"])
    assert sum(d["isDefault"] for d in reply["outputDevices"]) == 1
    assert len(reply["inputChannels"]) == 2 and len(reply["outputChannels"]) == 2

    # Playback never stopped while the query ran: no silent stretch longer than a few blocks.
    block = 256
    quiet = np.abs(recording[: len(recording) // block * block]).reshape(-1, block).max(axis=1) < 0.01
    longest, run = 0, 0
    for q in quiet:
        run = run + 1 if q else 0
        longest = max(longest, run)
    assert longest <= 2


def test_routing_errors(engine):
    reply = engine.request({"action": "input-routing", "requestId": 5, "options": {"deviceId": "JACK::nobody"}},
                           types=["input-routing", "request-error"])
    assert (reply["type"], reply["requestId"], reply["message"]) == \
        ("request-error", "5", INPUT_UNAVAILABLE)
    default = engine.request({"action": "input-routing", "requestId": 6}, types=["input-routing"])
    assert default["deviceId"] == "JACK::system"


def test_output_device_moves_playback_and_monitoring_to_the_recorder(engine, jack_server):
    instrument = Instrument(jack_server, "instrument")
    instrument.play(sine(220.0), loop=True)
    recorder = Recorder(jack_server, "recorder", follow=None)
    server, url = serve_tone(660.0)
    try:
        assert load(engine, url, session="p")["type"] == "loaded"
        engine.request({"action": "play"}, types=["play"])
        selected = engine.request({"action": "output-device", "requestId": "o",
                                   "options": {"deviceId": "JACK::recorder"}}, types=["output-device-selected", "request-error"])
        assert list(selected.keys()) == ["requestId", "type", "deviceId", "deviceName", "outputChannels"]
        assert (selected["deviceId"], selected["deviceName"]) == ("JACK::recorder", "recorder")
        time.sleep(0.3)
        assert level_at(recorder.record(0.5)[0], recorder.rate, 660.0) > 0.05

        # A session started without an output choice goes to the driver's default output...
        started = engine.request({"action": "input-start", "requestId": "s", "sessionId": "g",
                                  "options": {"deviceId": "JACK::instrument", "tonePreset": "direct", "monitorLevel": 100}},
                                 types=["input-started", "request-error"], timeout=20)
        assert (started["type"], started["outputDeviceId"]) == ("input-started", "JACK::system")
        # ... and moves to the recorder with its input kept open.
        engine.request({"action": "output-device", "requestId": "o1", "options": {"deviceId": "recorder"}},
                       types=["output-device-selected"])
        time.sleep(0.3)
        heard = recorder.record(0.5)[0]
        assert level_at(heard, recorder.rate, 220.0) > 0.05 and level_at(heard, recorder.rate, 660.0) > 0.05

        # Choosing the current output again answers without reopening: the session's input stays open.
        again = engine.request({"action": "output-device", "requestId": "o2",
                                "options": {"deviceId": "JACK::recorder", "inputDeviceId": "JACK::system"}},
                               types=["output-device-selected", "request-error"])
        assert again["type"] == "output-device-selected", (again, engine.stderr_lines)
        assert again["deviceId"] == "JACK::recorder"
        assert level_at(recorder.record(0.5)[0], recorder.rate, 220.0) > 0.05

        refused = engine.request({"action": "output-device", "requestId": "o3",
                                  "options": {"deviceId": "ALSA::default"}}, types=["output-device-selected", "request-error"])
        assert refused["type"] == "request-error"
    finally:
        instrument.close()
        recorder.close()
        server.stop()
    assert engine.quit() == 0
