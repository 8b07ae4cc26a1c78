#!/usr/bin/python3
"""Measures how often the engine's expected-note scoring gives the right verdict on real
instrument recordings.

Sources: the guitar and bass programs of Debian's two General MIDI sound fonts (TimGM6mb and
MuseScore General), rendered by fluidsynth from MIDI files written here, and the synthesised
plucked strings of measure_pitch_accuracy.py. Every string and fret 0-12 is played one note at a
time, and a set of strummed chords on the guitar programs, at 44.1, 48 and 96 kHz. Renders are
kept in a cache folder, so later runs only analyse.

Every note file goes through quorvin_analyze_wav (a window every 35 ms, as the engine analyses
live input). For single notes the jobs are the played position and wrong frets on the same string
(one and two semitones up and down, a fifth up); a window counts when it starts at least 30 ms
after the attack, ends before the note is released and passes the engine's level gate. For
chords the jobs are the played chord and other chords of the set; a window counts from 150 ms
after the strum until the release. A chord job's note "sounds" when its pitch is one of the
strummed notes; notes an octave or more away from a sounding note are left out, as the scoring
may count them either way. Each chord is also strummed without each of its strings whose note has
no octave among the others and is no 3rd, 5th or 6th harmonic of a lower string (whose series holds
all of its partials, as an octave's does), and the played chord's job is analysed: how often the
string left out is counted is what a player who misses it is told; it is held to the same target
as the other expected notes that do not sound.

Usage: scripts/measure_note_scoring.py [--rates 44100,48000,96000] [--fonts timgm6mb,musescore]
                                       [--only PROGRAM,...] [--no-chords] [--cache DIR] [--jobs N]
"""

import argparse
import concurrent.futures
import functools
import json
import math
import os
import pathlib
import struct
import subprocess
import sys
import wave

import numpy as np

import measure_pitch_accuracy as strings
from quorvin_e2e.media import BASS_OPEN, GUITAR_OPEN, midi_to_hz
from quorvin_e2e.paths import built

FONTS = {
    "timgm6mb": pathlib.Path("/usr/share/sounds/sf2/TimGM6mb.sf2"),
    "musescore": pathlib.Path("/usr/share/sounds/sf3/MuseScore_General_Lite.sf3"),
}
GUITAR = (GUITAR_OPEN, {"instrument": "guitar", "stringCount": 6})
BASS = (BASS_OPEN, {"instrument": "bass", "stringCount": 4})
PROGRAMS = {
    # name: (General MIDI program, 0-based; instrument)
    "nylon": (24, GUITAR),
    "steel": (25, GUITAR),
    "jazz": (26, GUITAR),
    "clean": (27, GUITAR),
    "overdriven": (29, GUITAR),
    "distortion": (30, GUITAR),
    "finger bass": (33, BASS),
    "pick bass": (34, BASS),
    "fretless": (35, BASS),
    "slap bass": (36, BASS),
}
SYNTHESISED = {"synth guitar": (GUITAR, 1.0e-4), "synth bass": (BASS, 3.0e-4)}
RATES = [44100, 48000, 96000]
FRETS = range(13)
WRONG_NOTES = {"+1": 1, "-1": -1, "+2": 2, "-2": -2, "+5th": 7}

# Lowest string first; None is a string not played.
OPEN_CHORDS = {
    "E": [0, 2, 2, 1, 0, 0], "Em": [0, 2, 2, 0, 0, 0], "A": [None, 0, 2, 2, 2, 0],
    "Am": [None, 0, 2, 2, 1, 0], "D": [None, None, 0, 2, 3, 2], "Dm": [None, None, 0, 2, 3, 1],
    "G": [3, 2, 0, 0, 0, 3], "C": [None, 3, 2, 0, 1, 0], "F": [1, 3, 3, 2, 1, 1],
    "B7": [None, 2, 1, 2, 0, 2],
}
POWER_CHORDS = {
    "E5": [0, 2, 2, None, None, None], "A5": [None, 0, 2, 2, None, None],
    "G5": [3, 5, 5, None, None, None], "C5": [None, 3, 5, 5, None, None],
    "D5": [None, 5, 7, 7, None, None], "F5": [1, 3, 3, None, None, None],
}
CHORD_SETS = {
    "nylon": OPEN_CHORDS, "steel": OPEN_CHORDS, "jazz": OPEN_CHORDS, "clean": OPEN_CHORDS,
    "overdriven": OPEN_CHORDS, "distortion": POWER_CHORDS,
}
# Semitones from a string to its 3rd, 5th and 6th harmonics.
HARMONIC_INTERVALS = (19, 28, 31)
OTHER_CHORD_JOBS = 7                 # with the played one, the engine's limit of 8 jobs

