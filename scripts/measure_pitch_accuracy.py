#!/usr/bin/python3
"""Measures how well the engine's pitch detection follows plucked strings, next to aubio's YIN.

Every string and fret 0-12 of a six-string guitar and a four-string bass in standard tuning is
synthesised as a plucked string (Karplus-Strong with a dispersion filter for the stiffness of a
real string, so its partials run sharp, and a frequency-dependent decay), 100 ms of noise floor
followed by one second of the note. Each note goes through quorvin_analyze_wav (windows every
35 ms, as the engine analyses live input) and through aubiopitch with the YIN method on the same
windows. A window counts when its level passes the engine's gate (RMS 0.003) and its newest sample
lies at least 30 ms after the attack; it is right when the detected pitch is within 20 cents of
the string's fundamental. The expected note, and the note a semitone above it, are also given to
the analyser as chord jobs, so the share of counted windows in which each scores as played is
reported as well: the first should be near 100 %, the second near 0.

Usage: scripts/measure_pitch_accuracy.py [--rate HZ] [--noise-burst] [--tool PATH] [--keep DIR]
"""

import argparse
import json
import math
import pathlib
import subprocess
import sys
import tempfile
import wave

import numpy as np

from quorvin_e2e.media import BASS_OPEN, GUITAR_OPEN, midi_to_hz
from quorvin_e2e.paths import built

INSTRUMENTS = {
    # name: (pitch context, open strings in MIDI, lowest string first, inharmonicity B)
    "guitar": ({"instrument": "guitar", "stringCount": 6}, GUITAR_OPEN, 1.0e-4),
    "bass": ({"instrument": "bass", "stringCount": 4}, BASS_OPEN, 3.0e-4),
}
FRETS = range(13)

LEAD_IN_SECONDS = 0.1
NOTE_SECONDS = 1.0
PEAK_LEVEL = 0.5
NOISE_FLOOR_RMS = 5.0e-4          # -66 dBFS
LEVEL_GATE = 0.003
ATTACK_SECONDS = 0.030
RIGHT_WITHIN_CENTS = 20.0
ANALYSIS_SPACING_SECONDS = 0.035
YIN_THRESHOLD = 0.15               # the engine's; aubio is given the same
DISPERSION_STAGES = 4
PLUCK_POSITION = 0.18              # share of the string length from the bridge
PICK_NOISE = 0.1
BRIGHT_HZ = 2000.0                 # partials this high die away within BRIGHT_DECAY_SECONDS
BRIGHT_DECAY_SECONDS = 0.25


def allpass_lag(omega, coefficient):
    """Phase lag in radians of the first-order allpass (a + z^-1) / (1 + a z^-1)."""
    z = np.exp(-1j * omega)
    return -np.angle((coefficient + z) / (1.0 + coefficient * z))


def one_pole_gain(omega, pole):
    """Magnitude of the lowpass (1 - p) / (1 - p z^-1)."""
    return abs((1.0 - pole) / (1.0 - pole * np.exp(-1j * omega)))


def one_pole_lag(omega, pole):
    return np.angle(1.0 - pole * np.exp(-1j * omega))


def bisect(function, low, high, iterations=80):
    """Root of an increasing function between low and high."""
    for _ in range(iterations):
        middle = 0.5 * (low + high)
        if function(middle) < 0.0:
            low = middle
        else:
            high = middle
    return 0.5 * (low + high)


