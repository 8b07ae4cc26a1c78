"""Test tools for end-to-end runs: a private JACK dummy server, the engine as a child process
over real pipes, and JACK clients that play an instrument signal or record what the engine
plays."""

import glob
import os
import signal
import subprocess
import tempfile
import threading
import time
import uuid

import jack
import numpy as np

from quorvin_audio_host import AudioHost, Conformance

from .paths import HOST_BINARY

# libjack prints connection chatter on standard error; the tests read stderr of their own.
jack.set_error_function(lambda message: None)
jack.set_info_function(lambda message: None)

_EMPTY_ALSA_CONFIG = os.path.join(tempfile.gettempdir(), "quorvin-empty-alsa.conf")

# How many times longer than a plain build's the engine under test may take over its own work:
# scripts/sanitize.sh sets it for an instrumented engine (the ThreadSanitizer build loads a track
# some fifteen times slower); 1 otherwise. Only limits on the engine's own work scale by it.
SLOWDOWN = float(os.environ.get("QUORVIN_E2E_SLOWDOWN", "1"))


def quiet_audio_environment(server_name):
    """Environment for a child that must only ever see the private JACK server: the ALSA
    configuration is empty, so no real sound card can be opened by a test."""
    if not os.path.exists(_EMPTY_ALSA_CONFIG):
        with open(_EMPTY_ALSA_CONFIG, "w", encoding="ascii") as f:
            f.write("# no devices\n")
    env = dict(os.environ)
    env["JACK_DEFAULT_SERVER"] = server_name
    env["ALSA_CONFIG_PATH"] = _EMPTY_ALSA_CONFIG
    env.pop("JACK_START_SERVER", None)
    env["JACK_NO_START_SERVER"] = "1"
    return env