NOTE_START_SECONDS = 0.5
NOTE_HOLD_SECONDS = 0.7
CHORD_HOLD_SECONDS = 1.2
GAP_SECONDS = 0.8
STRUM_STEP_SECONDS = 0.015
LEAD_IN_SECONDS = 0.1
PEAK_LEVEL = 0.5
VELOCITY = 100

ATTACK_SECONDS = 0.030
CHORD_SETTLE_SECONDS = 0.150
LEVEL_GATE = 0.003
ANALYSIS_SPACING_SECONDS = 0.035

TARGETS = {"played": 97.0, "wrong": 2.0, "sounding": 95.0, "silent": 2.0, "chord": 98.0, "cents": 3.0}


# --- Rendering -----------------------------------------------------------------------------

def variable_length(value):
    data = [value & 0x7F]
    value >>= 7
    while value:
        data.insert(0, (value & 0x7F) | 0x80)
        value >>= 7
    return bytes(data)


def write_midi(path, program, events):
    """A format-0 file at one tick per millisecond; `events` are (seconds, note, on) tuples."""
    track = bytearray()
    track += variable_length(0) + bytes([0xFF, 0x51, 3]) + (1000000).to_bytes(3, "big")  # 1 s per quarter
    track += variable_length(0) + bytes([0xC0, program])
    last = 0
    for seconds, note, on in sorted(events, key=lambda e: (e[0], e[2])):
        tick = int(round(seconds * 1000.0))
        track += variable_length(tick - last) + bytes([0x90 if on else 0x80, note, VELOCITY if on else 0])
        last = tick
    track += variable_length(1000) + bytes([0xFF, 0x2F, 0])
    path.write_bytes(b"MThd" + struct.pack(">IHHH", 6, 0, 1, 1000) + b"MTrk" + struct.pack(">I", len(track)) + bytes(track))


def read_wav(path):
    with wave.open(str(path), "rb") as file:
        channels, rate = file.getnchannels(), file.getframerate()
        pcm = np.frombuffer(file.readframes(file.getnframes()), dtype="<i2").astype(np.float64) / 32768.0
    return pcm.reshape(-1, channels).mean(axis=1), rate


def render(font, program, events, rate, path):
    midi = path.with_suffix(".mid")
    write_midi(midi, program, events)
    raw = path.with_suffix(".raw.wav")
    subprocess.run(["fluidsynth", "-ni", "-q", "-R", "0", "-C", "0", "-g", "0.5", "-r", str(rate), "-T", "wav",
                    "-o", "synth.dynamic-sample-loading=1",
                    "-F", str(raw), str(font), str(midi)], check=True, capture_output=True)
    audio, _ = read_wav(raw)
    raw.unlink()
    midi.unlink()
    return audio


def first_rise(samples):
    """Where `samples` first rise out of the renderer's silence (above 1 % of their peak); None
    when they are silent."""
    magnitude = np.abs(samples)
    peak = magnitude.max(initial=0.0)
    return int(np.argmax(magnitude > 0.01 * peak)) if peak > 0.0 else None


def cached_takes(index_name):
    """Makes a renderer of (directory, source, rate) run once per folder: the takes it returns
    are kept in the folder's `index_name` and read from there afterwards."""
    def wrap(render):
        @functools.wraps(render)
        def cached(directory, source, rate):
            index = directory / index_name
            if index.exists():
                return json.loads(index.read_text())
            directory.mkdir(parents=True, exist_ok=True)
            takes = render(directory, source, rate)
            index.write_text(json.dumps(takes))
            return takes
        return cached
    return wrap


