import os

import pytest

from quorvin_e2e.harness import Engine, Instrument, JackServer, Recorder, quiet_audio_environment


@pytest.fixture
def jack_server():
    server = JackServer()
    yield server
    server.stop()


@pytest.fixture
def start_engine(jack_server):
    """Starts engines on the test's JACK server; each one is checked for a well-formed event
    stream and a silent standard error, and killed if the test left it running."""
    engines = []

    def start(env=None):
        engine = Engine(env or jack_server.env())
        engines.append(engine)
        return engine

    yield start
    for engine in engines:
        engine.kill()
        engine.assert_well_formed()
        assert engine.stderr_lines == [], "the engine wrote to standard error: %r" % engine.stderr_lines[:3]


@pytest.fixture
def engine(start_engine):
    return start_engine()


@pytest.fixture
def engine_tmp(tmp_path):
    """The engine's temporary directory, where its downloads go."""
    path = tmp_path / "engine-tmp"
    path.mkdir()
    return path


@pytest.fixture
def player(jack_server, start_engine, engine_tmp):
    """An engine whose downloads go to `engine_tmp`."""
    env = jack_server.env()
    env["TMPDIR"] = str(engine_tmp)
    return start_engine(env)


@pytest.fixture
def no_audio_env():
    """No JACK server under this name and no ALSA devices: nothing the engine could open."""
    return quiet_audio_environment("quorvin-absent-%d" % os.getpid())


@pytest.fixture
def instrument(jack_server):
    """A silent JACK "instrument" client named instrument (JUCE lists it as an input device)."""
    client = Instrument(jack_server, "instrument")
    yield client
    client.close()


@pytest.fixture
def recorder(jack_server):
    """A JACK recorder that keeps itself wired to the engine's outputs."""
    client = Recorder(jack_server, "recorder")
    yield client
    client.close()
