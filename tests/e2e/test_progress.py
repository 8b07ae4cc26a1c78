"""Download progress end to end: a real HTTP server on 127.0.0.1 that sends a 4 MB track slowly,
stalls or breaks off, a large local file, and the engine's "progress" events while the track that
already plays keeps ticking."""

import os
import time
import wave

import numpy as np
import pytest

from quorvin_e2e.events import DOWNLOAD, PROGRESS_KEYS
from quorvin_e2e.harness import SLOWDOWN, of_type
from quorvin_e2e.media import HttpServer, body_route, paced_route, refused_port, tone_track, wav_bytes

RATE = 1_000_000  # bytes a second


@pytest.fixture(scope="module")
def track():
    """A WAV file of about 4 MB (24 s), which also plays long enough to outlast a slow load."""
    return wav_bytes(*tone_track(seconds=23.78))


@pytest.fixture
def http(track):
    server = HttpServer({"/track.wav": body_route(track)})
    yield server
    server.stop()


def load_and_watch(engine, url, session):
    """Loads `url` and returns the answer with every event from the command up to it."""
    first = len(engine.all_events)
    engine.send({"action": "load", "sessionId": session, "url": url})
    reply = engine.next_event(timeout=30 * SLOWDOWN, types=["loaded", "error"])
    events = engine.all_events[first:]
    return reply, events[:next(i for i, e in enumerate(events) if e is reply)]


def check_progress(events, session, total, announced=True):
    """The progress events are well-formed and their counts rise; returns them."""
    progress = of_type(events, "progress")
    for event in progress:
        assert list(event.keys()) == PROGRESS_KEYS
        assert event["sessionId"] == session
        assert event["totalBytes"] == (total if announced else None)
    loaded = [e["loadedBytes"] for e in progress]
    assert all(b > a for a, b in zip(loaded, loaded[1:])), loaded
    assert all(0 < n <= total for n in loaded), loaded
    return progress


def assert_no_progress_after(engine, reply, seconds=0.3):
    time.sleep(seconds)
    later = engine.all_events[next(i for i, e in enumerate(engine.all_events) if e is reply) + 1:]
    assert of_type(later, "progress") == []


@pytest.mark.parametrize("chunked", [False, True], ids=["announced", "chunked"])
def test_a_slow_download_reports_progress_while_the_playing_track_ticks_on(player, http, track, chunked):
    assert player.request({"action": "load", "sessionId": "old", "url": http.url("/track.wav")},
                          types=["loaded"], timeout=30 * SLOWDOWN)
    player.request({"action": "play"}, types=["play"])
    timings = {}
    url = http.add("/slow.wav", paced_route(track, RATE, chunked=chunked, timings=timings))

    reply, events = load_and_watch(player, url, "new")

    assert reply["type"] == "loaded"
    progress = check_progress(events, "new", len(track), announced=not chunked)
    assert progress[-1]["loadedBytes"] == len(track)
    received = [e.received for e in progress]
    downloading = received[-1] - timings["first"]
    assert 3.5 < downloading < 8
    assert progress[0].received - timings["first"] < 0.2
    # About every 100 ms, never closer than the engine's pace allows (the last one comes with
    # the last bytes, whenever they arrive).
    gaps = np.diff(received[:-1])
    assert len(progress) >= 0.7 * downloading / 0.1
    assert len(progress) <= downloading / 0.1 + 2
    assert 0.095 <= np.median(gaps) <= 0.13
    assert np.percentile(gaps, 10) >= 0.07

    # The track that played before kept ticking at its pace the whole time.
    states = [e for e in of_type(events, "state") if e.received > timings["first"]]
    assert all(s["sessionId"] == "old" and s["playing"] for s in states)
    state_times = [timings["first"]] + [s.received for s in states] + [reply.received]
    assert np.median(np.diff(state_times)) <= 0.07
    assert max(np.diff(state_times)) < 0.5

    state = player.next_event(types=["state"])
    assert (state["sessionId"], state["playing"], state["currentTime"]) == ("new", False, 0)
    assert_no_progress_after(player, reply)
    assert player.quit() == 0


def test_a_stalled_download_is_quiet_until_bytes_come_again(player, http, track):
    timings = {}
    url = http.add("/stalling.wav", paced_route(track, 4 * RATE, pause=(1 << 20, 1.0), timings=timings))

    reply, events = load_and_watch(player, url, "stall")

    assert reply["type"] == "loaded"
    progress = check_progress(events, "stall", len(track))
    quiet_from, quiet_to = timings["pause_start"] + 0.15, timings["pause_end"]
    assert [e for e in progress if quiet_from < e.received < quiet_to] == []
    before = [e for e in progress if e.received <= quiet_from]
    after = [e for e in progress if e.received >= quiet_to]
    assert before and after and after[-1]["loadedBytes"] == len(track)
    assert player.quit() == 0


def test_a_failed_download_sends_no_progress_after_its_error(player, http, track):
    cut = 1 << 19
    cases = [
        ("http://127.0.0.1:%d/track.wav" % refused_port(), False),
        (http.url("/missing.wav"), False),
        (http.add("/broken-off.wav", paced_route(track, RATE, cut=cut)), True),
    ]
    for url, some_arrived in cases:
        reply, events = load_and_watch(player, url, "failing")
        assert (reply["type"], reply["message"], reply["sessionId"]) == ("error", DOWNLOAD, "failing"), url
        progress = check_progress(events, "failing", len(track))
        assert bool(progress) == some_arrived, url
        assert all(e["loadedBytes"] <= cut for e in progress), url
        assert_no_progress_after(player, reply)
    assert player.quit() == 0


def test_a_large_local_file_reports_progress_or_is_done_within_100_ms(player, tmp_path, engine_tmp):
    rate, seconds = 48000, 700  # 128 MiB of 16-bit stereo silence
    path = str(tmp_path / "large.wav")
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        second = bytes(4 * rate)
        for _ in range(seconds):
            w.writeframes(second)
    size = os.path.getsize(path)
    try:
        sent = time.monotonic()
        reply, events = load_and_watch(player, "file://" + path, "local")
        assert reply["type"] == "loaded"
        assert reply["duration"] == pytest.approx(seconds)
        progress = check_progress(events, "local", size)
        if progress:
            assert progress[-1]["loadedBytes"] == size
        else:
            assert reply.received - sent < 0.5
        assert_no_progress_after(player, reply)
        assert player.quit() == 0
    finally:
        os.remove(path)
        for leftover in os.listdir(engine_tmp):
            os.remove(os.path.join(engine_tmp, leftover))