def cut_takes(audio, rate, starts, hold, directory, names):
    """Cuts each take (lead-in, attack, held part) into its own file, normalised, and returns the
    attack positions within the files."""
    onsets = []
    lead = int(LEAD_IN_SECONDS * rate)
    for start, name in zip(starts, names):
        first = int(round(start * rate)) - lead
        take = audio[first:first + lead + int(round(hold * rate))].copy()
        peak = np.max(np.abs(take))
        rise = first_rise(take)
        onsets.append(lead if rise is None else rise)
        strings.write_wav(str(directory / name), PEAK_LEVEL * take / max(peak, 1.0e-9), rate)
    return onsets


def take_directory(cache, source, rate):
    """The cache folder of one source's takes at one rate, shared by every measurement."""
    font, program = source
    return cache / f"{font}-{program.replace(' ', '-')}-{rate}"


@cached_takes("takes.json")
def render_set(directory, source, rate):
    """Renders (once) every note and chord take of one source at one rate; returns the takes."""
    font_name, program_name = source
    takes = []

    if font_name == "synth":
        (open_strings, context), inharmonicity = SYNTHESISED[program_name]
        notes = [(s, fret, midi + fret) for s, midi in enumerate(open_strings) for fret in FRETS]
        models = [strings.design_string(midi_to_hz(m), rate, inharmonicity, 3.0 * (110.0 / midi_to_hz(m)) ** 0.4)
                  for _, _, m in notes]
        voices = strings.synthesise(models, rate, len(program_name), False)
        noise = np.random.default_rng(7)
        lead = int(LEAD_IN_SECONDS * rate)
        hold = int(NOTE_HOLD_SECONDS * rate)
        for (s, fret, midi), voice in zip(notes, voices):
            name = f"s{s}-f{fret:02d}.wav"
            take = np.concatenate([np.zeros(lead), PEAK_LEVEL * voice[:hold] / np.max(np.abs(voice))])
            take += noise.normal(0.0, strings.NOISE_FLOOR_RMS, take.size)
            strings.write_wav(str(directory / name), take, rate)
            takes.append({"file": name, "kind": "note", "string": s, "fret": fret, "midi": midi, "onset": lead})
    else:
        program, (open_strings, context) = PROGRAMS[program_name]
        notes = [(s, fret, midi + fret) for s, midi in enumerate(open_strings) for fret in FRETS]
        step = NOTE_HOLD_SECONDS + GAP_SECONDS
        starts = [NOTE_START_SECONDS + i * step for i in range(len(notes))]
        events = [e for (_, _, midi), t in zip(notes, starts) for e in ((t, midi, True), (t + NOTE_HOLD_SECONDS, midi, False))]
        audio = render(FONTS[font_name], program, events, rate, directory / "notes.wav")
        names = [f"s{s}-f{fret:02d}.wav" for s, fret, _ in notes]
        for (s, fret, midi), name, onset in zip(notes, names, cut_takes(audio, rate, starts, NOTE_HOLD_SECONDS, directory, names)):
            takes.append({"file": name, "kind": "note", "string": s, "fret": fret, "midi": midi, "onset": onset})

        chords = CHORD_SETS.get(program_name, {})
        if chords:
            names = [f"chord-{name}.wav" for name in chords]
            onsets = render_strums(directory, source, rate, list(chords.values()), "chords.wav", names)
            for name, file, onset in zip(chords, names, onsets):
                takes.append({"file": file, "kind": "chord", "chord": name, "onset": onset})

    return takes


def render_strums(directory, source, rate, shapes, render_name, names):
    """Renders the chord shapes of a font program strummed one after another into one file, cuts
    each into the file of its name and returns their attack positions."""
    font_name, program_name = source
    program, (open_strings, _) = PROGRAMS[program_name]
    step = CHORD_HOLD_SECONDS + GAP_SECONDS
    starts = [NOTE_START_SECONDS + i * step for i in range(len(shapes))]
    events = []
    for shape, start in zip(shapes, starts):
        played = [open_strings[s] + fret for s, fret in enumerate(shape) if fret is not None]
        for order, midi in enumerate(played):
            events += [(start + order * STRUM_STEP_SECONDS, midi, True), (start + CHORD_HOLD_SECONDS, midi, False)]
    audio = render(FONTS[font_name], program, events, rate, directory / render_name)
    return cut_takes(audio, rate, starts, CHORD_HOLD_SECONDS, directory, names)


