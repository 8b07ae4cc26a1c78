"""Expected-note scoring on recorded instruments: notes and strummed chords of the General MIDI
sound fonts that the setup installs, rendered here by fluidsynth, go through the offline analyser
as the engine analyses live input. The played note or chord must count in (nearly) every window
of its sustain, wrong frets and other chords in (nearly) none."""

import pytest

import measure_note_scoring as scoring
from quorvin_e2e.paths import built

TOOL = built("quorvin_analyze_wav")

HOLD_SECONDS = 0.8
SETTLE_SECONDS = 0.15
HIT_SHARE = 0.95
MISS_SHARE = 0.05


def chord(name, left_out=None):
    """The positions of a chord shape, without the string `left_out` when given."""
    shape = (scoring.OPEN_CHORDS | scoring.POWER_CHORDS)[name]
    return [(s, fret) for s, fret in enumerate(shape) if fret is not None and s != left_out]


# font, program, rate, what is played (string, fret), {job: positions}, jobs that must count
CASES = [
    ("timgm6mb", "nylon", 48000, [(4, 8)], {"G4": [(4, 8)], "G#4": [(4, 9)], "F#4": [(4, 7)]}, {"G4"}),
    ("timgm6mb", "nylon", 48000, [(3, 0)], {"G3": [(3, 0)], "G#3": [(3, 1)], "A3": [(3, 2)]}, {"G3"}),
    ("musescore", "clean", 48000, [(3, 9)], {"E4": [(3, 9)], "F4": [(3, 10)], "D#4": [(3, 8)]}, {"E4"}),
    ("musescore", "nylon", 96000, [(2, 2)], {"E3": [(2, 2)], "F3": [(2, 3)], "B3": [(2, 9)]}, {"E3"}),
    ("musescore", "finger bass", 96000, [(0, 0)], {"E1": [(0, 0)], "F1": [(0, 1)], "F#1": [(0, 2)]}, {"E1"}),
    ("musescore", "finger bass", 96000, [(1, 3)], {"C2": [(1, 3)], "C#2": [(1, 4)], "B1": [(1, 2)], "G2": [(1, 10)]}, {"C2"}),
    ("timgm6mb", "pick bass", 44100, [(0, 5)], {"A1": [(0, 5)], "A#1": [(0, 6)], "G#1": [(0, 4)]}, {"A1"}),
    # The overdriven note's partials wander and spread over the neighbouring frets' ranges.
    ("musescore", "overdriven", 48000, [(1, 5)], {"D3": [(1, 5)], "D#3": [(1, 6)], "C#3": [(1, 4)]}, {"D3"}),
    # A slapped D2 carries a component an octave below, taken for the played pitch: A2 lies on its
    # third harmonic, C#2 a semitone below its octave.
    ("musescore", "slap bass", 48000, [(1, 5)], {"D2": [(1, 5)], "A2": [(1, 12)], "C#2": [(1, 4)]}, {"D2"}),
    ("musescore", "slap bass", 44100, [(2, 0)], {"D2": [(2, 0)], "A2": [(2, 7)]}, {"D2"}),
    ("timgm6mb", "steel", 48000, chord("G"), {"G": chord("G"), "C": chord("C"), "Em": chord("Em"), "D": chord("D")}, {"G"}),
    ("musescore", "steel", 44100, chord("E"), {"E": chord("E"), "A": chord("A"), "F": chord("F")}, {"E"}),
    ("musescore", "distortion", 44100, chord("A5"), {"A5": chord("A5"), "C5": chord("C5"), "G5": chord("G5")}, {"A5"}),
    # A 96 kHz window as short as 4096 samples could not separate these partials.
    ("timgm6mb", "steel", 96000, chord("G"), {"G": chord("G"), "C": chord("C"), "Em": chord("Em")}, {"G"}),
    ("musescore", "nylon", 96000, chord("Am"), {"Am": chord("Am"), "E": chord("E"), "Dm": chord("Dm")}, {"Am"}),
    # The top string of the strum sounds far under the low ones: its fundamental is a quiet peak.
    ("musescore", "clean", 44100, chord("D"), {"D3 F#4": [(2, 0), (5, 2)], "D3 F4": [(2, 0), (5, 1)], "D3 G4": [(2, 0), (5, 3)]}, {"D3 F#4"}),
    # Silent notes whose octave and third harmonic both lie on harmonics of the strummed strings.
    ("timgm6mb", "distortion", 44100, chord("E5"), {"E5": chord("E5"), "D4": [(3, 7)]}, {"E5"}),
    ("timgm6mb", "clean", 48000, chord("A"), {"A": chord("A"), "G4": [(5, 3)]}, {"A"}),
    ("timgm6mb", "clean", 44100, chord("B7"), {"B7": chord("B7"), "E4": [(5, 0)]}, {"B7"}),
    # Silent notes whose octave and third harmonic lie near the 7th harmonics of the driven G2 and
    # D3, and whose third harmonic lies near the 11th of F2 (with A3, which sounds, in its job).
    ("timgm6mb", "overdriven", 48000, chord("G"), {"G": chord("G"), "F4": [(5, 1)]}, {"G"}),
    ("timgm6mb", "overdriven", 44100, chord("F"), {"F": chord("F"), "E4 A3": [(5, 0), (3, 2)]}, {"F"}),
    # A silent E4 over B7 without its fundamental: its octave lies on the third harmonic of the
    # driven A3, whose own fundamental is too weak to count, its third harmonic on B3's fourth.
    ("musescore", "overdriven", 48000, chord("B7"), {"B7": chord("B7"), "E4 A3": [(5, 0), (3, 2)]}, {"B7"}),
    # A major chord strummed without its third: the root's and the fifth's 5th harmonics lie 14
    # and 16 cents under the third's octave and third harmonic. Beside it the third really played,
    # at times without a fundamental strong enough to count.
    ("musescore", "clean", 48000, chord("E", left_out=3), {"E2 G#3": [(0, 0), (3, 1)]}, set()),
    ("musescore", "clean", 48000, chord("E"), {"E2 G#3": [(0, 0), (3, 1)]}, {"E2 G#3"}),
    ("timgm6mb", "overdriven", 44100, chord("F", left_out=3), {"F2 A3": [(0, 1), (3, 2)]}, set()),
    ("timgm6mb", "overdriven", 44100, chord("F"), {"F2 A3": [(0, 1), (3, 2)]}, {"F2 A3"}),
    # F#4 sounds on B2's third harmonic, driven (with a third harmonic of its own) and clean (far
    # louder than B2's series gives there), beside its wrong frets.
    ("musescore", "overdriven", 48000, chord("B7"), {"B2 F#4": [(1, 2), (5, 2)], "B2 G4": [(1, 2), (5, 3)], "B2 F4": [(1, 2), (5, 1)]}, {"B2 F#4"}),
    ("timgm6mb", "jazz", 44100, chord("B7"), {"B2 F#4": [(1, 2), (5, 2)], "B2 G4": [(1, 2), (5, 3)], "B2 F4": [(1, 2), (5, 1)]}, {"B2 F#4"}),
    # B2 lies 23 Hz under the louder D3 in G, A3 27 Hz under B3 in B7: each has no peak of its own
    # on the louder partial's flank, beside its wrong frets.
    ("musescore", "nylon", 48000, chord("G"), {"D3 B2": [(2, 0), (1, 2)], "D3 C3": [(2, 0), (1, 3)], "D3 A#2": [(2, 0), (1, 1)]}, {"D3 B2"}),
    ("musescore", "clean", 48000, chord("B7"), {"B3 A3": [(4, 0), (3, 2)], "B3 G#3": [(4, 0), (3, 1)], "B3 A#3": [(4, 0), (3, 3)]}, {"B3 A3"}),
]


