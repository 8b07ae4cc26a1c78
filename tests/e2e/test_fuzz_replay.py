"""The command fuzzer's inputs replayed through the real engine: whatever it makes of them, every
event it writes conforms to the protocol's schemas (the harness checks each one)."""

import os
import shutil
import time

import pytest

from quorvin_e2e.media import tone_track, write_wav

FUZZ = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fuzz")


def fixtures(directory):
    """The files the fuzz inputs name under @FIXTURES@, as the fuzzer itself lays them out."""
    samples, rate = tone_track(seconds=0.5)
    write_wav(os.path.join(directory, "tone.wav"), samples, rate)
    shutil.copy(os.path.join(directory, "tone.wav"), os.path.join(directory, "tone"))
    open(os.path.join(directory, "empty.wav"), "wb").close()
    with open(os.path.join(directory, "text.wav"), "w", encoding="ascii") as f:
        f.write("not audio")


def replayed(engine, name, lines, timeout=60.0):
    """Sends one input and a marker request after it; true once the marker is answered, false
    when the input ended the engine (it quit)."""
    marker = "after " + name
    try:
        # The inputs are out of contract on purpose, so they go to the engine as they are.
        engine.process.stdin.write(lines + b'\n{"action": "input-devices", "requestId": "%s"}\n' % marker.encode())
        engine.process.stdin.flush()
    except BrokenPipeError:
        return False
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if engine.next_event(timeout=0.5, types=["input-devices"])["requestId"] == marker:
                return True
        except AssertionError:
            if engine.process.poll() is not None:
                return False
    raise AssertionError("no answer after %s within %.0f s" % (name, timeout))


@pytest.mark.parametrize("folder", ["corpus", "regressions"])
def test_every_event_of_the_fuzz_inputs_conforms(start_engine, tmp_path, folder):
    fixtures(str(tmp_path))
    engine = start_engine()
    for name in sorted(os.listdir(os.path.join(FUZZ, folder))):
        with open(os.path.join(FUZZ, folder, name), "rb") as f:
            lines = f.read().replace(b"@FIXTURES@", str(tmp_path).encode())
        if not replayed(engine, name, lines):
            assert engine.wait() == 0, name
            engine = start_engine()
    assert engine.quit() == 0