def strings_told_apart(shape, open_strings):
    """The strings of a chord shape whose note can be told apart from the others when left out: no
    octave (or unison) on another string, and not the 3rd, 5th or 6th harmonic of a lower one,
    where every partial of the note lies on that string's series as an octave's does."""
    notes = {s: open_strings[s] + fret for s, fret in enumerate(shape) if fret is not None}
    return [s for s, midi in notes.items()
            if all((midi - other) % 12 and midi - other not in HARMONIC_INTERVALS for t, other in notes.items() if t != s)]


@cached_takes("left-out-takes.json")
def render_left_out(directory, source, rate):
    """Renders (once) every chord of a font program strummed without each of its strings that can
    be told apart from the others; returns the takes."""
    program_name = source[1]
    open_strings = PROGRAMS[program_name][1][0]
    cases = [(name, s) for name, shape in CHORD_SETS.get(program_name, {}).items()
             for s in strings_told_apart(shape, open_strings)]
    if not cases:
        return []
    shapes = [[None if t == s else fret for t, fret in enumerate(CHORD_SETS[program_name][name])] for name, s in cases]
    names = [f"chord-{name}-without-s{s}.wav" for name, s in cases]
    onsets = render_strums(directory, source, rate, shapes, "left-out.wav", names)
    return [{"file": file, "kind": "left out", "chord": name, "string": s, "onset": onset}
            for (name, s), file, onset in zip(cases, names, onsets)]


# --- Analysis ------------------------------------------------------------------------------

def window_length(rate):
    """The engine's analysis window: as long as 4096 samples at 48 kHz, at least 4096 samples."""
    return max(4096, round(4096 * rate / 48000))


def analyse(tool, path, context, jobs):
    lines = subprocess.run([str(tool), "--context", json.dumps(context), "--jobs", json.dumps(jobs), str(path)],
                           check=True, capture_output=True, text=True).stdout.splitlines()
    return [json.loads(line) for line in lines]


def counted_windows(events, audio, rate, length, first_start, last_end):
    for event in events:
        end = int(round(event["timing"]["capturedAtMs"] * rate / 1000.0))
        start = end - length
        window = audio[max(start, 0):end]
        if start >= first_start and end <= last_end and math.sqrt(np.mean(window * window)) >= LEVEL_GATE:
            yield event


def note_tally(tool, directory, take, context, rate):
    s, fret, midi = take["string"], take["fret"], take["midi"]
    jobs = [{"key": "played", "notes": [{"s": s, "f": fret}]}]
    jobs += [{"key": name, "notes": [{"s": s, "f": fret + shift}]} for name, shift in WRONG_NOTES.items() if fret + shift >= 0]
    audio, _ = read_wav(directory / take["file"])
    length = window_length(rate)
    tally = {"windows": 0, "played": 0, "pitch": 0, "cents": [], "wrong": {name: [0, 0] for name in WRONG_NOTES}}
    events = analyse(tool, directory / take["file"], context, jobs)
    first = take["onset"] + int(ATTACK_SECONDS * rate)
    for event in counted_windows(events, audio, rate, length, first, audio.size):
        tally["windows"] += 1
        frequency = event["pitch"]["freq"]
        tally["pitch"] += frequency > 0.0 and abs(12.0 * math.log2(frequency / midi_to_hz(midi))) < 0.5
        for chord in event["chords"]:
            if chord["key"] == "played":
                tally["played"] += chord["isHit"]
                note = chord["results"][0]
                if chord["isHit"] and "centsError" in note:
                    tally["cents"].append(note["centsError"])
            else:
                tally["wrong"][chord["key"]][0] += chord["isHit"]
                tally["wrong"][chord["key"]][1] += 1
    return tally