def case_id(case):
    font, program, rate, _, jobs, hits = case
    counted = next(iter(hits)) if hits else f"none-of-{next(iter(jobs))}"
    return f"{font}-{program.replace(' ', '-')}-{rate}-{counted.replace(' ', '-')}"


def render_take(directory, font, program, rate, played):
    program_number, (open_strings, context) = scoring.PROGRAMS[program]
    start = scoring.NOTE_START_SECONDS
    events = []
    for order, (string_index, fret) in enumerate(played):
        midi = open_strings[string_index] + fret
        events += [(start + order * scoring.STRUM_STEP_SECONDS, midi, True), (start + HOLD_SECONDS, midi, False)]
    audio = scoring.render(scoring.FONTS[font], program_number, events, rate, directory / "render.wav")
    onset, = scoring.cut_takes(audio, rate, [start], HOLD_SECONDS, directory, ["take.wav"])
    return directory / "take.wav", onset, context


def hit_shares(directory, font, program, rate, played, jobs):
    """Per job, the share of the sustain's windows in which it counts."""
    path, onset, context = render_take(directory, font, program, rate, played)
    job_list = [{"key": key, "notes": [{"s": s, "f": f} for s, f in positions]} for key, positions in jobs.items()]

    audio, _ = scoring.read_wav(path)
    events = scoring.analyse(TOOL, path, context, job_list)
    windows = list(scoring.counted_windows(events, audio, rate, scoring.window_length(rate),
                                           onset + int(SETTLE_SECONDS * rate), audio.size))
    assert len(windows) >= 10
    return [sum(window["chords"][index]["isHit"] for window in windows) / len(windows) for index in range(len(jobs))]


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_the_played_notes_count_and_wrong_ones_do_not(case, tmp_path):
    font, program, rate, played, jobs, hits = case
    for key, share in zip(jobs, hit_shares(tmp_path, font, program, rate, played, jobs)):
        if key in hits:
            assert share >= HIT_SHARE, f"{key} counted in only {share:.0%} of the windows"
        else:
            assert share <= MISS_SHARE, f"{key} counted in {share:.0%} of the windows"


