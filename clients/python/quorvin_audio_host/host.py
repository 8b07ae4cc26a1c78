"""The engine as a child process: JSON command lines in, JSON event lines out, answers matched
to their requests."""

import itertools
import json
import os
import queue
import subprocess
import threading
import time

DEFAULT_BINARY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "build",
                              "QuorvinAudioHost")
STATUS_TYPES = ("state", "ended", "play", "pause", "seeked", "ratechange", "volumechange")


class AudioHostError(Exception):
    """A request the engine refused ("request-error" or "error"), that got no answer in time, or
    that the engine's end cut short. `event` is the refusing event when there is one."""

    def __init__(self, message, event=None):
        super().__init__(message)
        self.message = message
        self.event = event


class Event(dict):
    """One event as read; `received` is when it arrived (monotonic seconds)."""

    received = 0.0


class _Pending:
    def __init__(self, matches):
        self.matches = matches
        self.done = threading.Event()
        self.event = None
        self.error = None


class AudioHost:
    """One engine process.

    Every event goes to the listeners of its type (called on the reader thread) and to a queue
    that `next_event` and `events` read; with `history` every raw line and event is also kept in
    `raw_lines` and `all_events`, which a long run leaves off to keep its memory flat. An optional
    `conformance` (protocol.Conformance) checks every command sent and every event read; events
    that break the protocol are kept in `malformed` and not delivered."""

    def __init__(self, env=None, binary=None, history=True, conformance=None, request_timeout=10.0):
        self.binary = binary or os.environ.get("QUORVIN_HOST") or DEFAULT_BINARY
        self.conformance = conformance
        self.request_timeout = request_timeout
        self.process = subprocess.Popen(
            [self.binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=env if env is not None else dict(os.environ))
        self.events_queue = queue.Queue()
        self.history = history
        self.all_events = []
        self.raw_lines = []
        self.malformed = []
        self.stderr_lines = []
        self.track_loaded = False
        self._listeners = {}
        self._ids = itertools.count(1)
        self._pending = None
        self._pending_lock = threading.Lock()
        self._request_lock = threading.Lock()
        self._write_lock = threading.Lock()
        self._closing_output = threading.Event()
        self._stderr_thread = threading.Thread(target=self._read_stderr, daemon=True)
        self._stdout_thread = threading.Thread(target=self._read_stdout, daemon=True)
        self._stderr_thread.start()
        self._stdout_thread.start()

    @classmethod
    def start(cls, env=None, binary=None, **options):
        """Starts the engine and returns once it answers; raises AudioHostError with its standard
        error line and exit status when it ends at start-up."""
        host = cls(env=env, binary=binary, **options)
        try:
            host.input_devices()
        except AudioHostError:
            try:
                status = host.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                host.kill()
                raise
            host.wait()
            raise AudioHostError("the engine exited with status %d: %s"
                                 % (status, "".join(host.stderr_lines).strip()))
        return host

    # ---- events ----------------------------------------------------------------------------

    @property
    def events(self):
        """The queue every event goes to (also read by `next_event`)."""
        return self.events_queue

    def on(self, event_type, listener):
        """Calls `listener(event)` for every event of `event_type`; the type "exit" is called
        with (status, standard error lines) when the engine has ended."""
        self._listeners.setdefault(event_type, []).append(listener)

    def off(self, event_type, listener):
        self._listeners.get(event_type, []).remove(listener)

    def _emit(self, event_type, *arguments):
        for listener in list(self._listeners.get(event_type, [])):
            listener(*arguments)

    def _parse(self, raw):
        text = raw.decode("utf-8")
        if not text.endswith("\n"):
            raise ValueError("line without newline")
        parsed = json.loads(text)
        if not isinstance(parsed, dict):
            raise ValueError("not an object")
        keys = list(parsed.keys())
        if len(keys) < 2 or keys[0] not in ("sessionId", "requestId") or keys[1] != "type":
            raise ValueError("bad envelope %r" % keys[:2])
        if not isinstance(parsed[keys[0]], str):
            raise ValueError("correlating member is not a string")
        if self.conformance is not None:
            problem = self.conformance.event_problem(parsed)
            if problem:
                raise ValueError("does not conform: %s" % problem)
        return Event(parsed)

    def _read_stdout(self):
        for raw in self.process.stdout:
            if self._closing_output.is_set():
                self.process.stdout.close()
                return
            if self.history:
                self.raw_lines.append(raw)
            try:
                event = self._parse(raw)
            except ValueError as error:
                self.malformed.append((raw, str(error)))
                continue
            event.received = time.monotonic()
            if event["type"] == "loaded":
                self.track_loaded = True
            elif event["type"] == "error":
                self.track_loaded = False
            if self.history:
                self.all_events.append(event)
            self._answer(event)
            self.events_queue.put(event)
            self._emit(event["type"], event)
        self._finish()

    def _read_stderr(self):
        for raw in self.process.stderr:
            self.stderr_lines.append(raw.decode("utf-8", "replace"))

    def _finish(self):
        """The engine's output has ended, and so does the engine: "exit" listeners hear of it and
        a pending request fails."""
        status = self.process.wait()
        self._stderr_thread.join(timeout=5)
        self._emit("exit", status, list(self.stderr_lines))
        with self._pending_lock:
            pending, self._pending = self._pending, None
        if pending is not None:
            pending.error = AudioHostError("the engine ended before answering (status %d)" % status)
            pending.done.set()

    def _answer(self, event):
        with self._pending_lock:
            pending = self._pending
            if pending is None or not pending.matches(event):
                return
            self._pending = None
        pending.event = event
        pending.done.set()

    # ---- raw lines ---------------------------------------------------------------------------

    def _encode(self, command):
        if isinstance(command, dict):
            if self.conformance is not None:
                self.conformance.check_command(command)
            return (json.dumps(command) + "\n").encode("utf-8")
        data = command.encode("utf-8") if isinstance(command, str) else command
        if self.conformance is not None:
            self._check_raw_line(data)
        return data

    def _check_raw_line(self, data):
        """A raw line is checked when it holds a command: lines that are not JSON objects, or name
        no known action, are sent as they are to see that the engine ignores them."""
        try:
            parsed = json.loads(data.decode("utf-8"))
        except (ValueError, RecursionError):
            return
        if isinstance(parsed, dict) and parsed.get("action") in self.conformance.actions:
            self.conformance.check_command(parsed)

    def send(self, command):
        """Sends a command object, or raw bytes/str as they are, or a list of these in one write."""
        if isinstance(command, list):
            data = b"".join(self._encode(c) for c in command)
        else:
            data = self._encode(command)
        with self._write_lock:
            self.process.stdin.write(data)
            self.process.stdin.flush()

    def next_event(self, timeout=5.0, types=None):
        """The next event from the queue (of one of `types`, skipping others), or an assertion
        failure after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError("no %s event within %.1f s" % (types or "", timeout))
            try:
                event = self.events_queue.get(timeout=remaining)
            except queue.Empty:
                continue
            if types is None or event["type"] in types:
                return event

    def request(self, command, types, timeout=10.0):
        """Sends `command` and returns the next queued event of one of `types`."""
        self.send(command)
        return self.next_event(timeout=timeout, types=types)

    def drain(self):
        drained = []
        while True:
            try:
                drained.append(self.events_queue.get_nowait())
            except queue.Empty:
                return drained

    # ---- requests answered by the engine ---------------------------------------------------

    def _exchange(self, command, matches, refused=("request-error",), timeout=None):
        """Sends `command`, one request at a time, and returns the event that `matches` picks out;
        raises AudioHostError for a refusing event, no answer in time or the engine's end."""
        with self._request_lock:
            pending = _Pending(matches)
            with self._pending_lock:
                self._pending = pending
            try:
                self.send(command)
            except (BrokenPipeError, ValueError):
                with self._pending_lock:
                    self._pending = None
                raise AudioHostError("the engine has ended")
            if not pending.done.wait(timeout or self.request_timeout):
                with self._pending_lock:
                    if self._pending is pending:
                        self._pending = None
                raise AudioHostError("no answer to %r within %.1f s" % (command["action"],
                                                                        timeout or self.request_timeout))
            if pending.error is not None:
                raise pending.error
            if pending.event["type"] in refused:
                raise AudioHostError(pending.event["message"], pending.event)
            return pending.event

    def _request(self, action, timeout=None, **members):
        request_id = "%s-%d" % (action, next(self._ids))
        command = {"action": action, "requestId": request_id}
        command.update(members)
        return self._exchange(command, lambda e: e.get("requestId") == request_id, timeout=timeout)

    def input_devices(self):
        return self._request("input-devices")

    def input_routing(self, **options):
        return self._request("input-routing", options=options)

    def select_output(self, **options):
        return self._request("output-device", options=options)

    def input_start(self, session_id, timeout=20.0, **options):
        return self._request("input-start", timeout=timeout, sessionId=session_id, options=options)

    def input_stop(self, session_id):
        return self._request("input-stop", sessionId=session_id)

    def latency_calibrate(self, session_id, timeout=5.0):
        """The measurement takes up to 2 s before its answer."""
        return self._request("latency-calibrate", timeout=timeout, sessionId=session_id)

    def input_configure(self, session_id, **options):
        self.send({"action": "input-configure", "sessionId": session_id, "options": options})

    def load(self, session_id, url, timeout=40.0):
        return self._exchange({"action": "load", "sessionId": session_id, "url": url},
                              lambda e: e["type"] in ("loaded", "error") and e["sessionId"] == session_id,
                              refused=("error",), timeout=timeout)

    def _transport(self, action, answer, needs_track=True, **members):
        if needs_track and not self.track_loaded:
            raise AudioHostError("No track is loaded.")
        command = {"action": action}
        command.update(members)
        return self._exchange(command, lambda e: e["type"] == answer)

    def play(self):
        return self._transport("play", "play")

    def pause(self):
        return self._transport("pause", "pause")

    def stop(self):
        return self._transport("stop", "pause", needs_track=False)

    def seek(self, seconds):
        return self._transport("seek", "seeked", value=seconds)

    def set_rate(self, rate):
        return self._transport("rate", "ratechange", needs_track=False, value=rate)

    def set_volume(self, volume):
        return self._transport("volume", "volumechange", needs_track=False, value=volume)

    def set_pitch(self, semitones):
        """Changes the key by `semitones` (fractions are cents) at unchanged speed."""
        return self._transport("pitch", "pitchchange", needs_track=False, value=semitones)

    def set_loop(self, start, end):
        """Loops the track from `start` to `end` (seconds) until the loop is cleared."""
        return self._transport("loop", "loopchange", start=start, end=end)

    def clear_loop(self):
        return self._transport("loop", "loopchange")

    # ---- the end -----------------------------------------------------------------------------

    def close_output(self, timeout=5.0):
        """Closes the front-end's end of the engine's standard output, as a front-end that stops
        listening does. It happens at the next event line, so the engine must be writing some."""
        self._closing_output.set()
        self._stdout_thread.join(timeout)
        if self._stdout_thread.is_alive():
            raise AssertionError("the engine wrote nothing within %.1f s" % timeout)

    def close_input(self):
        with self._write_lock:
            if not self.process.stdin.closed:
                try:
                    self.process.stdin.close()
                except BrokenPipeError:
                    pass

    def wait(self, timeout=20.0):
        """Closes the engine's input, waits for it to end and returns its exit status."""
        self.close_input()
        status = self.process.wait(timeout=timeout)
        self._stdout_thread.join(timeout=5)
        self._stderr_thread.join(timeout=5)
        return status

    def quit(self, timeout=20.0):
        try:
            self.send({"action": "quit"})
        except (BrokenPipeError, ValueError):
            pass
        return self.wait(timeout)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
