#!/usr/bin/python3
"""Checks that the engine's pitch detector decides as YIN's directly computed difference function
does, on every analysis window of the evaluation sets.

The sets are those of measure_note_scoring.py (its renderer and cache are reused): the guitar and
bass programs of Debian's two General MIDI sound fonts and the synthesised plucked strings, every
string and fret 0-12 (and the strummed chords of the guitar programs), here at 44.1, 48, 96 and
192 kHz. Each take goes through build/quorvin_compare_pitch, which runs the engine's detector and
the direct form on every window (one every 35 ms) and reports where they differ.

Passes when the voiced/unvoiced decision is the same and the pitch within 0.01 cents in all but
0.01 % of the windows, and every window that differs has a d' within rounding of the threshold
(listed at the end).

Usage: scripts/measure_pitch_equivalence.py [--rates 44100,48000,96000,192000] [--fonts ...]
                                            [--only PROGRAM,...] [--jobs N]
"""

import argparse
import concurrent.futures
import json
import subprocess
import sys

import measure_note_scoring as scoring

RATES = [44100, 48000, 96000, 192000]
CENTS_LIMIT = 0.01
SHARE_LIMIT = 0.0001
ROUNDING_OF_THRESHOLD = 1.0e-5
HIGHEST_FONT_RATE = 96000          # fluidsynth renders at most this rate


def takes_of(cache, font, program, rate):
    """The takes of one source at one rate; sound-font takes above fluidsynth's highest rate are its
    takes at that rate resampled (sox) to `rate`."""
    directory = scoring.take_directory(cache, (font, program), rate)
    if font == "synth" or rate <= HIGHEST_FONT_RATE:
        return directory, scoring.render_set(directory, (font, program), rate)

    index = directory / "takes.json"
    if not index.exists():
        source, takes = takes_of(cache, font, program, HIGHEST_FONT_RATE)
        directory.mkdir(parents=True, exist_ok=True)
        for take in takes:
            subprocess.run(["sox", str(source / take["file"]), "-r", str(rate), str(directory / take["file"])], check=True)
        scale = rate // HIGHEST_FONT_RATE
        index.write_text(json.dumps([dict(t, onset=t["onset"] * scale) for t in takes]))
    return directory, json.loads(index.read_text())


def compare(tool, path, context):
    output = subprocess.run([str(tool), "--context", json.dumps(context), str(path)],
                            check=True, capture_output=True, text=True).stdout
    return json.loads(output)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     parents=[scoring.take_options("quorvin_compare_pitch", RATES)])
    arguments = parser.parse_args()
    sources = scoring.chosen_sources(arguments)

    rows = []
    with concurrent.futures.ThreadPoolExecutor(arguments.jobs) as pool:
        for rate in map(int, arguments.rates.split(",")):
            for font, program in sources:
                directory, takes = takes_of(arguments.cache, font, program, rate)
                _, context = scoring.strings_and_context(font, program)
                futures = [pool.submit(compare, arguments.tool, directory / t["file"], context) for t in takes]
                rows.append([f.result() for f in futures])
                if len(rows) == 1:
                    print(f"{'font':10}{'program':13}{'rate':>7}{'windows':>9}{'voiced≠':>9}{'> 0.01 ¢':>10}{'max ¢':>12}")
                results = rows[-1]
                beyond = sum(1 for r in results for d in r["differing"] if d["cents"] > CENTS_LIMIT)
                print(f"{font:10}{program:13}{rate:>7}{sum(r['windows'] for r in results):>9}"
                      f"{sum(r['voicedMismatches'] for r in results):>9}{beyond:>10}"
                      f"{max(r['largestCents'] for r in results):>12.2e}", flush=True)

    total = sum(r["windows"] for results in rows for r in results)
    exceptions = [(r["file"], d) for results in rows for r in results for d in r["differing"]]
    differing_total = len(exceptions)

    print(f"\n{total} windows; {differing_total} differ ({100.0 * differing_total / max(total, 1):.4f} %, limit {100 * SHARE_LIMIT} %)")
    for file, d in exceptions:
        print(f"  {file} at sample {d['endSample']}: {d['fastHz']:.4f} Hz against {d['directHz']:.4f} Hz"
              f" ({d['cents']:.4f} cents); direct d' comes within {d['closestToThreshold']:.2e} of the threshold")

    unexplained = [d for _, d in exceptions if d["closestToThreshold"] > ROUNDING_OF_THRESHOLD]
    if differing_total > SHARE_LIMIT * total or unexplained:
        print("FAILED: more windows differ than allowed, or a difference lies away from the threshold")
        return 1
    print("The detector decides as the direct form.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
