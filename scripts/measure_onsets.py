#!/usr/bin/python3
"""Measures how well the engine's onset detector finds note attacks, next to aubio's.

Sets, at 44.1, 48 and 96 kHz:
- single notes: every string and fret 0-12 of the guitar and bass programs of Debian's two General
  MIDI sound fonts and of the synthesised plucked strings, and the strummed chords of the guitar
  programs (one attack per strum: its first string), all as rendered and cached by
  measure_note_scoring.py;
- repeated notes: eight 8th notes at 120 bpm on one string, for every open string and fret 5 of
  each program: the sound-font notes are held for 90 % of the 8th and struck again while their
  release still sounds; the synthesised strings are re-plucked while they ring, the old vibration
  half damped by the pick;
- strums at 8th notes: four strums of the program's first chord, 10 ms between strings.

The known attack of a take is where its sound first reaches 15 dB under the peak of the 200 ms
that follow (for a sequence, its first note's, and the same offset from the note-on times for the
rest): the level at which onset-asynchrony studies of played music put a tone's onset, so a
sample that swells in is heard, and counted, on its loud part, and a note struck while the
previous one rings has the same attack as the same note struck from silence. A lower mark would
put a swelling sample's attack on a faint start that a ringing note hides (the MuseScore font's
distortion and overdriven guitars reach 5 % of their peak some 10 ms before 18 %), and the renders' first sound out of silence (1 % of the peak) lies on codec pre-echo in the
MuseScore font's compressed samples, up to 25 ms ahead of the clean guitar's low strings. The
same reference serves both detectors.

A strum is one attack, its first string's, as a player strumming on the beat starts the stroke
there and onset-annotation practice marks a strum at its start: its attack is where that string's
own sound comes within 15 dB of its own peak, measured on the same note rendered alone and carried
into the strum where the note's first milliseconds match the strum's waveform. The peak of the
strum's 200 ms would be the whole chord's, up to 37 ms later with the MuseScore overdriven
guitar's strings 15 ms apart, where a strum's onset belongs in its first 30 ms.

Each file goes through quorvin_detect_onsets (blocks of 256 samples, as a device delivers them)
and through aubioonset (its default method and threshold, with the same minimum gap between
onsets as the engine's, 90 ms). A detection within 50 ms of a known attack matches it; every other
detection is a false onset. Reported: recall, false onsets per 100 attacks, and the median and
95th percentile of the matched attacks' absolute time error. The engine's figures are held to the
targets for each set, for every font, rate and set, and for all attacks together.

Usage: scripts/measure_onsets.py [--rates 44100,48000,96000] [--fonts timgm6mb,musescore,synth]
                                 [--only PROGRAM,...] [--cache DIR] [--no-aubio] [--cached]
"""

import argparse
import concurrent.futures
import json
import subprocess
import sys

import numpy as np

import measure_note_scoring as scoring
import measure_pitch_accuracy as strings

MATCH_SECONDS = 0.050
MINIMUM_GAP_SECONDS = 0.09
EIGHTH_SECONDS = 0.25                     # 120 bpm
REPEATS = 8
STRUMS = 4
STRUM_STEP_SECONDS = 0.010
REPLUCK_DAMPING = 0.5
REPLUCK_FADE_SECONDS = 0.003
NOTE_GATE = 0.9
FILES_PER_CALL = 40
SEQUENCE_SLOT_SECONDS = 4.0             # lead-in, 2 s of notes, and the release dying away

ATTACK_LEVEL = 10.0 ** (-15.0 / 20.0)     # of the peak
ATTACK_WINDOW_SECONDS = 0.2
ALIGN_BEFORE_SECONDS = 0.001              # a strum's first string is found by its first 6 ms...
ALIGN_SECONDS = 0.007
ALIGN_SEARCH_SECONDS = 0.03               # ...this far before the strum's first rise

TARGETS = {"recall": 98.0, "false": 2.0, "median": 3.0, "p95": 10.0}


def first_rise(audio, start, rate):
    """Where the rendered audio first rises out of silence, at or after `start` seconds."""
    first = int(start * rate)
    return first + (scoring.first_rise(audio[first:first + int(0.2 * rate)]) or 0)