# font, program, rate, chord strummed, {job: positions}, least share of windows for the first job
QUIET_TOP_STRINGS = [
    # F4 on the top string sounds 20 to 35 dB under the strum's loudest partial, its octave and
    # third harmonic as quietly, and the third lies beside D3's 7th harmonic. It fades under the
    # other strings within the held chord, so only a share of the windows is asked for.
    ("musescore", "clean", 44100, "Dm", {"D3 F4": [(2, 0), (5, 1)], "D3 F#4": [(2, 0), (5, 2)], "D3 E4": [(2, 0), (5, 0)]}, 0.4),
    ("musescore", "nylon", 96000, "Dm", {"D3 F4": [(2, 0), (5, 1)], "D3 F#4": [(2, 0), (5, 2)], "D3 E4": [(2, 0), (5, 0)]}, 0.7),
]


@pytest.mark.parametrize("case", QUIET_TOP_STRINGS, ids=lambda case: f"{case[0]}-{case[1]}-{case[2]}-{case[3]}")
def test_a_quiet_top_string_counts_while_it_rings_and_its_wrong_frets_do_not(case, tmp_path):
    font, program, rate, strummed, jobs, least_share = case
    shares = hit_shares(tmp_path, font, program, rate, chord(strummed), jobs)
    assert shares[0] >= least_share, f"{next(iter(jobs))} counted in only {shares[0]:.0%} of the windows"
    for key, share in zip(list(jobs)[1:], shares[1:]):
        assert share <= MISS_SHARE, f"{key} counted in {share:.0%} of the windows"


# font, program, rate, chord strummed, {job: positions}, most share of windows for each job
TWELFTHS_OF_A_STRING = [
    # F#4 does not sound: it is the driven B2's third harmonic, as loud as B2's octaves, and its
    # octave and fifth harmonic lie on B2's series too (the old rules counted it in every window).
    # Right after the strum B2 still sounds its fundamental like a clean string, so one window
    # of the sustain may count.
    ("musescore", "overdriven", 48000, "E", {"B2 F#4": [(1, 2), (5, 2)]}, 0.1),
    ("musescore", "overdriven", 96000, "E", {"B2 F#4": [(1, 2), (5, 2)]}, 0.1),
]


@pytest.mark.parametrize("case", TWELFTHS_OF_A_STRING, ids=lambda case: f"{case[0]}-{case[1]}-{case[2]}-{case[3]}")
def test_a_silent_note_on_a_driven_strings_third_harmonic_does_not_count(case, tmp_path):
    font, program, rate, strummed, jobs, most_share = case
    for key, share in zip(jobs, hit_shares(tmp_path, font, program, rate, chord(strummed), jobs)):
        assert share <= most_share, f"{key} counted in {share:.0%} of the windows"