def chord_tally(tool, directory, take, context, rate, chords, open_strings):
    names = list(chords)
    played = names.index(take["chord"])
    chosen = [names[(played + i) % len(names)] for i in range(min(len(names), OTHER_CHORD_JOBS + 1))]
    jobs = [{"key": name, "notes": [{"s": s, "f": f} for s, f in enumerate(chords[name]) if f is not None]} for name in chosen]
    sounding = {open_strings[s] + f for s, f in enumerate(chords[take["chord"]]) if f is not None}

    def kind(note):
        midi = open_strings[note["s"]] + note["f"]
        if midi in sounding:
            return "sounding"
        return "octave" if any((midi - m) % 12 == 0 for m in sounding) else "silent"

    audio, _ = read_wav(directory / take["file"])
    length = window_length(rate)
    tally = {"windows": 0, "chord": 0, "sounding": [0, 0], "silent": [0, 0]}
    events = analyse(tool, directory / take["file"], context, jobs)
    first = take["onset"] + int(CHORD_SETTLE_SECONDS * rate)
    for event in counted_windows(events, audio, rate, length, first, audio.size):
        tally["windows"] += 1
        tally["chord"] += event["chords"][0]["isHit"]
        for chord in event["chords"]:
            for note in chord["results"]:
                group = kind(note)
                if group != "octave":
                    tally[group][0] += note["hit"]
                    tally[group][1] += 1
    return tally


def left_out_tally(tool, directory, take, context, rate, chords):
    """In the played chord's job, how often the string left out of the strum counts."""
    shape = chords[take["chord"]]
    jobs = [{"key": take["chord"], "notes": [{"s": s, "f": f} for s, f in enumerate(shape) if f is not None]}]
    audio, _ = read_wav(directory / take["file"])
    events = analyse(tool, directory / take["file"], context, jobs)
    first = take["onset"] + int(CHORD_SETTLE_SECONDS * rate)
    tally = [0, 0]
    for event in counted_windows(events, audio, rate, window_length(rate), first, audio.size):
        tally[0] += next(note["hit"] for note in event["chords"][0]["results"] if note["s"] == take["string"])
        tally[1] += 1
    return tally


def share(hits, count):
    return 100.0 * hits / count if count else float("nan")


def take_options(tool, rates):
    """The options of the measurements over the rendered takes: the tool, where the takes are
    kept, which rates, fonts and programs, and how many analyses run side by side."""
    options = argparse.ArgumentParser(add_help=False)
    options.add_argument("--tool", type=pathlib.Path, default=built(tool))
    options.add_argument("--cache", type=pathlib.Path, default=built("note-scoring-cache"),
                         help="folder for the rendered takes, shared by the measurements (default build/note-scoring-cache)")
    options.add_argument("--rates", default=",".join(map(str, rates)))
    options.add_argument("--fonts", default="timgm6mb,musescore,synth", help="sound fonts, and synth for the synthesised strings")
    options.add_argument("--only", help="comma-separated program names (default: all)")
    options.add_argument("--jobs", type=int, default=os.cpu_count() or 2, help="analyses run side by side")
    return options


def chosen_sources(arguments):
    """The (font, program) pairs the options pick; ends the run when the tool or a font is missing."""
    if not arguments.tool.exists():
        sys.exit(f"{arguments.tool} not found: build the project first")
    only = set(arguments.only.split(",")) if arguments.only else None
    sources = []
    for font in arguments.fonts.split(","):
        if font != "synth" and not FONTS[font].exists():
            sys.exit(f"{FONTS[font]} not found: run scripts/setup.sh")
        names = SYNTHESISED if font == "synth" else PROGRAMS
        sources += [(font, name) for name in names if only is None or name in only]
    return sources