@scoring.cached_takes("sequences.json")
def render_sequences(directory, source, rate):
    """Renders (once) the repeated-note and strum files of one source; returns their takes."""
    font, program = source
    takes = []

    if font == "synth":
        (open_strings, _), inharmonicity = scoring.SYNTHESISED[program]
        positions = [(s, fret) for s in range(len(open_strings)) for fret in (0, 5)]
        models = [strings.design_string(scoring.midi_to_hz(open_strings[s] + fret), rate, inharmonicity, 3.0)
                  for s, fret in positions]
        voices = strings.synthesise(models, rate, len(program) + 1, False)
        lead = int(scoring.LEAD_IN_SECONDS * rate)
        step = int(EIGHTH_SECONDS * rate)
        fade = np.linspace(1.0, REPLUCK_DAMPING, int(REPLUCK_FADE_SECONDS * rate))
        noise = np.random.default_rng(11)
        for (s, fret), voice in zip(positions, voices):
            voice = scoring.PEAK_LEVEL * voice / np.max(np.abs(voice))
            voice[-fade.size:] *= np.linspace(1.0, 0.0, fade.size)    # the last note is damped, not cut
            audio = np.zeros(lead + REPEATS * step + voice.size)
            onsets = [lead + k * step for k in range(REPEATS)]
            for onset in onsets:
                # The pick damps what still rings, then starts the string again.
                ringing = audio[onset:].copy()
                ringing[:fade.size] *= fade
                ringing[fade.size:] *= REPLUCK_DAMPING
                audio[onset:] = ringing
                audio[onset:onset + voice.size] += voice
            audio += noise.normal(0.0, strings.NOISE_FLOOR_RMS, audio.size)
            name = f"repeat-s{s}-f{fret:02d}.wav"
            strings.write_wav(str(directory / name), 0.9 * audio / np.max(np.abs(audio)), rate)
            takes.append({"file": name, "onsets": onsets})
    else:
        # Every sequence of the program in one render, each in its own slot, cut apart afterwards.
        gm_program, (open_strings, _) = scoring.PROGRAMS[program]
        sequences = []
        for s, fret in [(s, fret) for s in range(len(open_strings)) for fret in (0, 5)]:
            midi = open_strings[s] + fret
            starts = [scoring.NOTE_START_SECONDS + k * EIGHTH_SECONDS for k in range(REPEATS)]
            events = [e for t in starts for e in ((t, midi, True), (t + NOTE_GATE * EIGHTH_SECONDS, midi, False))]
            sequences.append((f"repeat-s{s}-f{fret:02d}.wav", starts, events))

        chords = scoring.CHORD_SETS.get(program, {})
        if chords:
            shape = next(iter(chords.values()))
            played = [open_strings[s] + fret for s, fret in enumerate(shape) if fret is not None]
            starts = [scoring.NOTE_START_SECONDS + k * 2 * EIGHTH_SECONDS for k in range(STRUMS)]
            events = []
            for start in starts:
                for order, midi in enumerate(played):
                    events += [(start + order * STRUM_STEP_SECONDS, midi, True), (start + NOTE_GATE * 2 * EIGHTH_SECONDS, midi, False)]
            sequences.append(("strums.wav", starts, events))

        events = [(slot * SEQUENCE_SLOT_SECONDS + t, midi, on)
                  for slot, (_, _, sequence) in enumerate(sequences) for t, midi, on in sequence]
        audio = scoring.render(scoring.FONTS[font], gm_program, events, rate, directory / "sequences.wav")
        length = int(round(SEQUENCE_SLOT_SECONDS * rate))
        for slot, (name, starts, _) in enumerate(sequences):
            take = audio[slot * length:(slot + 1) * length]
            offset = first_rise(take, starts[0], rate) - int(round(starts[0] * rate))
            strings.write_wav(str(directory / name), 0.9 * take / max(np.max(np.abs(take)), 1.0e-9), rate)
            takes.append({"file": name, "onsets": [int(round(t * rate)) + offset for t in starts]})

    return takes


def heard_shift(path, onset):
    """Samples from a take's mark `onset` to where its sound first comes within ATTACK_LEVEL of the
    peak of the ATTACK_WINDOW_SECONDS that follow."""
    audio, rate = scoring.read_wav(path)
    segment = np.abs(audio[onset:onset + int(ATTACK_WINDOW_SECONDS * rate)])
    return int(np.argmax(segment >= ATTACK_LEVEL * segment.max())) if segment.size and segment.max() > 0.0 else 0