class StringModel:
    """One Karplus-Strong string: delay of `delay` samples, a one-pole loss filter, dispersion
    allpasses and a fine-tuning allpass, designed so that its lowest resonance is exactly f0."""

    def __init__(self, f0, rate, dispersion, decay_seconds):
        self.f0 = f0
        self.rate = rate
        self.dispersion = dispersion
        # Loss filter: a one-pole lowpass that lets high partials die away within a fraction of a
        # second, as on a real string, whatever the note.
        bright = 2.0 * math.pi * BRIGHT_HZ / rate
        per_period = 10.0 ** (-3.0 / (BRIGHT_DECAY_SECONDS * f0))
        self.damping = bisect(lambda p: per_period - one_pole_gain(bright, p), 0.0, 0.999)

        omega = 2.0 * math.pi * f0 / rate
        remaining = 2.0 * math.pi - one_pole_lag(omega, self.damping) - DISPERSION_STAGES * allpass_lag(omega, dispersion)
        self.delay = int(math.floor(remaining / omega - 0.5))
        tuning_lag = remaining - self.delay * omega
        # An allpass's lag falls as its coefficient rises.
        self.tuning = bisect(lambda c: tuning_lag - allpass_lag(omega, c), -0.999, 0.999)
        # Loop gain for the wanted decay of the fundamental, below 1 so the loop stays stable.
        wanted = 10.0 ** (-3.0 / (decay_seconds * f0))
        self.gain = min(wanted / one_pole_gain(omega, self.damping), 0.99995)

    def loop_lag(self, omega):
        return (omega * self.delay + one_pole_lag(omega, self.damping)
                + DISPERSION_STAGES * allpass_lag(omega, self.dispersion)
                + allpass_lag(omega, self.tuning))

    def partial_hz(self, k):
        omega = bisect(lambda w: self.loop_lag(w) - 2.0 * math.pi * k, 1.0e-9, math.pi - 1.0e-9)
        return omega * self.rate / (2.0 * math.pi)

    def inharmonicity(self, k=6):
        ratio = self.partial_hz(k) / (k * self.f0)
        return (ratio * ratio - 1.0) / (k * k)


def design_string(f0, rate, inharmonicity, decay_seconds):
    """The string whose sixth partial is as sharp as a stiff string's with coefficient B."""
    def excess(dispersion):
        model = StringModel(f0, rate, dispersion, decay_seconds)
        return inharmonicity - model.inharmonicity() if model.delay >= 2 else -1.0

    # More negative coefficients stretch the partials further.
    strongest = 0.95
    if excess(-strongest) > 0.0:
        return StringModel(f0, rate, -strongest, decay_seconds)
    strength = bisect(lambda x: -excess(-x), 0.0, strongest)
    return StringModel(f0, rate, -strength, decay_seconds)


def synthesise(models, rate, seed, noise_burst):
    """Runs every string model side by side, one sample step for all of them at once."""
    random = np.random.default_rng(seed)
    voices = len(models)
    length = int(NOTE_SECONDS * rate)
    delays = np.array([m.delay for m in models])
    line_length = delays.max() + 2
    gains = np.array([m.gain for m in models])
    damping = np.array([m.damping for m in models])
    dispersion = np.array([m.dispersion for m in models])
    tuning = np.array([m.tuning for m in models])

    # Pluck: the first period is the string's shape when released, a triangle peaking at the
    # plucking point, roughened with some noise from the pick; or, with `noise_burst`, the classic
    # Karplus-Strong burst of noise, which leaves each partial a random strength (at times a
    # fundamental far weaker than its octave).
    excitation = np.zeros((voices, line_length))
    for v, delay in enumerate(delays):
        noise = np.convolve(random.uniform(-1.0, 1.0, delay), [0.25, 0.5, 0.25], mode="same")
        if noise_burst:
            shape = noise
        else:
            position = np.arange(delay) / delay
            shape = np.minimum(position / PLUCK_POSITION, (1.0 - position) / (1.0 - PLUCK_POSITION)) + PICK_NOISE * noise
        excitation[v, :delay] = shape - shape.mean()

    line = np.zeros((voices, line_length))
    output = np.zeros((voices, length))
    rows = np.arange(voices)
    damped = np.zeros(voices)
    dispersion_state = np.zeros((DISPERSION_STAGES, voices))
    tuning_state = np.zeros(voices)

    for n in range(length):
        delayed = line[rows, (n - delays) % line_length]
        damped = (1.0 - damping) * delayed + damping * damped
        signal = damped
        for stage in range(DISPERSION_STAGES):
            filtered = dispersion * signal + dispersion_state[stage]
            dispersion_state[stage] = signal - dispersion * filtered
            signal = filtered
        filtered = tuning * signal + tuning_state
        tuning_state = signal - tuning * filtered
        value = gains * filtered
        if n < excitation.shape[1]:
            value = value + excitation[:, n]
        line[:, n % line_length] = value
        output[:, n] = value

    return output


