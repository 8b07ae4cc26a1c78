"""The backing-track player end to end: real encoded files over a real HTTP server, the real
engine on a private JACK dummy server, and a JACK recorder listening to what it plays."""

import os
import socket
import threading
import time

import numpy as np
import pytest

from quorvin_e2e.events import DECODE, DOWNLOAD, SAVE, STATUS_KEYS
from quorvin_e2e.harness import Recorder, command, load
from quorvin_e2e.media import (HttpServer, body_route, dominant_frequency, make_tracks, redirect_route, refused_port,
                               tone_track, truncated_route, write_wav)


@pytest.fixture(scope="module")
def media(tmp_path_factory):
    directory = tmp_path_factory.mktemp("media")
    tracks, samples, rate = make_tracks(str(directory), seconds=2.0)
    for name, seconds in (("short", 0.6), ("long", 5.0)):
        path = os.path.join(str(directory), name + ".wav")
        samples, rate = tone_track(seconds=seconds)
        write_wav(path, samples, rate)
        tracks[name] = path
    return tracks


@pytest.fixture
def http(media):
    server = HttpServer()
    for name, path in media.items():
        server.serve_file("/" + os.path.basename(path), path)
    yield server
    server.stop()


@pytest.mark.parametrize("fmt", ["wav", "flac", "ogg", "mp3"])
def test_loads_every_format_with_its_duration(player, http, fmt):
    reply = load(player, http.url("/track." + fmt), session="fmt-" + fmt)
    assert list(reply.keys())[:4] == ["sessionId", "type", "duration", "latency"]
    assert reply["type"] == "loaded" and reply["sessionId"] == "fmt-" + fmt
    # MP3 frames pad the end by up to one frame plus the encoder delay.
    assert 2.0 <= reply["duration"] <= (2.1 if fmt == "mp3" else 2.0001)
    assert reply["latency"] >= 0
    state = player.next_event(types=["state"])
    assert list(state.keys()) == STATUS_KEYS
    assert state["currentTime"] == 0 and state["playing"] is False
    assert state["duration"] == pytest.approx(reply["duration"])
    assert player.quit() == 0