def first_string_shift(directory, program, notes, take):
    """A strum's heard shift: its first string's. In the chord the next strings enter before the
    first reaches its peak, so the attack is measured on that string's note rendered alone and
    carried into the strum where the note's first milliseconds match the strum's waveform."""
    chords = scoring.CHORD_SETS[program]
    shape = chords[take["chord"]] if "chord" in take else next(iter(chords.values()))
    string, fret = next((s, fret) for s, fret in enumerate(shape) if fret is not None)
    note = notes[f"s{string}-f{fret:02d}.wav"]
    sound, rate = scoring.read_wav(directory / note["file"])
    strum, _ = scoring.read_wav(directory / take["file"])
    start = note["onset"] - int(ALIGN_BEFORE_SECONDS * rate)
    piece = sound[start:start + int(ALIGN_SECONDS * rate)]
    first = max(0, take["onsets"][0] - int(ALIGN_SEARCH_SECONDS * rate))
    window = strum[first:take["onsets"][0] + piece.size]
    energy = np.sqrt(np.convolve(window * window, np.ones(piece.size), "valid")) + 1.0e-12
    match = first + int(np.argmax(np.correlate(window, piece, "valid") / energy))
    return match - start + note["onset"] + heard_shift(directory / note["file"], note["onset"]) - take["onsets"][0]


def detect_engine(tool, paths):
    lines = subprocess.run([str(tool)] + [str(p) for p in paths], check=True, capture_output=True, text=True).stdout.splitlines()
    return [[onset[0] for onset in json.loads(line)["onsets"]] for line in lines]


def detect_aubio(path, rate):
    output = subprocess.run(["aubioonset", "-i", str(path), "-M", str(MINIMUM_GAP_SECONDS), "-T", "samples"],
                            check=True, capture_output=True, text=True).stdout.split()
    return [int(round(float(value))) for value in output]


def score(truth, detected, rate):
    """Matches detections to attacks, nearest first; returns (matched, false, errors in ms)."""
    tolerance = MATCH_SECONDS * rate
    pairs = sorted((abs(d - t), i, j) for i, t in enumerate(truth) for j, d in enumerate(detected) if abs(d - t) <= tolerance)
    used_truth, used_detected, errors = set(), set(), []
    for distance, i, j in pairs:
        if i not in used_truth and j not in used_detected:
            used_truth.add(i)
            used_detected.add(j)
            errors.append(1000.0 * distance / rate)
    return len(used_truth), len(detected) - len(used_detected), errors


def summary(tallies):
    attacks = sum(t[0] for t in tallies)
    matched = sum(t[1] for t in tallies)
    false = sum(t[2] for t in tallies)
    errors = [e for t in tallies for e in t[3]]
    return {
        "attacks": attacks,
        "recall": 100.0 * matched / attacks if attacks else float("nan"),
        "false": 100.0 * false / attacks if attacks else float("nan"),
        "median": float(np.median(errors)) if errors else float("nan"),
        "p95": float(np.percentile(errors, 95)) if errors else float("nan"),
    }


