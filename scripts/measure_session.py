#!/usr/bin/python3
"""Measures a whole practice session through the real engine on a private JACK dummy server.

A backing track plays at 0.75x, the instrument goes through an amp model, and the session has 8
chord jobs of 8 notes. A JACK client plays a phrase of synthesised plucked strings (stiff,
decaying Karplus-Strong strings) over the guitar's range into the engine. Reported:
- accuracy: the share of "input-analysis" events whose window lies inside a sustained note (from
  30 ms after its onset to its end) that name the right note;
- response: from each note's onset at the instrument to the arrival of the first event naming it
  (median and worst);
- cost: the engine process's CPU time over the run, as a share of one core.

Usage: scripts/measure_session.py [--seconds 30]
"""

import argparse
import os
import time

import numpy as np

import measure_pitch_accuracy as strings
from quorvin_e2e.harness import Engine, Instrument, JackServer
from quorvin_e2e.media import GUITAR_OPEN, HttpServer, body_route, midi_to_hz, tone_track, wav_bytes

PHRASE = [(s, f) for s in range(6) for f in (0, 3, 7, 12)]
NOTE_SECONDS = strings.NOTE_SECONDS
NOTE_NAMES = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"]
ATTACK = 0.030


def note_name(midi):
    return "%s%d" % (NOTE_NAMES[midi % 12], midi // 12 - 1)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid, encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def phrase_audio(rate):
    models = [strings.design_string(midi_to_hz(GUITAR_OPEN[s] + f), rate, 1.0e-4, 3.0) for s, f in PHRASE]
    voices = strings.synthesise(models, rate, seed=7, noise_burst=False)
    voices *= 0.5 / np.max(np.abs(voices), axis=1, keepdims=True)
    return np.concatenate(list(voices)).astype(np.float32)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=30.0)
    args = parser.parse_args()

    server = JackServer()
    http = HttpServer()
    engine = instrument = None
    try:
        url = http.add("/backing.wav", body_route(wav_bytes(*tone_track(seconds=60.0, frequency=196.0, amplitude=0.2))))

        instrument = Instrument(server, "guitar")
        audio = phrase_audio(server.rate)
        engine = Engine(server.env())
        engine.load("b", url)
        engine.set_rate(0.75)
        engine.play()
        engine.input_start("m", deviceId="JACK::guitar", tonePreset="guitar-crunch", monitorLevel=60,
                           pitchContext={"instrument": "guitar"})
        jobs = [{"key": "job%d" % j, "notes": [{"s": n % 6, "f": (j + n) % 13} for n in range(8)]} for j in range(8)]
        engine.input_configure("m", chordJobs=jobs)
        time.sleep(0.5)
        engine.drain()

        cpu_before, wall_before = cpu_seconds(engine.process.pid), time.monotonic()
        instrument.play(audio, loop=True)
        time.sleep(args.seconds)
        cpu_used, wall_used = cpu_seconds(engine.process.pid) - cpu_before, time.monotonic() - wall_before
        events = [e for e in engine.drain() if e["type"] == "input-analysis"]
        start_mono, start_wall = instrument.started_at
        engine.quit()
    finally:
        if engine:
            engine.kill()
        if instrument:
            instrument.close()
        http.stop()
        server.stop()

    window = 4096 / 48000.0
    passes = len(audio) / 48000.0
    right = counted = 0
    responses = []
    for index, (s, f) in enumerate(PHRASE):
        expected = note_name(GUITAR_OPEN[s] + f)
        onset = index * NOTE_SECONDS
        first = None
        for event in events:
            newest = event["timing"]["capturedAtMs"] / 1000.0 - start_wall
            if newest > passes:
                break
            named = event["pitch"].get("note")
            if onset + ATTACK + window <= newest <= onset + NOTE_SECONDS and event["pitch"]["freq"] > 0:
                counted += 1
                right += named == expected
            arrival = event.received - start_mono
            if first is None and named == expected and onset <= newest <= onset + NOTE_SECONDS:
                first = arrival - onset
        if first is not None:
            responses.append(first)

    print("events: %d over %.1f s" % (len(events), wall_used))
    print("accuracy: %.1f%% of %d events inside sustained notes name the right note" % (100.0 * right / max(counted, 1), counted))
    if responses:
        print("response: median %.0f ms, worst %.0f ms (%d of %d notes named)" % (
            1000 * np.median(responses), 1000 * max(responses), len(responses), len(PHRASE)))
    print("cost: %.1f%% of one core (%.2f s of CPU in %.1f s)" % (100.0 * cpu_used / wall_used, cpu_used, wall_used))


if __name__ == "__main__":
    main()
