"""Faults end to end: the audio server going away or freezing under the engine, a network that
stalls, breaks off or loops, a temporary directory that cannot be written, a front-end that stops
listening, and a flood of commands. Whatever happens, the engine keeps answering, reports
nothing that is not so, and ends cleanly."""

import os
import signal
import threading
import time

import pytest

from quorvin_e2e.events import DOWNLOAD, INPUT_UNAVAILABLE, SAVE
from quorvin_e2e.harness import Instrument, events_during, load, of_type, start_session
from quorvin_e2e.media import (HttpServer, body_route, chunked_truncated_route, pluck, redirect_route, reset_route,
                               stalled_route, tone_track, wav_bytes)

A2 = 110.0
SERVER_ENDS = [pytest.param(signal.SIGTERM, id="shut-down"), pytest.param(signal.SIGKILL, id="crashed")]


@pytest.fixture(scope="module")
def track_bytes():
    return wav_bytes(*tone_track(seconds=10.0))


@pytest.fixture
def http(track_bytes):
    server = HttpServer({"/track.wav": body_route(track_bytes)})
    yield server
    server.stop()


@pytest.fixture
def guitar(jack_server):
    client = Instrument(jack_server, "instrument")
    client.play(pluck(A2, seconds=1.5), loop=True)
    yield client
    client.close()


@pytest.fixture
def practising(engine, http, guitar):
    """The engine plays a track while a session analyses the guitar."""
    assert load(engine, http.url("/track.wav"))["type"] == "loaded"
    engine.request({"action": "play"}, types=["play"])
    assert start_session(engine)["type"] == "input-started"
    return engine


# ---- The audio server goes away ------------------------------------------------------------

@pytest.mark.parametrize("how", SERVER_ENDS)
def test_audio_server_lost_during_playback(jack_server, engine, http, how):
    assert load(engine, http.url("/track.wav"))["type"] == "loaded"
    engine.request({"action": "play"}, types=["play"])
    before = of_type(events_during(engine, 0.5), "state")
    assert before and all(e["playing"] for e in before)

    jack_server.end(how)
    time.sleep(0.3)  # the engine hears of it

    # The ticks go on, saying that nothing plays and the position stands still.
    states = of_type(events_during(engine, 1.0), "state")
    assert len(states) >= 10
    assert not any(e["playing"] for e in states)
    assert len({e["currentTime"] for e in states}) == 1

    # Commands are answered, and none of them pretends to play or to have found a device.
    assert engine.request({"action": "play"}, types=["play"])["playing"] is False
    seeked = engine.request({"action": "seek", "value": 5}, types=["seeked"])
    assert (seeked["currentTime"], seeked["playing"]) == (5, False)
    assert engine.request({"action": "input-devices", "requestId": "d"}, types=["input-devices"])["devices"] == []
    refused = engine.request({"action": "output-device", "requestId": "o", "options": {}},
                             types=["output-device-selected", "request-error"])
    assert refused["type"] == "request-error"

    # Once a server is back, choosing the output again resumes the track where it stood.
    jack_server.start()
    selected = engine.request({"action": "output-device", "requestId": "o2", "options": {}},
                              types=["output-device-selected", "request-error"])
    assert selected["type"] == "output-device-selected" and selected["outputChannels"]
    resumed = of_type(events_during(engine, 0.5), "state")
    assert resumed and all(e["playing"] for e in resumed)
    # From where it stood (the first tick may come before the new device's first block), onwards.
    assert 5 <= resumed[0]["currentTime"] < resumed[-1]["currentTime"]

    assert engine.quit() == 0
    assert engine.stderr_lines == []


@pytest.mark.parametrize("how", SERVER_ENDS)
def test_audio_server_lost_during_a_session(jack_server, engine, guitar, how):
    assert start_session(engine, tonePreset="direct")["type"] == "input-started"
    engine.send({"action": "input-configure", "sessionId": "g1",
                 "options": {"chordJobs": [{"key": "open A", "notes": [{"s": 1, "f": 0}]}]}})
    assert of_type(events_during(engine, 0.5), "input-analysis")

    jack_server.end(how)
    gone_at_ms = time.time() * 1000
    guitar.close()
    time.sleep(0.3)

    # No analysis of input that was never captured: none of input from after the server's end,
    # and none at all once the engine has heard of it.
    assert not of_type(events_during(engine, 1.0), "input-analysis")
    captured = [e["timing"]["capturedAtMs"] for e in of_type(engine.all_events, "input-analysis")]
    assert max(captured) <= gone_at_ms

    engine.send({"action": "input-configure", "sessionId": "g1", "options": {"monitorLevel": 80}})
    assert start_session(engine, session="g2")["message"] == INPUT_UNAVAILABLE
    routing = engine.request({"action": "input-routing", "requestId": "r", "options": {"deviceId": "JACK::instrument"}},
                             types=["input-routing", "request-error"])
    assert routing["type"] == "request-error"

    # With the server and the instrument back, the same input opens again and is analysed.
    jack_server.start()
    returned = Instrument(jack_server, "instrument")
    try:
        returned.play(pluck(A2, seconds=1.5), loop=True)
        assert start_session(engine, session="g3")["type"] == "input-started"
        analyses = of_type(events_during(engine, 1.0), "input-analysis")
        assert [e for e in analyses if e["pitch"].get("note") == "A2"]
        assert engine.request({"action": "input-stop", "requestId": "s", "sessionId": "g3"},
                              types=["input-stopped"])["type"] == "input-stopped"
    finally:
        returned.close()

    assert engine.quit() == 0
    assert engine.stderr_lines == []


