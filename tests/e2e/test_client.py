"""The Python client's requests against the real engine: answers matched to their requests,
refusals as errors, and the ways an engine ends."""

import os
import signal
import threading
import time

import pytest

from quorvin_audio_host import AudioHost, AudioHostError
from quorvin_e2e.events import DOWNLOAD, INACTIVE_SESSION, INPUT_UNAVAILABLE, NO_TRACK
from quorvin_e2e.harness import CONFORMANCE, HOST_BINARY
from quorvin_e2e.media import HttpServer, body_route, stalled_route, tone_track, wav_bytes


@pytest.fixture
def http():
    track = wav_bytes(*tone_track(seconds=2.0))
    server = HttpServer({"/track.wav": body_route(track)})
    server.track = track
    yield server
    server.stop()


@pytest.fixture
def host(jack_server):
    # The first answer waits for the device to open, which an instrumented engine on a busy
    # machine can take longer than the client's usual limit for.
    started = AudioHost.start(env=jack_server.env(), binary=HOST_BINARY, conformance=CONFORMANCE, request_timeout=30.0)
    yield started
    started.kill()
    assert started.malformed == []
    assert started.stderr_lines == []


def test_every_request_resolves_with_its_own_answer(host, http, instrument):
    devices = host.input_devices()
    assert "JACK::instrument" in [d["id"] for d in devices["devices"]]
    assert host.input_routing(deviceId="JACK::instrument")["deviceId"] == "JACK::instrument"
    assert host.select_output(deviceId="JACK::system")["deviceName"] == "system"
    assert host.load("p", http.url("/track.wav"))["duration"] == pytest.approx(2.0)
    for call, answer, member, value in [
        (lambda: host.set_rate(3), "ratechange", "rate", 2.0),
        (lambda: host.set_volume(0.5), "volumechange", "volume", 0.5),
        (lambda: host.set_pitch(-20), "pitchchange", "pitch", -12.0),
        (lambda: host.set_loop(0.5, 1.5), "loopchange", "loopEnd", 1.5),
        (host.clear_loop, "loopchange", "loopStart", None),
        (host.play, "play", "playing", True),
        (lambda: host.seek(1.0), "seeked", "currentTime", pytest.approx(1.0, abs=0.02)),
        (host.pause, "pause", "playing", False),
        (host.stop, "pause", "currentTime", 0),
    ]:
        event = call()
        assert (event["type"], event[member]) == (answer, value)
    started = host.input_start("g1", deviceId="JACK::instrument")
    assert (started["type"], started["sessionId"]) == ("input-started", "g1")
    host.input_configure("g1", chordJobs=[{"key": "A", "notes": [{"s": 1, "f": 0}]}])
    analysed = threading.Event()
    host.on("input-analysis", lambda event: event["chords"] and analysed.set())
    assert analysed.wait(10)
    assert host.input_stop("g1")["type"] == "input-stopped"
    assert host.quit() == 0


def test_refusals_raise_the_engines_message(host, http):
    cases = [
        (host.play, NO_TRACK),
        (lambda: host.input_stop("nobody"), INACTIVE_SESSION),
        (lambda: host.latency_calibrate("nobody"), INACTIVE_SESSION),
        (lambda: host.input_start("g", deviceId="JACK::nobody"), INPUT_UNAVAILABLE),
        (lambda: host.load("bad", http.url("/missing.wav")), DOWNLOAD),
    ]
    for call, message in cases:
        with pytest.raises(AudioHostError) as refused:
            call()
        assert refused.value.message == message
    assert host.input_devices()["type"] == "input-devices"


def test_a_request_without_an_answer_in_time_fails_and_leaves_nothing_waiting(host, http):
    release = threading.Event()
    http.add("/stalled.wav", stalled_route(http.track, 1000, release))
    with pytest.raises(AudioHostError, match="no answer to 'load'"):
        host.load("slow", http.url("/stalled.wav"), timeout=0.5)
    release.set()
    late = host.next_event(timeout=20, types=["loaded", "error"])
    assert late["sessionId"] == "slow"
    # The late answer was no one's; the next request gets its own.
    assert host.set_volume(0.25)["volume"] == 0.25


def test_an_engine_that_dies_mid_request_fails_the_request_and_reports_its_end(host, http):
    release = threading.Event()
    http.add("/stalled.wav", stalled_route(http.track, 1000, release))
    ends = []
    host.on("exit", lambda status, stderr: ends.append(status))
    threading.Timer(0.5, os.kill, (host.process.pid, signal.SIGKILL)).start()
    started = time.monotonic()
    with pytest.raises(AudioHostError, match="ended before answering"):
        host.load("dies", http.url("/stalled.wav"))
    release.set()
    assert time.monotonic() - started < 10
    assert ends == [-signal.SIGKILL]
    with pytest.raises(AudioHostError):
        host.input_devices()


def test_an_engine_that_cannot_start_raises_its_standard_error_and_status(no_audio_env):
    with pytest.raises(AudioHostError, match=r"^the engine exited with status 1: \S"):
        AudioHost.start(env=no_audio_env, binary=HOST_BINARY)
