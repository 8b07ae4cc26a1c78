"""The files players have, end to end: one 3.000 s stereo track encoded by the system's ffmpeg,
lame and sox, loaded through file URLs into the real engine on a private JACK dummy server, and
a JACK recorder listening to what it plays."""

import os
import subprocess
import time

import numpy as np
import pytest

from quorvin_e2e.events import DECODE
from quorvin_e2e.harness import Recorder, command, load
from quorvin_e2e.media import dominant_frequency, write_wav

SECONDS = 3.0
RATE = 44100
CLICKS = np.arange(0.25, SECONDS, 0.5)

FFMPEG = ["ffmpeg", "-nostdin", "-v", "error", "-i", "{in}"]
ENCODERS = {
    "mp3-cbr.mp3": ["lame", "--quiet", "-b", "192", "{in}", "{out}"],
    "mp3-vbr.mp3": ["lame", "--quiet", "-V", "2", "{in}", "{out}"],
    "mp3-mpeg2.mp3": ["lame", "--quiet", "--resample", "22.05", "-b", "64", "{in}", "{out}"],
    "mp3-mpeg25.mp3": ["lame", "--quiet", "--resample", "11.025", "-b", "32", "{in}", "{out}"],
    "aac.m4a": FFMPEG + ["-c:a", "aac", "-b:a", "128k", "{out}"],
    "alac.m4a": FFMPEG + ["-c:a", "alac", "{out}"],
    "track.opus": FFMPEG + ["-c:a", "libopus", "-b:a", "96k", "{out}"],
    "mulaw.wav": FFMPEG + ["-c:a", "pcm_mulaw", "{out}"],
    "alaw.wav": FFMPEG + ["-c:a", "pcm_alaw", "{out}"],
    "float64.wav": FFMPEG + ["-c:a", "pcm_f64le", "{out}"],
    "track.au": ["sox", "{in}", "{out}"],
    "mulaw.aifc": FFMPEG + ["-c:a", "pcm_mulaw", "-f", "aiff", "{out}"],
    "mp3-saved-as.audio": ["lame", "--quiet", "-b", "128", "{in}", "{out}"],
    "flac-saved-as.wav": ["sox", "{in}", "-t", "flac", "{out}"],
}


@pytest.fixture(scope="module")
def tracks(tmp_path_factory):
    """Left: a 440 Hz tone from the first sample to the last. Right: silence with a short click
    every half second from 0.25 s, so that positions can be measured in what is played."""
    directory = str(tmp_path_factory.mktemp("formats"))
    t = np.arange(int(SECONDS * RATE)) / RATE
    left = 0.5 * np.sin(2 * np.pi * 440.0 * t)
    right = np.zeros_like(left)
    for click in CLICKS:
        i = int(click * RATE)
        right[i:i + 16] = 0.9
    source = os.path.join(directory, "source.wav")
    write_wav(source, np.stack([left, right]).astype(np.float32), RATE)
    made = {}
    for name, encoder in ENCODERS.items():
        out = os.path.join(directory, name)
        subprocess.run([a.format(**{"in": source, "out": out}) for a in encoder], check=True)
        made[name] = out
    return made


def play_to_the_end(jack_server, engine):
    """Plays from where the track stands to its end; returns the recording and every "ended"
    event until a while after the first."""
    recorder = Recorder(jack_server)
    try:
        time.sleep(0.3)  # let the recorder wire itself to the engine
        recorder.start()
        command(engine, "play", ["play"])
        ended = [engine.next_event(types=["ended"], timeout=10)]
        time.sleep(0.5)
        recording = recorder.stop()
    finally:
        recorder.close()
    ended += [e for e in engine.drain() if e["type"] == "ended"]
    return recording, recorder.rate, ended


@pytest.mark.parametrize("name", sorted(ENCODERS))
def test_each_format_plays_its_whole_length_in_tune_from_the_exact_seek_point(jack_server, player, tracks, name):
    reply = load(player, "file://" + tracks[name], session=name)
    assert reply["type"] == "loaded", reply
    assert reply["duration"] == pytest.approx(SECONDS, abs=0.002)

    start = 1.1
    assert command(player, "seek", ["seeked"], value=start)["currentTime"] == pytest.approx(start, abs=1e-4)
    (left, right), rate, ended = play_to_the_end(jack_server, player)

    assert len(ended) == 1

    # Playback starts where the tone comes back from silence; the clicks after the seek point
    # come 0.15, 0.65, 1.15 and 1.65 s of track later (their centres 8 source samples further),
    # whatever delay the encoder put in front. A block the starved machine drops delays the
    # clicks after it, so the best of them decides.
    onset = np.flatnonzero(np.abs(left) > 0.02)[0]
    errors = []
    for expected in CLICKS[CLICKS > start] - start + 8 / RATE:
        begin = onset + int((expected - 0.1) * rate)
        window = right[begin:begin + int(0.2 * rate)] ** 2
        click = begin + np.sum(np.arange(len(window)) * window) / np.sum(window)
        errors.append(abs((click - onset) / rate - expected))
    assert min(errors) < 0.001, errors

    tone = left[onset + int(0.2 * rate):onset + int(0.7 * rate)]
    assert dominant_frequency(tone, rate) == pytest.approx(440.0, abs=2.0)

    # The tone runs to the end of the track: 1.9 s of it after the seek point.
    last = np.flatnonzero(np.abs(left) > 0.02)[-1]
    assert (last - onset) / rate == pytest.approx(SECONDS - start, abs=0.03)
    assert player.quit() == 0


def test_broken_files_play_what_decodes_and_noise_is_refused(jack_server, player, tracks, engine_tmp, tmp_path):
    with open(tracks["mp3-cbr.mp3"], "rb") as f:
        mp3 = f.read()
    random = np.random.default_rng(23)

    damaged = tmp_path / "damaged.mp3"
    middle = len(mp3) // 2
    damaged.write_bytes(mp3[:middle] + random.bytes(3000) + mp3[middle + 3000:])
    cut = tmp_path / "cut.mp3"
    cut.write_bytes(mp3[:len(mp3) * 6 // 10])
    noise = tmp_path / "noise.mp3"
    noise.write_bytes(random.bytes(len(mp3)))

    # Damage in the middle: the frames lost there are left out, the rest plays to its end.
    reply = load(player, "file://" + str(damaged))
    assert reply["type"] == "loaded" and SECONDS - 0.2 < reply["duration"] < SECONDS + 0.002
    command(player, "seek", ["seeked"], value=SECONDS - 1.0)
    assert len(play_to_the_end(jack_server, player)[2]) == 1

    # A file cut short plays what it holds.
    reply = load(player, "file://" + str(cut))
    assert reply["type"] == "loaded" and SECONDS * 0.5 < reply["duration"] < SECONDS * 0.65
    command(player, "seek", ["seeked"], value=reply["duration"] - 0.5)
    assert len(play_to_the_end(jack_server, player)[2]) == 1

    # Random bytes under an audio file's name are no audio; the file stays until the next load.
    reply = load(player, "file://" + str(noise), session="noise")
    assert (reply["type"], reply["message"], reply["sessionId"]) == ("error", DECODE, "noise")
    assert [f.endswith(".mp3") for f in os.listdir(engine_tmp)] == [True]

    assert load(player, "file://" + tracks["aac.m4a"])["type"] == "loaded"
    assert player.quit() == 0