def test_a_frozen_audio_server_is_not_analysed_as_if_it_still_played(jack_server, engine, guitar):
    assert start_session(engine)["type"] == "input-started"
    assert of_type(events_during(engine, 0.5), "input-analysis")

    jack_server.process.send_signal(signal.SIGSTOP)
    try:
        time.sleep(0.2)
        frozen = of_type(events_during(engine, 1.0), "input-analysis")
    finally:
        jack_server.process.send_signal(signal.SIGCONT)

    assert frozen == []
    assert of_type(events_during(engine, 1.0), "input-analysis")
    assert engine.quit() == 0


# ---- The network fails -----------------------------------------------------------------------

def test_a_stalled_download_ends_after_the_low_speed_limit(jack_server, start_engine, http, track_bytes, tmp_path,
                                                           guitar):
    """JUCE's download gives up when less than 100 bytes a second arrive for the 30 s connection
    timeout. Both stalls run at once in two engines, so the test takes about 31 s; it allows 45 s
    for each error."""
    release = threading.Event()
    urls = {
        "headers": http.add("/no-headers.wav", stalled_route(track_bytes, None, release)),
        "body": http.add("/half-body.wav", stalled_route(track_bytes, len(track_bytes) // 2, release)),
    }
    engines, temporary = {}, {}
    try:
        for name in urls:
            temporary[name] = tmp_path / name
            temporary[name].mkdir()
            env = jack_server.env()
            env["TMPDIR"] = str(temporary[name])
            engines[name] = start_engine(env)
        assert start_session(engines["body"])["type"] == "input-started"

        started = time.monotonic()
        for name, url in urls.items():
            engines[name].send({"action": "load", "sessionId": name, "url": url})

        # The load holds the commands back, but the session's analysis goes on meanwhile.
        assert of_type(events_during(engines["body"], 2.0), "input-analysis")
        assert os.listdir(temporary["body"])

        for name, engine in engines.items():
            failed = engine.next_event(timeout=45, types=["loaded", "error"])
            elapsed = time.monotonic() - started
            assert (failed["type"], failed["message"], failed["sessionId"]) == ("error", DOWNLOAD, name)
            assert 25 < elapsed < 45, (name, elapsed)
            assert os.listdir(temporary[name]) == []
            assert load(engine, http.url("/track.wav"))["type"] == "loaded"
            assert engine.quit() == 0
            assert engine.stderr_lines == []
    finally:
        release.set()


def test_a_broken_off_download_is_an_error_and_leaves_no_file(player, http, track_bytes, engine_tmp):
    cut = len(track_bytes) // 3
    cases = [
        ("/chunked-cut.wav", chunked_truncated_route(track_bytes, cut)),
        ("/reset.wav", reset_route(track_bytes, cut)),
    ]
    for path, route in cases:
        reply = load(player, http.add(path, route))
        assert (reply["type"], reply.get("message")) == ("error", DOWNLOAD), path
        assert os.listdir(engine_tmp) == [], path
    assert load(player, http.url("/track.wav"))["type"] == "loaded"
    assert player.quit() == 0
    assert player.stderr_lines == []


def test_at_most_five_redirects_are_followed(player, http, track_bytes, tmp_path):
    def chain(name, hops, target):
        for hop in range(hops, 0, -1):
            target = http.add("/%s-%d.wav" % (name, hop), redirect_route(target))
        return target

    local = tmp_path / "local.wav"
    local.write_bytes(track_bytes)
    http.add("/loop-a.wav", redirect_route(http.url("/loop-b.wav")))
    http.add("/loop-b.wav", redirect_route(http.url("/loop-a.wav")))
    cases = [
        (chain("five", 5, http.url("/track.wav")), "loaded"),
        (chain("six", 6, http.url("/track.wav")), "error"),
        (http.url("/loop-a.wav"), "error"),
        (chain("to-file", 1, "file://" + str(local)), "error"),  # a server never reaches local files
    ]
    for url, expected in cases:
        reply = load(player, url)
        assert reply["type"] == expected, (url, reply)
        if expected == "error":
            assert reply["message"] == DOWNLOAD, url
    assert player.quit() == 0


# ---- The temporary directory cannot be written ---------------------------------------------

def unwritable_directories(root):
    plain = root / "plain-file"
    plain.write_text("not a directory")
    return {
        "a regular file": str(plain),
        "a path under a file": str(plain / "below"),
        "a missing directory": str(root / "missing" / "below"),
        "a directory root cannot write": "/proc",
    }


def test_an_unwritable_temporary_directory_fails_the_load_and_nothing_else(jack_server, start_engine, http, tmp_path):
    for what, directory in unwritable_directories(tmp_path).items():
        env = jack_server.env()
        env["TMPDIR"] = directory
        engine = start_engine(env)
        for attempt in range(2):
            reply = load(engine, http.url("/track.wav"), session="s%d" % attempt)
            assert (reply["type"], reply.get("message")) == ("error", SAVE), what
        stop = engine.request({"action": "stop"}, types=["pause"])
        assert (stop["sessionId"], stop["duration"]) == ("", 0), what
        assert engine.quit() == 0, what
        assert engine.stderr_lines == [], what


# ---- The front-end stops listening -------------------------------------------------------------

def send_ignoring_a_closed_pipe(engine, command):
    try:
        engine.send(command)
    except BrokenPipeError:
        pass  # the engine may already have ended


ENDINGS = {
    "the next command": lambda engine: send_ignoring_a_closed_pipe(engine, {"action": "input-devices", "requestId": "x"}),
    "quit": lambda engine: send_ignoring_a_closed_pipe(engine, {"action": "quit"}),
    "the end of input": lambda engine: engine.close_input(),
}


@pytest.mark.parametrize("ending", list(ENDINGS))
def test_a_closed_standard_output_during_playback_and_a_session_ends_cleanly(practising, ending):
    # Status ticks and analyses keep failing to reach anyone until the front-end acts.
    practising.close_output()
    time.sleep(0.5)
    ENDINGS[ending](practising)
    assert practising.process.wait(timeout=20) == 0
    practising.wait()
    assert practising.stderr_lines == []


# ---- A flood of commands ---------------------------------------------------------------------

def burst(count):
    """`count` command lines and, in order, the answers they must get as (type, member, value):
    each answer carries what tells it from its neighbours. Some lines are answered by nothing."""
    lines, answers = [], []
    for i in range(count):
        kind = i % 5
        if i % 500 == 0:
            lines.append({"action": "input-devices", "requestId": "burst-%d" % i})
            answers.append(("input-devices", "requestId", "burst-%d" % i))
        elif kind == 0:
            lines.append({"action": "volume", "value": i / count})
            answers.append(("volumechange", "volume", pytest.approx(i / count, abs=1e-6)))
        elif kind == 1:
            # The device may move the track on by a block between the seek and its answer.
            lines.append({"action": "seek", "value": i % 97 / 10})
            answers.append(("seeked", "currentTime", pytest.approx(i % 97 / 10, abs=0.02)))
        elif kind == 2:
            lines.append({"action": "input-configure", "sessionId": "g1",
                          "options": {"chordJobs": [{"key": "job %d" % i, "notes": [{"s": 1, "f": i % 12}]}]}})
        elif kind == 3:
            lines.append({"action": "rate", "value": 0.25 + i % 176 / 100})
            answers.append(("ratechange", "rate", pytest.approx(0.25 + i % 176 / 100)))
        else:
            lines.append(b"not a command %d\n" % i)
    return lines, answers


def test_ten_thousand_commands_at_once_are_all_answered_in_order(practising):
    lines, answers = burst(10000)
    started = time.monotonic()
    practising.send(lines + [{"action": "input-devices", "requestId": "last"}])
    while practising.next_event(timeout=120, types=["input-devices"])["requestId"] != "last":
        pass
    print("10000 commands answered in %.1f s" % (time.monotonic() - started))

    # Status ticks and analyses come in between; the answers are everything else.
    replies = [e for e in practising.all_events
               if e.received >= started and e["type"] not in ("state", "ended", "input-analysis", "input-onset")]
    assert replies.pop()["requestId"] == "last"
    assert [(r["type"], r[member]) for r, (_, member, _) in zip(replies, answers)] == \
        [(kind, value) for kind, _, value in answers]
    assert len(replies) == len(answers)
    assert practising.quit() == 0
    assert practising.stderr_lines == []