def test_load_failures_give_their_message_and_leave_no_stray_file(player, http, media, engine_tmp):
    with open(media["wav"], "rb") as f:
        wav_bytes = f.read()
    http.add("/empty.wav", body_route(b""))
    http.add("/text.wav", body_route(b"this is not audio at all" * 100))
    http.add("/noextension", body_route(np.random.default_rng(1).bytes(len(wav_bytes))))
    http.add("/wav-without-extension", body_route(wav_bytes))
    http.add("/missing.wav", lambda h: body_route(b"gone", status=404)(h))
    http.add("/broken.wav", lambda h: body_route(b"oops", status=500)(h))
    http.add("/truncated.wav", truncated_route(wav_bytes, len(wav_bytes) // 3))

    cases = [
        (None, DOWNLOAD, 0),
        ("", DOWNLOAD, 0),
        ("track.wav", DOWNLOAD, 0),
        ("::garbage::", DOWNLOAD, 0),
        ("http://127.0.0.1:%d/track.wav" % refused_port(), DOWNLOAD, 0),
        ("ftp://127.0.0.1/track.wav", DOWNLOAD, 0),
        (http.url("/missing.wav"), DOWNLOAD, 0),
        (http.url("/broken.wav"), DOWNLOAD, 0),
        (http.url("/truncated.wav"), DOWNLOAD, 0),
        (http.url("/empty.wav"), SAVE, 0),
        (http.url("/text.wav"), DECODE, 1),       # kept until the next load
        (http.url("/noextension"), DECODE, 1),
    ]
    for url, message, files_left in cases:
        command_line = {"action": "load", "sessionId": "bad"}
        if url is not None:
            command_line["url"] = url
        reply = player.request(command_line, types=["loaded", "error"], timeout=40)
        assert (reply["type"], reply["message"], reply["sessionId"]) == ("error", message, "bad"), url
        left = os.listdir(engine_tmp)
        assert len(left) == files_left, (url, left)
        if files_left:
            assert left[0].endswith(".wav" if "text" in url else ".audio")
    # The engine goes on serving; a track whose address names no extension is read by its content.
    assert load(player, http.url("/track.wav"))["type"] == "loaded"
    assert load(player, http.url("/wav-without-extension"))["duration"] == pytest.approx(2.0)
    assert player.quit() == 0
    assert player.stderr_lines == []


def test_only_regular_local_files_are_loaded(player, media, engine_tmp, tmp_path):
    """A device, a pipe, a socket or a directory would block the engine or fill its temporary
    directory: they fail at once as downloads; a regular file, also through a link or with the
    scheme in capitals, loads as before."""
    os.symlink(media["wav"], str(tmp_path / "link.wav"))
    os.mkfifo(str(tmp_path / "pipe.wav"))
    listening = socket.socket(socket.AF_UNIX)
    listening.bind(str(tmp_path / "socket.wav"))
    cases = [
        ("file://" + media["wav"], "loaded"),
        ("file://" + str(tmp_path / "link.wav"), "loaded"),
        ("FILE://" + media["wav"], "loaded"),
        ("file:///dev/zero", DOWNLOAD),
        ("FILE:///dev/zero", DOWNLOAD),
        ("file:///dev/stdin", DOWNLOAD),
        ("file://" + str(tmp_path / "pipe.wav"), DOWNLOAD),
        ("file://" + str(tmp_path / "socket.wav"), DOWNLOAD),
        ("file://" + str(tmp_path), DOWNLOAD),
    ]
    try:
        for url, outcome in cases:
            started = time.monotonic()
            reply = load(player, url, session="local")
            assert reply.get("message", reply["type"]) == outcome, url
            assert time.monotonic() - started < 5, url
            assert len(os.listdir(engine_tmp)) == (1 if outcome == "loaded" else 0), url
            if outcome == "loaded":
                assert reply["duration"] == pytest.approx(2.0)
    finally:
        listening.close()
    assert command(player, "volume", ["volumechange"], value=0.5)["volume"] == 0.5
    assert player.quit() == 0
    assert player.stderr_lines == []


def test_a_load_without_session_id_reports_an_empty_one(player):
    reply = player.request({"action": "load"}, types=["error"])
    assert reply["sessionId"] == ""


def test_redirects_are_followed(player, http):
    target = http.url("/track.wav")
    http.add("/hop1.wav", redirect_route(target))
    assert load(player, http.url("/hop1.wav"))["type"] == "loaded"


def test_transport_replies_carry_the_clamped_values(player, http):
    assert load(player, http.url("/track.wav"))["type"] == "loaded"
    player.drain()
    cases = [
        ("play", {}, "play", {"playing": True}),
        ("pause", {}, "pause", {"playing": False}),
        ("pause", {}, "pause", {"playing": False}),
        ("seek", {"value": -5}, "seeked", {"currentTime": 0}),
        ("seek", {"value": "1.5"}, "seeked", {"currentTime": 1.5}),
        ("seek", {"value": None}, "seeked", {"currentTime": 0}),
        ("seek", {"value": "nan"}, "seeked", {"currentTime": 0}),
        ("rate", {"value": 3}, "ratechange", {"rate": 2.0}),
        ("rate", {"value": 0.1}, "ratechange", {"rate": 0.25}),
        ("rate", {"value": "inf"}, "ratechange", {"rate": 1.0}),
        ("rate", {"value": 0.75}, "ratechange", {"rate": 0.75}),
        ("rate", {}, "ratechange", {"rate": 1.0}),
        ("volume", {"value": 1.5}, "volumechange", {"volume": 1.0}),
        ("volume", {"value": -1}, "volumechange", {"volume": 0.0}),
        ("volume", {"value": "nan"}, "volumechange", {"volume": 1.0}),
        ("volume", {"value": 0.5}, "volumechange", {"volume": 0.5}),
        ("stop", {}, "pause", {"currentTime": 0, "playing": False}),
    ]
    for action, members, expected_type, expected in cases:
        reply = command(player, action, [expected_type], **members)
        assert list(reply.keys()) == STATUS_KEYS
        for key, value in expected.items():
            assert reply[key] == pytest.approx(value), (action, members, key)
    seek_far = command(player, "seek", ["seeked"], value=1e12)
    assert seek_far["currentTime"] == pytest.approx(seek_far["duration"], abs=0.01)
    assert player.quit() == 0


def test_commands_without_a_track(player):
    player.send({"action": "play"})
    player.send({"action": "pause"})
    player.send({"action": "seek", "value": 3})
    stop = command(player, "stop", ["pause"])
    assert (stop["sessionId"], stop["currentTime"], stop["duration"]) == ("", 0, 0)
    rate = command(player, "rate", ["ratechange"], value=0.5)
    assert rate["rate"] == 0.5
    # play, pause and seek answered nothing: the stop reply was the first event.
    assert [e["type"] for e in player.all_events] == ["pause", "ratechange"]


def test_state_ticks_about_every_50_ms(player, http):
    assert load(player, http.url("/track.wav"))["type"] == "loaded"
    player.drain()
    time.sleep(2.0)
    states = [e for e in player.drain() if e["type"] == "state"]
    gaps = np.diff([e.received for e in states])
    assert len(states) >= 25
    assert 0.045 <= np.median(gaps) <= 0.07
    assert np.percentile(gaps, 10) >= 0.03


def test_ended_once_per_run_to_the_end(player, http):
    assert load(player, http.url("/short.wav"))["type"] == "loaded"
    command(player, "play", ["play"])
    ended = player.next_event(types=["ended"], timeout=5)
    assert ended["playing"] is False
    time.sleep(0.3)
    later = player.drain()
    assert [e for e in later if e["type"] == "ended"] == []
    assert all(e["playing"] is False for e in later if e["type"] == "state")
    command(player, "stop", ["pause"])
    command(player, "play", ["play"])
    assert player.next_event(types=["ended"], timeout=5)["type"] == "ended"
    # Seeking to the end while paused counts as finished too.
    command(player, "seek", ["seeked"], value=0.1)
    player.drain()
    command(player, "seek", ["seeked"], value=99)
    assert player.next_event(types=["ended", "state"])["type"] == "ended"


@pytest.mark.parametrize("frames", [24311, 24001, 24000, 24200])
def test_seek_to_the_end_while_paused_ends_lengths_that_do_not_round_trip(player, tmp_path, frames):
    """44.1 kHz tracks on the 48 kHz device: a seek to the end rounds down through device and
    track samples and lands a sample or three short of the length; it is the end all the same."""
    path = str(tmp_path / "odd.wav")
    write_wav(path, np.zeros((2, frames), dtype=np.float32), 44100)
    assert load(player, "file://" + path)["type"] == "loaded"
    seeked = command(player, "seek", ["seeked"], value=99)
    assert seeked["currentTime"] == pytest.approx(seeked["duration"], abs=1e-4)
    ended = player.next_event(types=["ended", "state"])
    assert (ended["type"], ended["playing"]) == ("ended", False)
    assert player.next_event(types=["ended", "state"])["type"] == "state"


def test_lines_sent_during_a_long_load_wait_for_it_and_run_in_order(player, http, media):
    with open(media["short"], "rb") as track:
        body = track.read()
    release = threading.Event()

    def stalled_then_whole(handler):
        handler.send_response(200)
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body[:len(body) // 2])
        handler.wfile.flush()
        release.wait()
        handler.wfile.write(body[len(body) // 2:])

    try:
        player.send({"action": "load", "sessionId": "slow", "url": http.add("/slow.wav", stalled_then_whole)})
        player.send({"action": "volume", "value": 0.5})
        player.send({"action": "input-devices", "requestId": "meanwhile"})
        time.sleep(1.0)
        assert player.drain() == []
    finally:
        release.set()

    answers = [player.next_event(types=["loaded", "error", "volumechange", "input-devices"], timeout=30)
               for _ in range(3)]
    assert [a["type"] for a in answers] == ["loaded", "volumechange", "input-devices"]
    assert answers[1]["sessionId"] == "slow" and answers[1]["volume"] == 0.5
    assert answers[2]["requestId"] == "meanwhile"


def test_failed_load_stops_the_ticks_and_keeps_the_old_session_id(player, http):
    assert load(player, http.url("/track.wav"), session="good")["type"] == "loaded"
    command(player, "play", ["play"])
    assert load(player, http.url("/missing.wav"), session="bad")["type"] == "error"
    player.drain()
    time.sleep(0.3)
    assert [e for e in player.drain() if e["type"] in ("state", "ended")] == []
    assert command(player, "rate", ["ratechange"], value=1.25)["sessionId"] == "good"


def test_load_while_playing_replaces_the_track_and_keeps_rate_and_volume(player, http, engine_tmp):
    assert load(player, http.url("/track.wav"), session="first")["type"] == "loaded"
    first_files = os.listdir(engine_tmp)
    command(player, "rate", ["ratechange"], value=0.5)
    command(player, "volume", ["volumechange"], value=0.25)
    command(player, "play", ["play"])
    time.sleep(0.2)
    assert load(player, http.url("/track.flac"), session="second")["type"] == "loaded"
    state = player.next_event(types=["state"])
    assert (state["sessionId"], state["playing"], state["currentTime"]) == ("second", False, 0)
    assert (state["rate"], state["volume"]) == (0.5, 0.25)
    files = os.listdir(engine_tmp)
    assert len(files) == 1 and files[0].endswith(".flac") and files[0] not in first_files


def click_times(signal, rate):
    """Onsets of the test track's clicks in a recording."""
    envelope = np.abs(signal)
    above = np.flatnonzero(envelope > 0.8)
    onsets = [above[0]] if len(above) else []
    for i in above[1:]:
        if i - onsets[-1] > rate * 0.1:
            onsets.append(i)
    return np.array(onsets) / rate


@pytest.mark.parametrize("speed", [1.0, 0.75])
def test_the_track_reaches_the_device_in_time_and_in_tune(jack_server, player, http, speed):
    recorder = Recorder(jack_server)
    try:
        assert load(player, http.url("/long.wav"))["type"] == "loaded"
        command(player, "rate", ["ratechange"], value=speed)
        time.sleep(0.3)  # let the recorder wire itself to the engine
        recorder.start()
        command(player, "play", ["play"])
        recorder.wait_for_audio(5.0 / speed + 0.8)
        recording = recorder.stop()[0]
    finally:
        recorder.close()
    rate = recorder.rate
    onsets = click_times(recording, rate)
    assert len(onsets) >= 8
    # Clicks are 0.5 s apart in the track: 0.5 / speed apart in what is heard (the median keeps
    # a block lost to a starved machine from deciding).
    assert np.median(np.diff(onsets)) == pytest.approx(0.5 / speed, abs=0.01)
    # The tone between the first two clicks stays at 440 Hz whatever the speed.
    start = int((onsets[0] + 0.05) * rate)
    segment = recording[start:start + int(0.3 * rate)]
    assert dominant_frequency(segment, rate) == pytest.approx(440.0, abs=2.0)