def write_wav(path, samples, rate):
    pcm = np.clip(np.round(samples * 32767.0), -32768, 32767).astype("<i2")
    with wave.open(str(path), "wb") as file:
        file.setnchannels(1)
        file.setsampwidth(2)
        file.setframerate(rate)
        file.writeframes(pcm.tobytes())
    return pcm.astype(np.float64) / 32768.0


def cents(frequency, reference):
    return 1200.0 * math.log2(frequency / reference) if frequency > 0.0 else math.inf


def counted(audio, end, length, onset, rate):
    """The engine's gate over the window, and not within the first 30 ms of the attack."""
    if end < onset + ATTACK_SECONDS * rate:
        return False
    window = audio[max(0, end - length):end]
    return math.sqrt(np.mean(window * window)) >= LEVEL_GATE


def analyse_with_engine(tool, path, context, string_index, fret):
    jobs = [{"key": "expected", "notes": [{"s": string_index, "f": fret}]},
            {"key": "semitone up", "notes": [{"s": string_index, "f": fret + 1}]}]
    lines = subprocess.run([str(tool), "--context", json.dumps(context), "--jobs", json.dumps(jobs), str(path)],
                           check=True, capture_output=True, text=True).stdout.splitlines()
    for line in lines:
        event = json.loads(line)
        yield (event["timing"]["capturedAtMs"], event["pitch"]["freq"],
               event["chords"][0]["isHit"], event["chords"][1]["isHit"])


def analyse_with_aubio(directory, note, rate, length, hop):
    """aubio's YIN on the very windows the engine analyses. Row i of aubiopitch analyses the newest
    `length` samples after i + 1 hops, so the note is delayed until those ends fall on the
    engine's window ends (length, length + hop, ...)."""
    pad = -length % hop
    path = directory / "aubio-input.wav"
    write_wav(path, np.concatenate([np.zeros(pad), note]), rate)
    lines = subprocess.run(["aubiopitch", "-i", str(path), "-r", str(rate), "-B", str(length), "-H", str(hop),
                            "-p", "yin", "-l", str(YIN_THRESHOLD), "-u", "Hz"],
                           check=True, capture_output=True, text=True).stdout.splitlines()
    for row, line in enumerate(lines):
        yield (row + 1) * hop - pad, float(line.split()[1])