class JackServer:
    """A jackd with the dummy driver under a unique name, so tests never touch real devices or
    each other."""

    def __init__(self, rate=48000, period=256, capture=2, playback=2):
        self.rate = rate
        self.period = period
        self.name = "quorvin-%d-%s" % (os.getpid(), uuid.uuid4().hex[:8])
        # Synchronous mode with a generous client timeout: on a loaded machine the server waits
        # for a late client instead of dropping its block or throwing it out, so what the tests
        # hear is what the engine rendered.
        self._arguments = ["jackd", "--no-realtime", "--sync", "--timeout", "5000", "-n", self.name, "-d", "dummy",
                           "-r", str(rate), "-p", str(period), "-C", str(capture), "-P", str(playback),
                           "-w", str(int(period * 1_000_000 / rate))]
        self.start()

    def start(self):
        """Starts the server; also starts it again under the same name after it has ended."""
        self.process = subprocess.Popen(
            self._arguments, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=quiet_audio_environment(self.name))
        try:
            self._wait_until_ready()
        except Exception:
            self.stop()
            raise

    def _wait_until_ready(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("jackd exited with status %d" % self.process.returncode)
            try:
                client = jack.Client("probe", servername=self.name, no_start_server=True)
                client.close()
                return
            except jack.JackError:
                time.sleep(0.05)
        raise RuntimeError("jackd did not come up")

    def env(self):
        return quiet_audio_environment(self.name)

    def client(self, name, attempts=5):
        """Opens a client of this server. libjack now and then fails to open one while other
        processes on the machine open theirs, so a failed open is tried again a few times."""
        for attempt in range(attempts):
            try:
                return jack.Client(name, servername=self.name, no_start_server=True)
            except jack.JackError:
                if attempt == attempts - 1 or self.process.poll() is not None:
                    raise
                time.sleep(0.2)

    def end(self, how=signal.SIGTERM):
        """Ends the server under its clients: SIGTERM is an orderly shutdown that tells every
        client, SIGKILL a crash that the clients find out about by themselves. Close the test's
        own clients of the ended server before starting it again."""
        self.process.send_signal(how)
        self.process.wait(timeout=10)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process.returncode == -signal.SIGKILL:
            # A killed server leaves its entry in libjack's registry of 8 servers for good;
            # libjack hands the entry of a dead server over only to a server of the same name,
            # which then releases it when it stops in order.
            self.start()
            self.stop()
            return
        # Clients that outlived their server leave their semaphores behind; the name is this
        # server's own, so nothing else uses them.
        for leftover in glob.glob("/dev/shm/jack_sem.%d_%s_*" % (os.getuid(), self.name)):
            os.remove(leftover)


class RunningJackServer:
    """The machine's own JACK server, for clients that join it."""

    def client(self, name):
        return jack.Client(name, no_start_server=True)


class EventStreamError(AssertionError):
    pass


# Every command a test sends and every event it reads is checked against the protocol's schemas,
# so the engine and its description cannot drift apart.
CONFORMANCE = Conformance()


class Engine(AudioHost):
    """The engine binary as a front-end sees it, through the Python client, with every line
    checked against the protocol; events that break it are kept in `malformed`."""

    def __init__(self, env, history=True):
        super().__init__(env=env, binary=HOST_BINARY, history=history, conformance=CONFORMANCE)

    def assert_well_formed(self):
        if self.malformed:
            raise EventStreamError("malformed event lines: %r" % self.malformed[:3])


class _TestClient:
    """A JACK client of the test's own, opened on `server` as `name`; `_activate` starts its
    `_process` callback."""

    def __init__(self, server, name):
        self.client = server.client(name)
        self.name = name
        self._open = False

    def _activate(self):
        self.client.set_process_callback(self._process)
        self.client.activate()
        self._open = True

    def close(self):
        """Closes the client; closing it again does nothing."""
        if self._open:
            self._open = False
            self.client.deactivate()
            self.client.close()


class Instrument(_TestClient):
    """A JACK client with output ports that plays a signal; JUCE lists it as an input device."""

    def __init__(self, server, name="instrument", channels=1):
        super().__init__(server, name)
        self.ports = [self.client.outports.register("out_%d" % (i + 1)) for i in range(channels)]
        self._lock = threading.Lock()
        self._signal = np.zeros(0, dtype=np.float32)
        self._position = 0
        self._loop = False
        self._fresh = False
        self.started_at = None
        self._activate()

    def play(self, signal, loop=False):
        """Plays `signal` from its start at the next period; `started_at` then holds the
        (monotonic, wall-clock) seconds of the period that carried its first sample."""
        with self._lock:
            self._signal = np.asarray(signal, dtype=np.float32)
            self._position = 0
            self._loop = loop
            self._fresh = True
            self.started_at = None

    def silence(self):
        self.play(np.zeros(0, dtype=np.float32))

    def _process(self, frames):
        out = np.zeros(frames, dtype=np.float32)
        with self._lock:
            if self._fresh:
                self._fresh = False
                self.started_at = (time.monotonic(), time.time())
            signal, position = self._signal, self._position
            filled = 0
            while filled < frames and len(signal):
                take = min(frames - filled, len(signal) - position)
                out[filled:filled + take] = signal[position:position + take]
                filled += take
                position += take
                if position >= len(signal):
                    if not self._loop:
                        signal = np.zeros(0, dtype=np.float32)
                        self._signal = signal
                    position = 0
            self._position = position
        for port in self.ports:
            port.get_array()[:] = out


class Recorder(_TestClient):
    """A JACK client with input ports that records. It keeps itself wired to the engine's
    output ports (they are re-registered whenever the engine reopens its device), or it can be
    chosen as the engine's output device by its client name."""

    def __init__(self, server, name="recorder", channels=2, follow="QuorvinAudioHost"):
        super().__init__(server, name)
        self.rate = self.client.samplerate
        self.ports = [self.client.inports.register("in_%d" % (i + 1)) for i in range(channels)]
        self._lock = threading.Lock()
        self._chunks = []
        self._recording = False
        self._activate()
        self._follow = follow
        self._stop = threading.Event()
        self._wirer = None
        if follow:
            self._wirer = threading.Thread(target=self._keep_wired, daemon=True)
            self._wirer.start()

    def _keep_wired(self):
        while not self._stop.wait(0.05):
            try:
                sources = self.client.get_ports(self._follow + ":", is_output=True, is_audio=True)
                for source, port in zip(sources, self.ports):
                    if source.name not in [p.name for p in self.client.get_all_connections(port)]:
                        self.client.connect(source, port)
            except Exception:  # the engine's ports may vanish between listing and connecting
                pass

    def _process(self, frames):
        if self._recording:
            block = np.stack([p.get_array().copy() for p in self.ports])
            with self._lock:
                self._chunks.append(block)

    def start(self):
        with self._lock:
            self._chunks = []
            self._recording = True

    def stop(self):
        with self._lock:
            self._recording = False
            return self.recording()

    def recording(self):
        if not self._chunks:
            return np.zeros((len(self.ports), 0), dtype=np.float32)
        return np.concatenate(self._chunks, axis=1)

    def wait_for_audio(self, seconds, timeout=60.0):
        """Waits until the recording holds `seconds` of audio, or `timeout` seconds have passed.
        On a loaded machine the dummy server runs its cycles late, so the wall clock overstates
        what was heard."""
        frames = int(seconds * self.rate)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                if sum(chunk.shape[1] for chunk in self._chunks) >= frames:
                    return
            time.sleep(0.02)

    def record(self, seconds):
        self.start()
        self.wait_for_audio(seconds)
        return self.stop()

    def close(self):
        self._stop.set()
        if self._wirer:
            self._wirer.join(timeout=2)
        super().close()


class Echo(_TestClient):
    """A JACK client that is both an input and an output device: it plays what it hears on its
    first input port back on its output port `delay` frames later. Told to `reply_to_clicks`, it
    plays a reply signal instead, from the frame at which it hears a click (a sample above
    `threshold`), so the reply reaches the engine as that click's echo would."""

    def __init__(self, server, name="echo", delay=0):
        super().__init__(server, name)
        self.inports = [self.client.inports.register("in_%d" % (i + 1)) for i in range(2)]
        self.outport = self.client.outports.register("out_1")
        self._lock = threading.Lock()
        self._line = np.zeros(delay, dtype=np.float32)
        self._reply = None
        self._threshold = 1.0
        self._playing = np.zeros(0, dtype=np.float32)
        self._hold = 0
        self._hold_frames = 0
        self.clicks = 0
        self._activate()

    def reply_to_clicks(self, reply, threshold=0.5, hold_seconds=0.1):
        with self._lock:
            self._reply = np.asarray(reply, dtype=np.float32)
            self._threshold = threshold
            self._hold_frames = int(hold_seconds * self.client.samplerate)

    def _process(self, frames):
        heard = self.inports[0].get_array()
        with self._lock:
            if self._reply is None:
                line = np.concatenate([self._line, heard])
                self.outport.get_array()[:] = line[:frames]
                self._line = line[frames:]
                return
            out = np.zeros(frames, dtype=np.float32)
            take = min(frames, len(self._playing))
            out[:take] = self._playing[:take]
            self._playing = self._playing[take:]
            k = 0
            while k < frames:
                if self._hold > 0:
                    skip = min(self._hold, frames - k)
                    self._hold -= skip
                    k += skip
                    continue
                loud = np.flatnonzero(np.abs(heard[k:]) > self._threshold)
                if not len(loud):
                    break
                k += int(loud[0])
                self.clicks += 1
                self._hold = self._hold_frames
                take = min(frames - k, len(self._reply))
                out[k:] = 0.0
                out[k:k + take] = self._reply[:take]
                self._playing = self._reply[take:]
            self.outport.get_array()[:] = out


def start_session(engine, session="g1", **options):
    """Sends "input-start" (on the JACK instrument client unless `deviceId` says otherwise) and
    returns the answer."""
    options.setdefault("deviceId", "JACK::instrument")
    return engine.request({"action": "input-start", "requestId": "start", "sessionId": session, "options": options},
                          types=["input-started", "request-error"], timeout=20)


def load(engine, url, session="s1", timeout=30):
    """Sends "load" and returns its answer, "loaded" or "error", waiting `timeout` seconds of a
    plain build's engine."""
    return engine.request({"action": "load", "sessionId": session, "url": url}, types=["loaded", "error"],
                          timeout=timeout * SLOWDOWN)


def command(engine, action, types, **members):
    """Sends a command without a request id and returns its answer of one of `types`."""
    members["action"] = action
    return engine.request(members, types=types)


def events_during(engine, seconds):
    """Every event that comes in the next `seconds`."""
    engine.drain()
    time.sleep(seconds)
    return engine.drain()


def of_type(events, name):
    return [e for e in events if e["type"] == name]