def strings_and_context(font, program):
    """The open strings and the pitch context of a source."""
    return SYNTHESISED[program][0] if font == "synth" else PROGRAMS[program][1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     parents=[take_options("quorvin_analyze_wav", RATES)])
    parser.add_argument("--no-chords", action="store_true")
    arguments = parser.parse_args()
    sources = chosen_sources(arguments)

    rows = []
    with concurrent.futures.ThreadPoolExecutor(arguments.jobs) as pool:
        for rate in map(int, arguments.rates.split(",")):
            for source in sources:
                font, program = source
                directory = take_directory(arguments.cache, source, rate)
                takes = render_set(directory, source, rate)
                open_strings, context = strings_and_context(font, program)
                chords = CHORD_SETS.get(program, {})
                futures = [pool.submit(note_tally, arguments.tool, directory, t, context, rate) for t in takes if t["kind"] == "note"]
                chord_futures = [] if arguments.no_chords else [
                    pool.submit(chord_tally, arguments.tool, directory, t, context, rate, chords, open_strings)
                    for t in takes if t["kind"] == "chord"]
                left_out_futures = [] if arguments.no_chords or not chords else [
                    pool.submit(left_out_tally, arguments.tool, directory, t, context, rate, chords)
                    for t in render_left_out(directory, source, rate)]
                rows.append((font, program, rate, [f.result() for f in futures], [f.result() for f in chord_futures],
                             [f.result() for f in left_out_futures]))
                print(f"analysed {font} {program} {rate} Hz", file=sys.stderr)

    failures = []
    print("Single notes (share of windows scored as hit; pitch: detector names the played note):")
    print(f"{'font':10}{'program':13}{'rate':>7}{'windows':>9}{'played':>9}"
          + "".join(f"{name:>8}" for name in WRONG_NOTES) + f"{'pitch':>8}{'max |cents|':>13}")
    for font, program, rate, notes, _, _ in rows:
        windows = sum(t["windows"] for t in notes)
        played = share(sum(t["played"] for t in notes), windows)
        wrong = {name: share(sum(t["wrong"][name][0] for t in notes), sum(t["wrong"][name][1] for t in notes)) for name in WRONG_NOTES}
        pitch = share(sum(t["pitch"] for t in notes), windows)
        cents = [abs(c) for t in notes for c in t["cents"]]
        worst_cents = max(cents) if cents else float("nan")
        print(f"{font:10}{program:13}{rate:>7}{windows:>9}{played:>8.1f}%"
              + "".join(f"{wrong[name]:>7.1f}%" for name in WRONG_NOTES) + f"{pitch:>7.1f}%"
              + (f"{worst_cents:>13.2f}" if font == "synth" else f"{'':>13}"))
        if not played >= TARGETS["played"]:
            failures.append(f"{font} {program} {rate}: played note hit {played:.1f}%")
        failures += [f"{font} {program} {rate}: {name} hit {value:.1f}%" for name, value in wrong.items() if not value <= TARGETS["wrong"]]
        if font == "synth" and not worst_cents <= TARGETS["cents"]:
            failures.append(f"{font} {program} {rate}: cents off by up to {worst_cents:.2f}")

    chord_rows = [row for row in rows if row[4]]
    if chord_rows:
        print("\nStrummed chords (from 150 ms after the strum; note shares leave out octaves of sounding notes):")
        print(f"{'font':10}{'program':13}{'rate':>7}{'windows':>9}{'sounding hit':>14}{'silent hit':>12}{'chord hit':>11}"
              f"{'left out hit':>14}")
    for font, program, rate, _, chords, left_out in chord_rows:
        windows = sum(t["windows"] for t in chords)
        sounding = share(sum(t["sounding"][0] for t in chords), sum(t["sounding"][1] for t in chords))
        silent = share(sum(t["silent"][0] for t in chords), sum(t["silent"][1] for t in chords))
        chord = share(sum(t["chord"] for t in chords), windows)
        missed = share(sum(t[0] for t in left_out), sum(t[1] for t in left_out))
        print(f"{font:10}{program:13}{rate:>7}{windows:>9}{sounding:>13.1f}%{silent:>11.1f}%{chord:>10.1f}%{missed:>13.1f}%")
        if not sounding >= TARGETS["sounding"]:
            failures.append(f"{font} {program} {rate}: sounding chord notes hit {sounding:.1f}%")
        if not silent <= TARGETS["silent"]:
            failures.append(f"{font} {program} {rate}: silent chord notes hit {silent:.1f}%")
        if not chord >= TARGETS["chord"]:
            failures.append(f"{font} {program} {rate}: played chord hit {chord:.1f}%")
        if left_out and not missed <= TARGETS["silent"]:
            failures.append(f"{font} {program} {rate}: strings left out of the strum hit {missed:.1f}%")

    print()
    if failures:
        print(f"{len(failures)} figure(s) miss their target:")
        for failure in failures:
            print("  " + failure)
        sys.exit(1)
    print("Every figure meets its target.")


if __name__ == "__main__":
    main()