def minimum_analysis_samples(is_bass, rate):
    return max(4096, math.ceil(2.0 * rate / 30.0)) if is_bass else 4096


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rate", type=int, default=48000, help="sample rate in Hz (default 48000)")
    parser.add_argument("--tool", type=pathlib.Path, default=built("quorvin_analyze_wav"))
    parser.add_argument("--noise-burst", action="store_true",
                        help="pluck with a burst of noise instead of a triangle (random partial strengths)")
    parser.add_argument("--keep", type=pathlib.Path, help="write the note files here and keep them")
    arguments = parser.parse_args()

    if not arguments.tool.exists():
        sys.exit(f"{arguments.tool} not found: build the project first")

    rate = arguments.rate
    hop = math.ceil(ANALYSIS_SPACING_SECONDS * rate)
    lead_in = int(LEAD_IN_SECONDS * rate)
    noise = np.random.default_rng(7)
    directory = arguments.keep or pathlib.Path(tempfile.mkdtemp(prefix="quorvin-pitch-"))
    directory.mkdir(parents=True, exist_ok=True)

    totals = {}
    for name, (context, open_strings, inharmonicity) in INSTRUMENTS.items():
        notes = [(s, fret, open_midi + fret) for s, open_midi in enumerate(open_strings) for fret in FRETS]
        models = [design_string(midi_to_hz(midi), rate, inharmonicity, 3.0 * (110.0 / midi_to_hz(midi)) ** 0.4)
                  for _, _, midi in notes]
        stretch = [cents(m.partial_hz(6), 6 * m.f0) for m in models]
        print(f"{name}: {len(notes)} notes, sixth partial {min(stretch):.1f} to {max(stretch):.1f} cents sharp",
              file=sys.stderr)
        voices = synthesise(models, rate, len(name), arguments.noise_burst)

        length = minimum_analysis_samples(context["instrument"] == "bass", rate)
        tally = {"engine": [0, 0], "aubio": [0, 0], "scored": [0, 0], "wrong": [0, 0]}
        worst = []
        for (string_index, fret, midi), voice in zip(notes, voices):
            truth = midi_to_hz(midi)
            note = np.concatenate([np.zeros(lead_in), PEAK_LEVEL * voice / np.max(np.abs(voice))])
            note += noise.normal(0.0, NOISE_FLOOR_RMS, note.size)
            path = directory / f"{name}-s{string_index}-f{fret:02d}.wav"
            audio = write_wav(path, note, rate)

            right = [0, 0]
            for captured_ms, frequency, hit, wrong_hit in analyse_with_engine(arguments.tool, path, context, string_index, fret):
                end = int(round(captured_ms * rate / 1000.0))
                if counted(audio, end, length, lead_in, rate):
                    good = abs(cents(frequency, truth)) <= RIGHT_WITHIN_CENTS
                    right[0] += good
                    right[1] += 1
                    tally["scored"][0] += hit
                    tally["scored"][1] += 1
                    tally["wrong"][0] += wrong_hit
                    tally["wrong"][1] += 1
            tally["engine"][0] += right[0]
            tally["engine"][1] += right[1]
            worst.append((right[0] / max(right[1], 1), f"string {string_index} fret {fret}"))

            for end, frequency in analyse_with_aubio(directory, note, rate, length, hop):
                if end <= audio.size and counted(audio, end, length, lead_in, rate):
                    tally["aubio"][0] += abs(cents(frequency, truth)) <= RIGHT_WITHIN_CENTS
                    tally["aubio"][1] += 1

        totals[name] = tally
        worst.sort()
        print(f"{name}: weakest notes (engine): "
              + ", ".join(f"{label} {share:.0%}" for share, label in worst[:4]), file=sys.stderr)

    pluck = "noise-burst" if arguments.noise_burst else "triangle"
    print(f"Pitch within {RIGHT_WITHIN_CENTS:g} cents, gated windows after the first "
          f"{ATTACK_SECONDS * 1000:g} ms of each attack, {rate} Hz, {pluck} plucks:")
    print(f"{'':8}{'engine YIN':>22}{'aubio yin':>22}{'note scored as hit':>22}{'semitone up as hit':>22}")
    overall = {"engine": [0, 0], "aubio": [0, 0], "scored": [0, 0], "wrong": [0, 0]}
    for name, tally in list(totals.items()) + [("all", overall)]:
        cells = []
        for key in ("engine", "aubio", "scored", "wrong"):
            right, count = tally[key]
            if name != "all":
                overall[key][0] += right
                overall[key][1] += count
            cells.append(f"{100.0 * right / max(count, 1):6.2f}% of {count:5d}")
        print(f"{name:8}" + "".join(f"{cell:>22}" for cell in cells))

    (directory / "aubio-input.wav").unlink()
    if not arguments.keep:
        for file in directory.glob("*.wav"):
            file.unlink()
        directory.rmdir()


if __name__ == "__main__":
    main()
