"""Onset placement on recorded instruments: a note struck again at 8th notes of 120 bpm while the
last one still sounds, and a chord strummed again over the last, from the General MIDI sound fonts
the setup installs, rendered here by fluidsynth as the onset measurement renders them and fed
through the offline detector as the engine feeds it live input. Every attack must be found once,
within a few milliseconds of where it is heard: where its sound first comes within 15 dB of the
peak that follows, measured on the first note, struck from silence (for a strum, on its first
string rendered alone)."""

import pytest

import measure_note_scoring as scoring
import measure_onsets as onsets
from quorvin_e2e.paths import built

TOOL = built("quorvin_detect_onsets")
TOLERANCE_MS = 3.0

# font, program, rate, sequence
CASES = [
    # The driven guitar's samples open with some 30 ms of faint, rough sound before they bloom.
    # Struck again while the last note sounds, that start is no louder and no brighter than the
    # ringing (placed on the bloom, the attacks came 20 to 34 ms late).
    ("musescore", "overdriven", 48000, "repeat-s1-f00.wav"),
    ("musescore", "overdriven", 48000, "strums.wav"),
    # The strum's first string, struck again while the chord rings, brings little level or
    # brightness of its own (placed on the next strings, 15 ms late).
    ("musescore", "nylon", 48000, "strums.wav"),
    # The pick bass opens with sound some 30 dB under its bloom: too faint to be the attack, even
    # though it breaks the ringing's waveform too.
    ("musescore", "pick bass", 48000, "repeat-s0-f05.wav"),
]


def known_attacks(directory, font, program, rate, take):
    """The take's attacks, each where its sound is heard, as the onset measurement finds them."""
    if take["file"] != "strums.wav":
        return [onset + onsets.heard_shift(directory / take["file"], take["onsets"][0]) for onset in take["onsets"]]

    # The strum's first string, rendered alone.
    program_number, (open_strings, _) = scoring.PROGRAMS[program]
    shape = next(iter(scoring.CHORD_SETS[program].values()))
    string, fret = next((s, f) for s, f in enumerate(shape) if f is not None)
    name = f"s{string}-f{fret:02d}.wav"
    start = scoring.NOTE_START_SECONDS
    midi = open_strings[string] + fret
    audio = scoring.render(scoring.FONTS[font], program_number, [(start, midi, True), (start + scoring.NOTE_HOLD_SECONDS, midi, False)],
                           rate, directory / "note.wav")
    onset, = scoring.cut_takes(audio, rate, [start], scoring.NOTE_HOLD_SECONDS, directory, [name])
    shift = onsets.first_string_shift(directory, program, {name: {"file": name, "onset": onset}}, take)
    return [onset + shift for onset in take["onsets"]]


@pytest.mark.parametrize("case", CASES, ids=lambda case: f"{case[0]}-{case[1].replace(' ', '-')}-{case[2]}-{case[3][:-4]}")
def test_each_attack_is_found_once_where_it_is_heard(case, tmp_path):
    font, program, rate, file = case
    take = next(t for t in onsets.render_sequences(tmp_path, (font, program), rate) if t["file"] == file)
    truth = known_attacks(tmp_path, font, program, rate, take)
    found = onsets.detect_engine(TOOL, [tmp_path / file])[0]

    matched, false, errors = onsets.score(truth, found, rate)
    assert (matched, false) == (len(truth), 0), f"found {found}, heard at {truth}"
    assert max(errors) <= TOLERANCE_MS, f"errors {[round(e, 2) for e in errors]} ms"