def missed(s, label):
    """The targets a summary misses, each named with its set."""
    return ([f"{label}: recall {s['recall']:.2f}%"] if not s["recall"] >= TARGETS["recall"] else []) + \
           ([f"{label}: false onsets {s['false']:.2f}%"] if not s["false"] <= TARGETS["false"] else []) + \
           ([f"{label}: median error {s['median']:.2f} ms"] if not s["median"] <= TARGETS["median"] else []) + \
           ([f"{label}: 95th percentile error {s['p95']:.2f} ms"] if not s["p95"] <= TARGETS["p95"] else [])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     parents=[scoring.take_options("quorvin_detect_onsets", scoring.RATES)])
    parser.add_argument("--no-aubio", action="store_true")
    parser.add_argument("--cached", action="store_true", help="only the sources whose renders are already in the cache")
    arguments = parser.parse_args()
    sources = scoring.chosen_sources(arguments)

    detectors = ["engine"] + ([] if arguments.no_aubio else ["aubio"])
    rows = []
    with concurrent.futures.ThreadPoolExecutor(arguments.jobs) as pool:
        for rate in map(int, arguments.rates.split(",")):
            for source in sources:
                font, program = source
                directory = scoring.take_directory(arguments.cache, source, rate)
                if arguments.cached and not (directory / "sequences.json").exists():
                    continue
                rendered = scoring.render_set(directory, source, rate)
                takes = [{"file": t["file"], "onsets": [t["onset"]], "set": "strums" if t["kind"] == "chord" else "notes",
                          **({"chord": t["chord"]} if t["kind"] == "chord" else {})}
                         for t in rendered]
                takes += [dict(t, set="strums" if t["file"].startswith("strums") else "repeats")
                          for t in render_sequences(directory, source, rate)]
                paths = [directory / t["file"] for t in takes]
                notes = {t["file"]: t for t in rendered}
                for take, path in zip(takes, paths):
                    shift = (first_string_shift(directory, program, notes, take) if take["set"] == "strums"
                             else heard_shift(path, take["onsets"][0]))
                    take["onsets"] = [onset + shift for onset in take["onsets"]]

                found = {}
                batches = [paths[i:i + FILES_PER_CALL] for i in range(0, len(paths), FILES_PER_CALL)]
                found["engine"] = [d for batch in pool.map(lambda b: detect_engine(arguments.tool, b), batches) for d in batch]
                if "aubio" in detectors:
                    found["aubio"] = list(pool.map(lambda p: detect_aubio(p, rate), paths))

                for detector in detectors:
                    tallies = {}
                    for take, detected in zip(takes, found[detector]):
                        matched, false, errors = score(take["onsets"], detected, rate)
                        tallies.setdefault(take["set"], []).append((len(take["onsets"]), matched, false, errors))
                    for name, tally in tallies.items():
                        rows.append((detector, font, program, rate, name, tally))
                print(f"measured {font} {program} {rate} Hz", file=sys.stderr)

    failures = []
    print(f"{'detector':9}{'font':10}{'program':13}{'rate':>7} {'set':8}{'attacks':>8}{'recall':>9}{'false':>8}"
          f"{'median ms':>11}{'p95 ms':>9}")
    for detector, font, program, rate, name, tally in rows:
        s = summary(tally)
        print(f"{detector:9}{font:10}{program:13}{rate:>7} {name:8}{s['attacks']:>8}{s['recall']:>8.1f}%{s['false']:>7.1f}%"
              f"{s['median']:>11.2f}{s['p95']:>9.2f}")

    print("\nBy font, rate and set:")
    print(f"{'detector':9}{'font':10}{'rate':>7} {'set':8}{'attacks':>8}{'recall':>9}{'false':>8}{'median ms':>11}{'p95 ms':>9}")
    groups = {}
    for detector, font, program, rate, name, tally in rows:
        groups.setdefault((detector, font, rate, name), []).extend(tally)
    for (detector, font, rate, name), tally in sorted(groups.items(), key=lambda g: (g[0][1], g[0][2], g[0][3], g[0][0])):
        s = summary(tally)
        print(f"{detector:9}{font:10}{rate:>7} {name:8}{s['attacks']:>8}{s['recall']:>8.1f}%{s['false']:>7.1f}%"
              f"{s['median']:>11.2f}{s['p95']:>9.2f}")
        if detector == "engine":
            failures += missed(s, f"{font} {rate} Hz {name}")

    print("\nTotals:")
    for detector in detectors:
        for name in ("notes", "repeats", "strums", None):
            tally = [t for row in rows if row[0] == detector and (name is None or row[4] == name) for t in row[5]]
            if not tally:
                continue
            s = summary(tally)
            label = name or "all"
            print(f"{detector:9}{label:8}{s['attacks']:>8} attacks  recall {s['recall']:.2f}%  false {s['false']:.2f}%  "
                  f"median {s['median']:.2f} ms  p95 {s['p95']:.2f} ms")
            if detector == "engine":
                failures += missed(s, label)

    print()
    if failures:
        print("The engine misses its targets: " + ", ".join(failures))
        sys.exit(1)
    print("The engine meets every target.")


if __name__ == "__main__":
    main()
