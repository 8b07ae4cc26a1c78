"""A short practice session with the engine, driven the way the desktop app drives it, through
the Python client (clients/python): commands as JSON lines on its standard input, events read
back from its standard output.

It runs on the machine's default audio device, or on a private JACK dummy server when the
machine has no sound device and no JACK server of its own. The backing track is generated here
and served from 127.0.0.1; on JACK a client of the demo plays a synthesised guitar phrase into
the engine as the player's instrument."""

import collections
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

from quorvin_audio_host import AudioHostError
from quorvin_e2e.harness import Engine, Instrument, JackServer, RunningJackServer
from quorvin_e2e.media import GUITAR_OPEN, HttpServer, body_route, midi_to_hz, pluck, write_wav

PHRASE = [(1, 0), (1, 2), (2, 0), (2, 2), (3, 0), (3, 2)]  # (string, fret): A B D E G A
NOTE_SECONDS = 0.6


def running_jack():
    return subprocess.run(["jack_lsp"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def has_sound_card():
    try:
        with open("/proc/asound/cards", encoding="utf-8") as cards:
            return "no soundcards" not in cards.read()
    except OSError:
        return False


def backing_track(path, seconds=6.0, rate=44100):
    """A drone on A with a soft click on every beat at 120 bpm."""
    t = np.arange(int(seconds * rate)) / rate
    mono = 0.15 * np.sin(2 * np.pi * 110 * t) + 0.1 * np.sin(2 * np.pi * 220 * t)
    for beat in np.arange(0, seconds, 0.5):
        i = int(beat * rate)
        mono[i:i + 200] += 0.3 * np.exp(-np.arange(len(mono[i:i + 200])) / 40.0)
    write_wav(path, np.stack([mono, mono]).astype(np.float32), rate)


def say(text):
    print(text, flush=True)


def playback_part(engine, url):
    say("\n-> load %s" % url)
    try:
        loaded = engine.load("demo-track", url)
    except AudioHostError as error:
        say("   could not load: %s" % error.message)
        return
    say("   loaded: %.2f s, output latency %.1f ms" % (loaded["duration"], 1000 * loaded["latency"]))
    for speed, seconds in ((1.0, 1.5), (0.75, 1.5)):
        reply = engine.set_rate(speed)
        if speed == 1.0:
            engine.play()
        engine.drain()
        time.sleep(seconds)
        states = [e for e in engine.drain() if e["type"] == "state"]
        if states:
            first, last = states[0], states[-1]
            advanced = last["currentTime"] - first["currentTime"]
            elapsed = last.received - first.received
            say("   at %.2fx: position %.2f s -> %.2f s (%.2f s of track in %.2f s), stretch latency %.0f ms"
                % (reply["rate"], first["currentTime"], last["currentTime"], advanced, elapsed,
                   1000 * last["stretchLatency"]))


def practice_part(engine, server):
    guitar = Instrument(server, "demo-guitar")
    try:
        rate = guitar.client.samplerate
        phrase = np.concatenate([pluck(midi_to_hz(GUITAR_OPEN[s] + f), NOTE_SECONDS, rate, seed=i)
                                 for i, (s, f) in enumerate(PHRASE)])
        say("\n-> input-start on JACK::demo-guitar (guitar-clean amp)")
        try:
            started = engine.input_start("demo-session", deviceId="JACK::demo-guitar", tonePreset="guitar-clean",
                                         monitorLevel=60)
        except AudioHostError as error:
            say("   could not start: %s" % error.message)
            return
        say("   capturing at %d Hz, %d-sample blocks" % (started["sampleRate"], started["bufferSize"]))
        jobs = [{"key": "%d/%d" % (s, f), "notes": [{"s": s, "f": f}]} for s, f in PHRASE[:4]]
        engine.input_configure("demo-session", chordJobs=jobs)
        time.sleep(0.2)
        engine.drain()
        guitar.play(phrase)
        time.sleep(NOTE_SECONDS * len(PHRASE) + 0.3)
        events = [e for e in engine.drain() if e["type"] == "input-analysis"]
        heard = collections.Counter(e["pitch"]["note"] for e in events if "note" in e["pitch"])
        notes = [n for n, _ in sorted(heard.items(), key=lambda item: -item[1]) if heard[n] >= 3]
        say("   %d analysis events; notes heard: %s" % (len(events), ", ".join(notes)))
        for job in jobs:
            hits = sum(1 for e in events for c in e["chords"] if c["key"] == job["key"] and c["isHit"])
            say("   expected %-5s (string %s fret %s): %s" % (
                job["key"], job["notes"][0]["s"], job["notes"][0]["f"], "hit" if hits else "not hit"))
        engine.input_stop("demo-session")
        say("-> input-stop")
    finally:
        guitar.close()


def main():
    server = None
    env = dict(os.environ)
    if not running_jack() and not has_sound_card():
        server = JackServer()
        env = server.env()
        say("No sound device here: using a private JACK dummy server (%s)." % server.name)

    workdir = tempfile.mkdtemp(prefix="quorvin-demo-")
    backing_track(os.path.join(workdir, "backing.wav"))
    http = HttpServer()
    with open(os.path.join(workdir, "backing.wav"), "rb") as f:
        url = http.add("/backing.wav", body_route(f.read()))

    engine = Engine(env)
    try:
        say("-> input-devices")
        devices = engine.input_devices()
        say("   driver %s; inputs: %s" % (devices.get("deviceType", "-"), ", ".join(d["id"] for d in devices["devices"])))
        playback_part(engine, url)
        if server or running_jack():
            practice_part(engine, server or RunningJackServer())
        else:
            say("\n(The practice part needs JACK; skipped on this device.)")
        say("\n-> quit")
        status = engine.quit()
        say("Engine exited with status %d." % status)
        return status
    finally:
        engine.kill()
        http.stop()
        if server:
            server.stop()


if __name__ == "__main__":
    sys.exit(main())
